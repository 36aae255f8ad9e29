"""The installed wheel on a system that has nothing else: run by
scripts/wheel-smoke inside a minimal Debian root, in the virtual environment
the wheel was installed into. Each step checks its result; the last line
counts them. Beside this file lie copies of the fakes it serves
(fakes/http_fake.py, fakes/openai_server.py), pdf_fixtures.py, and a test
certificate authority with a server certificate it signed (tls/).

    TARNWICK_SMOKE_MACHINE=x86_64 python smoke.py   every step (the machine the wheel is for)
    python smoke.py no-trust-store                  only: https with no CA store on the system fails clearly
"""
from __future__ import annotations

import importlib
import os
import pathlib
import subprocess
import sys
import tempfile
import traceback
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import machine  # noqa: E402
import pdf_fixtures  # noqa: E402

import tarnwick  # noqa: E402

USER_HI = [{"role": "user", "content": "hi"}]


class HttpsFake:
    """The OpenAI fake over HTTPS with the test authority's server certificate."""

    def __enter__(self) -> "HttpsFake":
        tls = HERE / "tls"
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "fakes" / "openai_server.py"),
             "--certificate", str(tls / "server.pem"), "--key", str(tls / "server-key.pem")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("PORT "), f"the fake did not start: {line!r}"
        self.url = f"https://127.0.0.1:{int(line.split()[1])}/v1"
        return self

    def __exit__(self, *exc) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=10)


def chat(url: str) -> str:
    from tarnwick.providers import OpenAIChat
    # The store is looked up when the model's client is made.
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=url, timeout_s=10).invoke(USER_HI)["text"]


def set_environment(values: dict[str, str | None]) -> None:
    """Sets each variable, or unsets those whose value is None."""
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def with_environment(changes: dict[str, str | None], call):
    saved = {name: os.environ.get(name) for name in changes}
    try:
        set_environment(changes)
        return call()
    finally:
        set_environment(saved)


def step_machine() -> None:
    """The module loaded is built for the machine the interpreter reports, and
    that is the machine the runner expects (under emulation, not the host's)."""
    machine.check(tarnwick.__file__, os.environ["TARNWICK_SMOKE_MACHINE"])


def step_submodules() -> None:
    names = [name for name in tarnwick.__all__ if isinstance(getattr(tarnwick, name), types.ModuleType)]
    assert len(names) >= 20, names
    for name in names:
        module = importlib.import_module(f"tarnwick.{name}")
        assert module is getattr(tarnwick, name) and module.__all__, name
        for entry in module.__all__:
            assert getattr(module, entry) is not None, f"tarnwick.{name}.{entry}"


