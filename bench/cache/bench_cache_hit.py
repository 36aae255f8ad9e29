"""A memory-cache and a SQLite-cache hit from Python: OpenAIChat.with_cache(MemoryCache()) asked
again for a request it has answered (about 1.5 KB of messages and two
options), 20,000 sequential invokes, beside the plain Python version of the
same cache in the same run: a dict keyed by hashlib.sha256 of json.dumps of
the request, and for SQLite Python's sqlite3 doing the same SELECT by that key
plus json.loads of the stored reply. The first call goes to a fast local server (bench/http_common's
fixed-reply server, in a child process); every timed call is a hit."""
import hashlib
import json
import pathlib
import sqlite3
import tempfile

from harness import Result, paired_best_per_call_with_cpu, with_local_server

import tarnwick
from tarnwick.cache import MemoryCache, SqliteCache
from tarnwick.providers import OpenAIChat

CALLS = 20000
MESSAGES = [{"role": "system", "content": "s" * 600},
            {"role": "user", "content": "What is the weather in Paris tomorrow?"},
            {"role": "assistant", "content": "Let me look that up for you."},
            {"role": "user", "content": "r" * 500}]
OPTIONS = {"temperature": 0.7, "max_tokens": 512}
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "chat_bench_server"


def run() -> list[Result]:
    return with_local_server([str(SERVER), "serve"], measure)


def measure(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    chat.with_cache(MemoryCache())
    reply = chat.invoke(MESSAGES, **OPTIONS)

    store = {}

    def python_invoke(messages, **options):
        request = json.dumps({"model": "gpt-4o-mini", "messages": messages, **options})
        key = hashlib.sha256(request.encode()).hexdigest()
        found = store.get(key)
        if found is None:
            found = store[key] = reply
        return found

    assert python_invoke(MESSAGES, **OPTIONS) == chat.invoke(MESSAGES, **OPTIONS) == reply

    def ours(calls: int) -> None:
        for _ in range(calls):
            chat.invoke(MESSAGES, **OPTIONS)

    def theirs(calls: int) -> None:
        for _ in range(calls):
            python_invoke(MESSAGES, **OPTIONS)

    (wall, cpu), (base_wall, base_cpu) = paired_best_per_call_with_cpu(ours, theirs, CALLS)
    results = [Result("memory-cache hit from Python, 1.5 KB request", "ns/call", wall,
                      "dict keyed by sha256(json.dumps(request))", base_wall, cpu, base_cpu)]
    with tempfile.TemporaryDirectory() as folder:
        results.append(measure_sqlite(port, pathlib.Path(folder), reply))
    return results


def measure_sqlite(port: int, folder: pathlib.Path, reply: dict) -> Result:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    chat.with_cache(SqliteCache(str(folder / "ours.db")))
    assert chat.invoke(MESSAGES, **OPTIONS) == reply

    connection = sqlite3.connect(str(folder / "theirs.db"))
    connection.execute("CREATE TABLE llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)")

    def python_key(messages, **options):
        request = json.dumps({"model": "gpt-4o-mini", "messages": messages, **options})
        return hashlib.sha256(request.encode()).hexdigest()

    connection.execute("INSERT INTO llm_cache VALUES (?, ?, 0)", (python_key(MESSAGES, **OPTIONS), json.dumps(reply)))
    connection.commit()

    def python_invoke(messages, **options):
        row = connection.execute("SELECT value FROM llm_cache WHERE key = ?", (python_key(messages, **options),)).fetchone()
        return json.loads(row[0])

    assert python_invoke(MESSAGES, **OPTIONS) == reply

    def ours(calls: int) -> None:
        for _ in range(calls):
            chat.invoke(MESSAGES, **OPTIONS)

    def theirs(calls: int) -> None:
        for _ in range(calls):
            python_invoke(MESSAGES, **OPTIONS)

    (wall, cpu), (base_wall, base_cpu) = paired_best_per_call_with_cpu(ours, theirs, CALLS // 4)
    connection.close()
    return Result("SQLite-cache hit from Python, 1.5 KB request", "ns/call", wall,
                  "sqlite3 SELECT by sha256 key + json.loads", base_wall, cpu, base_cpu)
