"""ChatStream over OpenAIChat.stream against the fake OpenAI service: the
item dicts, the end, failures before and during the stream, one reader at a
time, and what an abandoned stream does to its connection."""
import gc
import json
import threading
import time

import pytest

from tarnwick import providers
from tarnwick.providers import ChatStream, OpenAIChat

from chat_fakes import chunk, fake, service, sse  # noqa: F401 (fixtures)
from fake_servers import FakeServer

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


# ---- a streamed request answered with the whole reply -------------------------
# A server without streaming, or a proxy that buffers, answers a streamed
# request with the plain JSON reply: the stream gives that reply, as invoke
# reads it, never an empty success.

TEXT = "Hello there"
OPENAI_REPLY = {"id": "c-1", "object": "chat.completion", "model": "m",
                "choices": [{"index": 0, "message": {"role": "assistant", "content": TEXT}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}}
OPENAI_TOOL_REPLY = {"id": "c-2", "object": "chat.completion", "model": "m",
                     "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                         "role": "assistant", "content": None, "tool_calls": [
                             {"id": "call_1", "type": "function",
                              "function": {"name": "lookup", "arguments": "{\"q\":1}"}}]}}]}
ANTHROPIC_REPLY = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m",
                   "content": [{"type": "text", "text": TEXT}], "stop_reason": "end_turn", "stop_sequence": None,
                   "usage": {"input_tokens": 5, "output_tokens": 2}}
COHERE_REPLY = {"id": "c-1", "finish_reason": "COMPLETE",
                "usage": {"tokens": {"input_tokens": 5, "output_tokens": 2}},
                "message": {"role": "assistant", "content": [{"type": "text", "text": TEXT}]}}
GEMINI_REPLY = {"candidates": [{"content": {"role": "model", "parts": [{"text": TEXT}]}, "finishReason": "STOP",
                                "index": 0}],
                "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 2, "totalTokenCount": 7}}
AWS_KEY = ("AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno")  # the key the fake signs with

# name -> (the fake, the model given its URL, the whole reply)
WHOLE_REPLIES = {
    "OpenAIChat": ("openai_server.py", lambda u: OpenAIChat("k", "m", u + "/v1"), OPENAI_REPLY),
    "OpenAIChat tool call": ("openai_server.py", lambda u: OpenAIChat("k", "m", u + "/v1"), OPENAI_TOOL_REPLY),
    "AnthropicChat": ("anthropic_server.py", lambda u: providers.AnthropicChat("k", "m", u), ANTHROPIC_REPLY),
    "CohereChat": ("cohere_server.py", lambda u: providers.CohereChat("k", "m", u), COHERE_REPLY),
    "GeminiChat": ("gemini_server.py", lambda u: providers.GeminiChat("k", "m", u), GEMINI_REPLY),
    "BedrockChat": ("bedrock_server.py", lambda u: providers.BedrockChat(
        *AWS_KEY, "us-east-1", "anthropic.claude-v2", endpoint_override=u), ANTHROPIC_REPLY),
}
# The tool calls of a reply, as the stream gives them: each in one piece.
STREAMED_CALLS = {"OpenAIChat tool call": [{"id": "call_1", "name": "lookup", "arguments_delta": "{\"q\":1}"}]}


@pytest.fixture(scope="module")
def fakes():
    started = {}

    def fake_of(program):
        if program not in started:
            started[program] = FakeServer(program)
        return started[program]
    yield fake_of
    for server in started.values():
        server.close()


def streamed_pieces(items):
    """The stream's text and tool calls put together, and its done item."""
    text = "".join(item["text"] for item in items if item["type"] == "delta")
    calls = [{key: item.get(key) for key in ("id", "name", "arguments_delta")}
             for item in items if item["type"] == "tool_call_delta"]
    return text, calls, items[-1]


@pytest.mark.parametrize("name", list(WHOLE_REPLIES))
def test_a_stream_answered_with_the_whole_reply_gives_that_reply(fakes, name):
    program, make, reply = WHOLE_REPLIES[name]
    server = fakes(program)
    server.reset()
    server.script({"json": reply}, {"json": reply})
    model = make(server.url)
    invoked = model.invoke(USER_HI)
    text, calls, done = streamed_pieces(list(model.stream(USER_HI)))
    assert text == invoked["text"] and done["type"] == "done"
    # The done item's usage has the three counts of the reply's.
    assert done == {"type": "done", **{key: invoked[key] for key in ("text", "finish_reason", "model")},
                    "usage": {key: invoked["usage"][key] for key in ("prompt", "completion", "total")}}
    assert calls == STREAMED_CALLS.get(name, [])


@pytest.mark.parametrize("name", list(WHOLE_REPLIES))
def test_a_whole_reply_that_breaks_off_fails_the_stream_as_it_fails_invoke(fakes, name):
    program, make, reply = WHOLE_REPLIES[name]
    server = fakes(program)
    server.reset()
    body = json.dumps(reply)
    cut = {"body": body[:20], "content_length": len(body), "end": "cut", "headers": {"Content-Type": "application/json"}}
    server.script(cut, cut)
    model = make(server.url)
    with pytest.raises(RuntimeError) as invoked:
        model.invoke(USER_HI)
    with pytest.raises(RuntimeError) as streamed:
        list(model.stream(USER_HI))
    assert str(invoked.value).startswith("provider error: decode: ")
    assert str(streamed.value) == str(invoked.value)
