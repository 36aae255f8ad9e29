"""Ctrl-C while the main thread waits for a remote service that never
answers: the blocking call raises KeyboardInterrupt promptly and the
connection it waited on is closed, not left open to the service."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick  # noqa: F401  (the subprocesses import it by the same path)
from chat_fakes import service_fixtures, sse

# A prompt end takes milliseconds; the bound only tells it from a hang
# (without the fix the call waited for the client's 120 s timeout).
PROMPT_SECONDS = 10

# The child runs one blocking call against the fake and reports how it
# ended; then it waits for the test to close its standard input, so that the
# connection must have been closed by the interrupted call, not by the
# process ending. A stream is read as programs read one: by a loop whose
# frame the interrupt unwinds.
CHILD = """
    import sys, time
    from tarnwick.providers import OpenAIChat
    from tarnwick.embeddings import OpenAIEmbeddings
    from tarnwick.agents import ReactAgent
    url = sys.argv[1] + "/v1"
    chat = OpenAIChat("sk-test", "gpt-test", url)
    embedder = OpenAIEmbeddings("sk-test", "text-embedding-3-small", 3, url)
    hello = [{"role": "user", "content": "Hello"}]

    def read_stream():
        for item in chat.stream(hello):
            print("item", item["type"], flush=True)

    def read_agent_stream():
        for item in ReactAgent(chat, []).stream_tokens("Hello"):
            print("item", item["type"], flush=True)

    call = {call}
    print("ready", flush=True)
    started = time.monotonic()
    try:
        call()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - started, 3), flush=True)
    sys.stdin.read()
"""

NEVER_ANSWERS = {"hang": True}
STOPS_AFTER_ONE_EVENT = sse({"choices": [{"index": 0, "delta": {"content": "first"}}]},
                            {"choices": [{"index": 0, "delta": {"content": "never"}}]}, done=False)
STOPS_AFTER_ONE_EVENT["pieces"][1]["delay_ms"] = 600_000

CASES = {
    "invoke": ("lambda: chat.invoke(hello)", NEVER_ANSWERS, []),
    "stream before the head": ("read_stream", NEVER_ANSWERS, []),
    "stream within the body": ("read_stream", STOPS_AFTER_ONE_EVENT, ["item delta"]),
    "embed_documents": ("lambda: embedder.embed_documents(['a', 'b'])", NEVER_ANSWERS, []),
    "agent stream before the head": ("read_agent_stream", NEVER_ANSWERS, ["item iteration_start"]),
    "agent stream within the body": ("read_agent_stream", STOPS_AFTER_ONE_EVENT,
                                     ["item iteration_start", "item token_delta"]),
}


service, fake = service_fixtures()


class Child:
    """The child process, whose output lines are read with a time limit."""

    def __init__(self, call: str, url: str):
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD).replace("{call}", call), url], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
        self.lines: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def line(self, seconds: float = PROMPT_SECONDS):
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            return "(nothing within the time limit)"

    def finish(self) -> str:
        if self.process.poll() is None:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.stderr.read()


def wait_until(condition, seconds: float = PROMPT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    return condition()


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_interrupts_a_call_waiting_for_a_service_and_closes_its_connection(fake, name):
    call, reply, items_before = CASES[name]
    fake.script(reply)
    child = Child(call, fake.url)
    try:
        assert child.line() == "ready"
        for item in items_before:
            assert child.line() == item
        # The call is waiting once its request has arrived.
        requests = wait_until(fake.requests)
        assert len(requests) == 1
        connection = requests[0]["connection"]
        time.sleep(0.1)
        child.process.send_signal(signal.SIGINT)
        ended = child.line()
        assert ended.startswith("interrupted "), ended

        def closed_at():
            return next((item["closed_at"] for item in fake.connections() if item["id"] == connection), None)

        assert wait_until(closed_at) is not None, "the connection stayed open after the interrupt"
        assert child.process.poll() is None  # closed by the call, not by the process ending
    finally:
        errors = child.finish()
    assert child.process.returncode == 0, errors
