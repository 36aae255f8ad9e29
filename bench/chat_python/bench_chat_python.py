"""OpenAIChat.invoke from Python: 2,000 sequential calls against a fast local
server (bench/http_common's fixed-reply server, in a child process so that it
never takes the interpreter lock), beside

  - a Python loop doing the same exchange by hand: http.client over one
    kept-alive connection, json.dumps of the request and json.loads of the
    reply (the target: invoke is faster than this);
  - the native invoke alone, the same loop in C++ (the Python layer's cost is
    the difference)."""
import http.client
import json
import pathlib
import subprocess

from harness import Result, best_seconds, with_local_server

import tarnwick
from tarnwick.providers import OpenAIChat

CALLS = 2000
MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hello, who are you?"}]
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "chat_bench_server"


def run() -> list[Result]:
    return with_local_server([str(SERVER), "serve"], measure)


def measure(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    connection = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}

    def by_hand() -> dict:
        body = json.dumps({"model": "gpt-4o-mini", "messages": MESSAGES, "stream": False})
        connection.request("POST", "/v1/chat/completions", body, headers)
        reply = json.loads(connection.getresponse().read())
        choice = reply["choices"][0]
        return {"text": choice["message"]["content"], "finish_reason": choice["finish_reason"],
                "usage": reply["usage"], "model": "gpt-4o-mini"}

    assert chat.invoke(MESSAGES)["text"] == by_hand()["text"] == "Hi there, how can I help?"

    def ours() -> None:
        for _ in range(CALLS):
            chat.invoke(MESSAGES)

    def baseline() -> None:
        for _ in range(CALLS):
            by_hand()

    ours_us = best_seconds(ours, repeats=5) * 1e6 / CALLS
    baseline_us = best_seconds(baseline, repeats=5) * 1e6 / CALLS
    native_us = float(subprocess.run([str(SERVER), "native", str(CALLS)], check=True, capture_output=True,
                                     text=True).stdout)
    connection.close()
    return [
        Result("OpenAIChat.invoke from Python, 2000 sequential", "us/call", ours_us,
               "http.client + json loop, one connection", baseline_us),
        Result("OpenAIChat.invoke from Python, 2000 sequential", "us/call", ours_us,
               "native OpenAIChat::invoke alone", native_us),
    ]
