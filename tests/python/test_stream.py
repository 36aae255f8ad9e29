"""Stream iterators, through ChatStream: the producer task feeding a bounded
channel, __next__ waiting with the lock released, item conversion, error
items, exhaustion, borrow conflicts and producers that end when their reader
is dropped.

The streams come from tarnwick_testing.ScriptedChat, a scripted chat model
whose `stream` goes through spawn_chat_stream. The test module carries its
own copy of the native code, so its ChatStream class is a twin of
tarnwick.providers.ChatStream, built from the same definition."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest

import tarnwick
import tarnwick_testing as probes
from tarnwick_testing import ScriptedChat

EXHAUSTED = "chat stream exhausted"


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def done(text="", finish_reason="Stop", usage=(0, 0, 0, 0, 0), model="scripted"):
    return {"done": {"text": text, "finish_reason": finish_reason, "usage": list(usage), "model": model}}


def assert_exhausted(stream):
    with pytest.raises(StopIteration) as raised:
        next(stream)
    assert raised.value.args == (EXHAUSTED,)


def test_items_arrive_in_order_then_the_stream_ends_for_good():
    chat = ScriptedChat()
    chat.push_stream([{"delta": "Hel"}, {"delta": "lo"}, done("Hello", usage=(3, 2, 5, 0, 0), model="m-1")])
    stream = chat.stream("hi", 0.5)
    assert iter(stream) is stream
    assert next(stream) == {"type": "delta", "text": "Hel"}
    assert next(stream) == {"type": "delta", "text": "lo"}
    assert next(stream) == {"type": "done", "text": "Hello", "finish_reason": "stop",
                            "usage": {"prompt": 3, "completion": 2, "total": 5}, "model": "m-1"}
    for _ in range(3):
        assert_exhausted(stream)
    assert chat.stream_calls == [["hi", 0.5]]


@pytest.mark.parametrize("fields, expected", [
    ({"index": 0, "id": "call_1", "name": "search", "arguments_delta": "{\"q\""},
     {"type": "tool_call_delta", "index": 0, "id": "call_1", "name": "search", "arguments_delta": "{\"q\""}),
    # A continuation piece: only the fields it carries, never None.
    ({"index": 2, "arguments_delta": ":1}"}, {"type": "tool_call_delta", "index": 2, "arguments_delta": ":1}"}),
    ({"index": 4294967295, "name": "n"}, {"type": "tool_call_delta", "index": 4294967295, "name": "n"}),
    ({"index": 1}, {"type": "tool_call_delta", "index": 1}),
])
def test_tool_call_delta_dicts(fields, expected):
    chat = ScriptedChat()
    chat.push_stream([{"tool_call_delta": fields}])
    item = next(chat.stream())
    assert item == expected
    assert list(item) == list(expected)


@pytest.mark.parametrize("finish_reason, text", [
    ("Stop", "stop"), ("Length", "length"), ("ToolCalls", "toolcalls"),
    ("ContentFilter", "contentfilter"), ("Other", "other"),
])
def test_done_dict(finish_reason, text):
    chat = ScriptedChat()
    chat.push_stream([done("answer", finish_reason, usage=(10, 20, 30, 40, 50), model="gpt")])
    item = next(chat.stream())
    assert list(item) == ["type", "text", "finish_reason", "usage", "model"]
    assert item["finish_reason"] == text
    # The cache counts stay out of the stream's usage.
    assert list(item["usage"].items()) == [("prompt", 10), ("completion", 20), ("total", 30)]


def test_an_error_item_raises_and_the_stream_goes_on():
    chat = ScriptedChat()
    chat.push_stream([{"delta": "a"}, {"error": "upstream reset"}, {"delta": "b"}, done("ab")])
    stream = chat.stream()
    seen = []
    with pytest.raises(RuntimeError, match=r"^provider error: upstream reset$"):
        for item in stream:
            seen.append(item)
    assert seen == [{"type": "delta", "text": "a"}]
    # The same object can be iterated further.
    assert [item["type"] for item in stream] == ["delta", "done"]
    assert_exhausted(stream)


def test_a_model_that_cannot_open_its_stream():
    chat = ScriptedChat()
    chat.push_stream_error("401 bad key")
    stream = chat.stream()
    with pytest.raises(RuntimeError, match=r"^provider error: 401 bad key$"):
        next(stream)
    assert_exhausted(stream)
    assert_exhausted(stream)
    assert wait_until(lambda: chat.other_holders == 0)


def test_a_panic_in_the_producer_ends_the_stream():
    chat = ScriptedChat(panic_at=2)
    chat.push_deltas(10)
    stream = chat.stream()
    assert [item["text"] for item in stream] == ["0", "1"]
    assert_exhausted(stream)
    assert wait_until(lambda: chat.closed_streams == 1 and chat.other_holders == 0)


def test_the_stream_class():
    stream = ScriptedChat().stream()
    cls = type(stream)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("ChatStream", "ChatStream", "tarnwick.providers")
    assert cls.__doc__ == tarnwick.providers.ChatStream.__doc__
    with pytest.raises(TypeError, match=r"^No constructor defined for ChatStream$"):
        cls()
    assert list(stream) == [{"type": "delta", "text": "echo: hi"},
                            {"type": "done", "text": "echo: hi", "finish_reason": "stop",
                             "usage": {"prompt": 0, "completion": 0, "total": 0}, "model": "scripted"}]


def test_a_second_reader_is_refused_while_the_first_waits():
    chat = ScriptedChat(gated=True)
    chat.push_stream([{"delta": "a"}, {"delta": "b"}, done("ab")])
    stream = chat.stream()
    first = {}

    def read():
        try:
            first["item"] = next(stream)
        except BaseException as error:  # reported below
            first["error"] = error

    reader = threading.Thread(target=read)
    reader.start()

    # iter() takes the object shared: it succeeds until the reader holds the
    # object exclusively for its wait, then it is refused.
    def reader_waits():
        try:
            iter(stream)
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            return True
        return False

    assert wait_until(reader_waits)
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        next(stream)
    # This thread ran Python code all along: the reader waits without the lock.
    chat.release(1)
    reader.join(10)
    assert first == {"item": {"type": "delta", "text": "a"}}
    chat.release(2)
    assert next(stream) == {"type": "delta", "text": "b"}
    assert next(stream)["type"] == "done"
    assert_exhausted(stream)


def test_a_slow_reader_holds_the_producer_back_and_dropping_the_stream_stops_it():
    chat = ScriptedChat()
    chat.push_deltas(10_000)
    stream = chat.stream()
    assert next(stream) == {"type": "delta", "text": "0"}
    # One item read, 64 queued, and one taken from the model waiting for room.
    assert wait_until(lambda: chat.produced >= 66)
    time.sleep(0.05)
    assert chat.produced == 66
    assert chat.closed_streams == 0
    del stream
    # The producer waits for room: it fails at once, drops the model's
    # stream and the model, and ends.
    assert wait_until(lambda: chat.closed_streams == 1 and chat.other_holders == 0)
    assert chat.produced == 66


def test_a_stream_dropped_while_the_model_works_cancels_its_producer():
    chat = ScriptedChat(gated=True)
    chat.push_deltas(100)
    stream = chat.stream()
    chat.release(1)
    assert next(stream) == {"type": "delta", "text": "0"}
    # The producer is inside the model's stream, waiting for its next item:
    # dropping the stream cancels that wait.
    del stream
    assert wait_until(lambda: chat.closed_streams == 1 and chat.other_holders == 0)
    chat.release(10)
    time.sleep(0.05)
    assert chat.produced == 1


def start_fake_openai():
    fakes = os.path.join(os.path.dirname(__file__), "..", "fakes")
    server = subprocess.Popen([sys.executable, os.path.join(fakes, "openai_server.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, cwd=fakes)
    port = int(server.stdout.readline().split()[1])
    return server, f"http://127.0.0.1:{port}"


def fake_call(base_url, method, path, body=None):
    request = urllib.request.Request(base_url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read() or b"null")


def test_a_dropped_chat_stream_closes_its_connection_at_once():
    server, base_url = start_fake_openai()
    try:
        first = {"choices": [{"index": 0, "delta": {"content": "Hel"}}]}
        second = {"choices": [{"index": 0, "delta": {"content": "lo"}}]}
        fake_call(base_url, "POST", "/_fake/script", [{
            "headers": [["Content-Type", "text/event-stream"]],
            "pieces": [{"data": f"data: {json.dumps(first)}\n\n"},
                       {"data": f"data: {json.dumps(second)}\n\n", "delay_ms": 30_000}],
        }])
        stream = probes.openai_chat_stream(base_url, "hi")
        assert next(stream) == {"type": "delta", "text": "Hel"}
        [request] = fake_call(base_url, "GET", "/_fake/requests")

        def closed_at():
            connections = fake_call(base_url, "GET", "/_fake/connections")
            return next(c["closed_at"] for c in connections if c["id"] == request["connection"])

        assert closed_at() is None
        dropped_at = time.monotonic()
        del stream
        assert wait_until(lambda: closed_at() is not None, 5)
        # Both clocks are CLOCK_MONOTONIC.
        assert closed_at() - dropped_at < 0.1
    finally:
        server.stdin.close()
        server.wait(timeout=10)


def test_many_streams_read_from_many_threads():
    chat = ScriptedChat()
    streams = []
    for _ in range(8):
        chat.push_deltas(300)
        streams.append(chat.stream())
    results = [None] * len(streams)

    def read(index):
        results[index] = [item["text"] for item in streams[index]]

    readers = [threading.Thread(target=read, args=(index,)) for index in range(len(streams))]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(30)
    assert results == [[str(n) for n in range(300)]] * len(streams)
    assert wait_until(lambda: chat.closed_streams == len(streams) and chat.other_holders == 0)


def test_a_stream_read_by_python_code_on_a_runtime_thread():
    # A Python callable that the module's own work runs on a runtime worker
    # reads streams there: the worker waits without starving the producers.
    chat = ScriptedChat()
    streams = []
    for _ in range(4):
        chat.push_deltas(200)
        streams.append(chat.stream())
    counts = probes.call_on_runtime_thread(lambda: [sum(1 for _ in stream) for stream in streams])
    assert counts == "[200, 200, 200, 200]"


def test_the_process_exits_with_producers_still_waiting():
    code = textwrap.dedent(
        """
        import threading
        from tarnwick_testing import ScriptedChat
        full = ScriptedChat()
        full.push_deltas(1000)
        unread = full.stream()
        next(unread)
        gated = ScriptedChat(gated=True)
        gated.push_deltas(10)
        waiting = gated.stream()
        reader = threading.Thread(target=lambda: next(waiting), daemon=True)
        reader.start()
        print("exiting")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert (result.returncode, result.stdout.strip()) == (0, "exiting"), result.stderr