def step_https_chat() -> None:
    with HttpsFake() as fake:
        ca = str(HERE / "tls" / "ca.pem")
        assert with_environment({"SSL_CERT_FILE": ca, "SSL_CERT_DIR": None}, lambda: chat(fake.url)) == \
            "Hello from the fake"
        # The system's store (Debian's, found by probing) does not hold the
        # test authority: the peer is refused, not trusted by default.
        try:
            with_environment({"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}, lambda: chat(fake.url))
        except RuntimeError as error:
            assert "certificate" in str(error), error
        else:
            raise AssertionError("a peer signed by an unknown authority was trusted")


def step_no_trust_store() -> None:
    """Run alone, after the runner removed the system's CA store."""
    with HttpsFake() as fake:
        try:
            with_environment({"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}, lambda: chat(fake.url))
        except RuntimeError as error:
            text = str(error)
            assert "no trusted CA certificates found" in text and "SSL_CERT_FILE" in text and \
                "SSL_CERT_DIR" in text, text
        else:
            raise AssertionError("https without any CA store succeeded")


def step_recursive_splitter() -> None:
    from tarnwick.splitters import RecursiveCharacterSplitter
    chunks = RecursiveCharacterSplitter(chunk_size=12, chunk_overlap=0).split_text(
        "para one.\n\npara two is longer than twelve.")
    assert chunks == ["para one.", "\npara two is", " longer than", " twelve."], chunks


def step_bm25() -> None:
    from tarnwick.retrieval import Bm25Index
    index = Bm25Index()
    index.add([{"content": "The cat's e-mail"}, {"content": "the dog"}, {"content": "東京都に住んでいます"},
               {"content": "ภาษาไทยง่ายนิดเดียว"}])
    # Word breaks and case folding come from ICU's data, vendored in the
    # wheel; Japanese and Thai words from its dictionaries.
    hits = index.search("CAT'S mail", 5)
    assert [hit["id"] for hit in hits] == ["bm25_0"], hits
    assert [hit["id"] for hit in index.search("the", 5)] == ["bm25_1", "bm25_0"]
    assert [hit["id"] for hit in index.search("東京", 5)] == ["bm25_2"]
    assert [hit["id"] for hit in index.search("ภาษา", 5)] == ["bm25_3"]


def step_sqlite_history() -> None:
    from tarnwick.memory import SqliteChatHistory
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "chats.db")
        history = SqliteChatHistory.open(path, session_id="user-42")
        history.set_system({"role": "system", "content": "You are helpful."})
        history.append({"role": "user", "content": "hi"})
        history.append({"role": "assistant", "content": "hello"})
        del history
        reopened = SqliteChatHistory.open(path, session_id="user-42")
        assert [(message["role"], message["content"]) for message in reopened.messages()] == [
            ("system", "You are helpful."), ("user", "hi"), ("assistant", "hello")], reopened.messages()
        # Imported only now, after the module opened the file: the module went
        # through the SQLite this interpreter's sqlite3 loads, so closing
        # Python's connection leaves the module's write-ahead log in place.
        import sqlite3
        connection = sqlite3.connect(path)
        connection.execute("SELECT count(*) FROM messages").fetchone()
        connection.close()
        reopened.append({"role": "user", "content": "bye"})
        connection = sqlite3.connect(path)
        count = connection.execute("SELECT count(*) FROM messages").fetchone()[0]
        connection.close()
        assert count == 3, f"Python's sqlite3 sees {count} of the module's 3 messages"


def step_pdf() -> None:
    from tarnwick.loaders import PdfLoader
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "two.pdf")
        pathlib.Path(path).write_bytes(pdf_fixtures.text_pdf(["first page", "second page"]))
        documents = PdfLoader(path).load()
        assert [document["content"].strip() for document in documents] == ["first page", "second page"], documents
        assert [document["metadata"]["page_count"] for document in documents] == ["2", "2"]


def step_hnsw() -> None:
    from tarnwick.retrieval import HnswVectorStore
    store = HnswVectorStore()
    store.add([{"content": "x", "id": "x"}, {"content": "y", "id": "y"}, {"content": "z", "id": "z"}],
              [[1, 0], [0, 1], [0.7, 0.7]])
    hits = store.similarity_search([1, 0.1], k=2)
    assert [hit["id"] for hit in hits] == ["x", "z"], hits


def step_graph_send() -> None:
    from tarnwick.graph import Send, StateGraph
    graph = StateGraph(max_parallel=4)
    graph.add_node("split", lambda state: {"__sends__": [Send("square", {"n": n}) for n in state["numbers"]]})
    graph.add_node("square", lambda state: {"squares": [state["n"] * state["n"]]})
    graph.set_entry("split")
    result = graph.compile().invoke({"numbers": [1, 2, 3], "squares": []})
    assert sorted(result["squares"]) == [1, 4, 9], result


def step_tokenizers() -> None:
    from tarnwick.tokenizers import count_tokens
    assert count_tokens("gpt-4o", "hello world") == 2
    assert count_tokens("gpt-4", "<|endoftext|>") == 1


def step_stubs() -> None:
    # The type stubs are installed beside the module (tarnwick/ next to the
    # extension), which the import still finds first.
    assert tarnwick.__file__.endswith(".so"), tarnwick.__file__
    stubs = pathlib.Path(tarnwick.__file__).parent / "tarnwick"
    names = [name for name in tarnwick.__all__ if isinstance(getattr(tarnwick, name), types.ModuleType)]
    expected = {"py.typed", "__init__.pyi"} | {f"{name}.pyi" for name in names}
    assert {path.name for path in stubs.iterdir()} == expected, sorted(path.name for path in stubs.iterdir())


STEPS = [step_machine, step_submodules, step_https_chat, step_recursive_splitter, step_bm25, step_sqlite_history,
         step_pdf, step_hnsw, step_graph_send, step_tokenizers, step_stubs]


def main() -> int:
    steps = [step_no_trust_store] if sys.argv[1:] == ["no-trust-store"] else STEPS
    failed = 0
    for step in steps:
        name = step.__name__.removeprefix("step_")
        try:
            step()
            print(f"ok {name}", flush=True)
        except Exception:  # every step reports, and the count says how many failed
            failed += 1
            print(f"FAILED {name}\n{traceback.format_exc()}", flush=True)
    print(f"smoke: {len(steps) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
