"""ChatStream over OpenAIChat.stream against the fake OpenAI service: the
item dicts, the end, failures before and during the stream, one reader at a
time, and what an abandoned stream does to its connection."""
import gc
import threading
import time

import pytest

from tarnwick.providers import ChatStream, OpenAIChat

from chat_fakes import chunk, fake, service, sse  # noqa: F401 (fixtures)

USER_HI = [{"role": "user", "content": "hi"}]


@pytest.fixture
def model(fake):
    return OpenAIChat(api_key="k", model="gpt-test", base_url=fake.url + "/v1")


def _exhausted(stream):
    with pytest.raises(StopIteration) as caught:
        next(stream)
    assert caught.value.args == ("chat stream exhausted",)


def test_deltas_then_done_then_the_end(fake, model):
    fake.script(sse(chunk({"content": "Hel"}), chunk({"content": "lo"}),
                    chunk({}, finish_reason="length", usage={"prompt_tokens": 3, "completion_tokens": 2,
                                                             "total_tokens": 5})))
    stream = model.stream(USER_HI, temperature=0.5, max_tokens=7)
    assert type(stream) is ChatStream and iter(stream) is stream
    assert next(stream) == {"type": "delta", "text": "Hel"}
    assert next(stream) == {"type": "delta", "text": "lo"}
    done = next(stream)
    assert done == {"type": "done", "text": "Hello", "finish_reason": "length",
                    "usage": {"prompt": 3, "completion": 2, "total": 5}, "model": "gpt-test"}
    assert list(done) == ["type", "text", "finish_reason", "usage", "model"]
    _exhausted(stream)
    _exhausted(stream)  # at once, on every later call
    body = fake.bodies()[0]
    assert body["stream"] is True and body["max_tokens"] == 7 and body["temperature"] == 0.5
    assert "response_format" not in body


def test_tool_call_pieces_leave_out_absent_fields(fake, model):
    fake.script(sse(
        chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                               "function": {"name": "lookup", "arguments": ""}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"q\":"}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "1}"}}]}),
        chunk({}, finish_reason="tool_calls")))
    items = list(model.stream(USER_HI))
    assert items[0]["type"] == "tool_call_delta" and items[0]["index"] == 0
    assert items[0]["id"] == "call_1" and items[0]["name"] == "lookup"
    assert items[1] == {"type": "tool_call_delta", "index": 0, "arguments_delta": "{\"q\":"}
    assert items[-1]["type"] == "done" and items[-1]["finish_reason"] == "toolcalls" and items[-1]["text"] == ""


def test_a_stream_that_cannot_open_fails_on_the_first_next(fake, model):
    fake.script({"status": 401, "body": "bad key"})
    stream = model.stream(USER_HI)
    with pytest.raises(RuntimeError, match="^provider error: 401 Unauthorized: bad key$"):
        next(stream)
    _exhausted(stream)


def test_an_error_item_ends_a_for_loop_and_the_stream_goes_on(fake, model):
    fake.script(sse(chunk({"content": "a"}), "not json", done=False))
    stream = model.stream(USER_HI)
    seen = []
    with pytest.raises(RuntimeError, match="^provider error: sse json: "):
        for item in stream:
            seen.append(item)
    assert seen == [{"type": "delta", "text": "a"}]
    assert list(stream) == []  # what follows the error: here the end


def test_one_reader_at_a_time(fake, model):
    fake.script(sse(chunk({"content": "slow"}), head_delay_ms=1500))
    stream = model.stream(USER_HI)
    reader = threading.Thread(target=lambda: next(stream))
    reader.start()
    # __iter__ is refused exactly while the reader holds the stream in __next__.
    deadline = time.monotonic() + 10
    while True:
        try:
            iter(stream)
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    reader.join()
    assert [item["type"] for item in stream] == ["done"]


def test_a_stream_keeps_the_model_it_was_opened_with(fake, model):
    stream = model.stream(USER_HI)
    model.with_retry()
    model.with_rate_limit(1, burst=1)
    assert [item["type"] for item in stream][-1] == "done"


def test_an_abandoned_stream_closes_its_connection(fake, model):
    fake.script(sse(*[chunk({"content": str(index)}) for index in range(50)], delay_ms=100))
    stream = model.stream(USER_HI)
    assert next(stream)["text"] == "0"
    del stream
    gc.collect()
    [request] = fake.requests()

    def closed():
        return next(item for item in fake.connections() if item["id"] == request["connection"])["closed_at"]

    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and closed() is None:
        time.sleep(0.05)
    assert closed() is not None


def test_several_streams_of_one_model_at_once(fake, model):
    fake.script(*[sse(chunk({"content": f"s{index}"}), gather={"name": "streams", "count": 3}) for index in range(3)])
    streams = [model.stream(USER_HI) for _ in range(3)]
    texts = sorted(next(stream)["text"] for stream in streams)
    assert texts == ["s0", "s1", "s2"]
