"""OpenAIChat from Python against the fake OpenAI service: the request bodies
that message dicts become, the reply dicts, argument and message errors,
failures, the "with_" decorators, many threads on one object, and the
request hook."""
import math
import threading
import time

import pytest

import tarnwick
import tarnwick.providers as providers
from tarnwick.providers import ChatStream, OpenAIChat

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)

USER_HI = [{"role": "user", "content": "hi"}]


@pytest.fixture
def model(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message
    return caught.value


# -- the surface ---------------------------------------------------------------

def test_classes_registered_in_order():
    names = [name for name in providers.__all__ if name in ("OpenAIChat", "ChatStream")]
    assert names == ["OpenAIChat", "ChatStream"]
    assert OpenAIChat.__module__ == "tarnwick.providers" and OpenAIChat.__name__ == "OpenAIChat"


def test_text_signatures():
    assert OpenAIChat.__text_signature__ == "(api_key, model, base_url=None, timeout_s=120, on_request=None)"
    assert OpenAIChat.__doc__ == ""
    expected = {
        "invoke": "($self, messages, temperature=None, max_tokens=None, response_format=None)",
        "stream": "($self, messages, temperature=None, max_tokens=None)",
        "with_retry": "($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)",
        "with_rate_limit": "($self, requests_per_minute, burst=None)",
    }
    for name, signature in expected.items():
        assert getattr(OpenAIChat, name).__text_signature__ == signature
    assert OpenAIChat.invoke.__doc__.startswith(
        "Invoke. Optional `response_format` enables structured output. Pass either:\n")
    assert OpenAIChat.with_retry.__doc__.endswith("Does NOT retry 4xx (client bug) or stream calls.")
    assert OpenAIChat.stream.__doc__.splitlines()[0] == (
        "Streaming — returns a `ChatStream` iterator. Each item is a dict:")


def test_repr_is_the_model_name_unescaped_and_stays():
    model = OpenAIChat(api_key="k", model="it's")
    assert repr(model) == "OpenAIChat(model='it's')"
    model.with_retry()
    model.with_rate_limit(60)
    assert repr(model) == "OpenAIChat(model='it's')"


def test_constructor_arguments():
    OpenAIChat(api_key="", model="m", timeout_s=0)
    OpenAIChat("k", "m", None, 5, None)
    _raises(lambda: OpenAIChat(api_key="k", model="m", timeout_s=None), TypeError,
            "argument 'timeout_s': 'NoneType' object cannot be interpreted as an integer")
    _raises(lambda: OpenAIChat(api_key=1, model="m"), TypeError,
            "argument 'api_key': 'int' object cannot be converted to 'PyString'")
    with pytest.raises(OverflowError):
        OpenAIChat(api_key="k", model="m", timeout_s=-1)
    with pytest.raises(TypeError):
        OpenAIChat(api_key="k")
    _raises(lambda: ChatStream(), TypeError, "No constructor defined for ChatStream")


def test_empty_key_sent_as_given(fake):
    OpenAIChat(api_key="", model="m", base_url=fake.url + "/v1").invoke(USER_HI)
    request = fake.requests()[0]
    assert request["path"] == "/v1/chat/completions"
    assert ["Authorization", "Bearer"] in request["headers"]  # the fake strips the blank


# -- message dicts become request bodies ------------------------------------------

def test_every_role_and_content_form_in_the_request(fake, model):
    class Parts(list):
        pass

    class Message(dict):
        pass

    model.invoke([
        {"role": "system", "content": "be brief"},
        Message(role="user", content=Parts([
            {"type": "text", "text": "a"},
            {"type": "image", "image": {"media_type": "image/png", "data": "iVBOR"}, "extra": 1},
            {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}},
            {"type": "text", "text": "b"},
        ])),
        # The dict form carries no calls, call ids or names: they are dropped.
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1"}], "name": "bot"},
        {"role": "tool", "content": "42", "tool_call_id": "c1", "cache": True},
        {"role": "user", "content": []},
    ])
    assert fake.bodies()[0] == {
        "model": "gpt-test",
        "stream": False,
        "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user", "content": [
                {"type": "text", "text": "a"},
                {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBOR"}},
                {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}},
                {"type": "text", "text": "b"},
            ]},
            {"role": "assistant", "content": ""},
            {"role": "tool", "content": "42"},
            {"role": "user", "content": ""},
        ],
    }


def test_options_in_the_request(fake, model):
    model.invoke([], temperature=0.1, max_tokens=2**32 - 1,
                 response_format={"type": "json_schema", "json_schema": {"name": "x", "schema": {"b": None, "a": [1.5, math.inf, True]}}, "other": object})
    body = fake.bodies()[0]
    assert body["messages"] == []
    assert body["temperature"] == 0.10000000149011612  # the nearest 32-bit float
    assert body["max_tokens"] == 2**32 - 1
    assert body["response_format"] == {"type": "json_schema", "other": str(object),
                                       "json_schema": {"name": "x", "schema": {"a": [1.5, None, True], "b": None}}}
    model.invoke(USER_HI, temperature=1, max_tokens=None, response_format=None)
    assert fake.bodies()[1] == {"model": "gpt-test", "stream": False, "temperature": 1.0,
                                "messages": [{"role": "user", "content": "hi"}]}


BAD_MESSAGES = [
    ([{"role": "User", "content": "hi"}], ValueError, "bad role: User"),
    ([{"role": " user", "content": "hi"}], ValueError, "bad role:  user"),
    ([{"content": "hi"}], ValueError, "missing 'role'"),
    ([{"role": "nobody"}], ValueError, "bad role: nobody"),
    ([{"role": "user"}], ValueError, "missing 'content'"),
    ([{"role": "user", "content": None}], ValueError, "'content' must be a string or list of part dicts"),
    ([{"role": "user", "content": ("a",)}], ValueError, "'content' must be a string or list of part dicts"),
    ([{"role": "user", "content": b"hi"}], ValueError, "'content' must be a string or list of part dicts"),
    ([{"role": "user", "content": "\udcff"}], ValueError, "'content' must be a string or list of part dicts"),
    ([("role", "user")], ValueError, "message must be dict"),
    ([{"role": None, "content": "x"}], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ([{"role": "user", "content": ["hi"]}], ValueError, "each content part must be a dict"),
    ([{"role": "user", "content": [{"text": "hi"}]}], ValueError, "part missing 'type'"),
    ([{"role": "user", "content": [{"type": "Text", "text": "hi"}]}], ValueError, "unknown part type: Text"),
    ([{"role": "user", "content": [{"type": 1}]}], TypeError, "'int' object cannot be converted to 'PyString'"),
    ([{"role": "user", "content": [{"type": "text"}]}], ValueError, "text part missing 'text'"),
    ([{"role": "user", "content": [{"type": "text", "text": 5}]}], TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ([{"role": "user", "content": [{"type": "image"}]}], ValueError, "image part missing 'image'"),
    ([{"role": "user", "content": [{"type": "image", "image": "abc"}]}], ValueError, "'image' must be a dict"),
    ([{"role": "user", "content": [{"type": "image", "image": {"data": "x"}}]}], ValueError,
     "image missing 'media_type'"),
    ([{"role": "user", "content": [{"type": "image", "image": {"media_type": "image/png"}}]}], ValueError,
     "image missing 'data'"),
    ([{"role": "user", "content": [{"type": "image", "image": {"media_type": "a", "data": None}}]}], TypeError,
     "'NoneType' object cannot be converted to 'PyString'"),
    ([{"role": "user", "content": [{"type": "image_url"}]}], ValueError, "image_url part missing 'image_url'"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": "pic.png"}]}], ValueError,
     "'image_url' must be a dict"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": {}}]}], ValueError, "image_url missing 'url'"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": {"url": 5}}]}], TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ([{"role": "user", "content": "ok"}, {"role": "user", "content": "ok"}, {"role": "bad", "content": "x"},
      {"role": "also bad"}, "not even a dict"], ValueError, "bad role: bad"),
]


@pytest.mark.parametrize("messages, exception, text", BAD_MESSAGES)
def test_bad_message_dicts_raise_and_send_nothing(fake, model, messages, exception, text):
    _raises(lambda: model.invoke(messages), exception, text)
    _raises(lambda: model.stream(messages), exception, text)
    assert fake.requests() == []


def test_odd_message_dicts(fake, model):
    class Exploding:
        def __hash__(self):
            return hash("role")

        def __eq__(self, other):
            raise KeyError("from __eq__")

    with pytest.raises(KeyError, match="from __eq__"):
        model.invoke([{Exploding(): 1}])
    # A non-str key is just another key; a role with a lone surrogate raises the encoding error.
    with pytest.raises(ValueError, match="missing 'role'"):
        model.invoke([{1: "user", "content": "x"}])
    with pytest.raises(UnicodeEncodeError):
        model.invoke([{"role": "\udcff", "content": "x"}])
    # Non-boolean cache marks are ignored rather than refused.
    for cache in (1, None, "yes", False, True):
        model.invoke([{"role": "user", "content": "x", "cache": cache}])
    assert len(fake.requests()) == 5


def test_a_list_changed_while_read_is_read_to_its_shorter_length(fake, model):
    messages = [{"role": "user", "content": "a"}, {"role": "user", "content": "b"}]

    class Shrinking(dict):
        pass

    # Looking up a key of a dict subclass cannot run code, so change the list
    # through a key whose equality test runs code.
    class Key(str):
        def __hash__(self):
            return hash("content")

        def __eq__(self, other):
            if messages:
                del messages[1:]
            return str.__eq__(self, other)

    first = Shrinking(role="user")
    first[Key("content")] = "a"
    messages[0] = first
    model.invoke(messages)
    assert [m["content"] for m in fake.bodies()[0]["messages"]] == ["a"]


ARGUMENT_ERRORS = [
    (lambda m: m.invoke(("a",)), TypeError, "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
    (lambda m: m.invoke([{"role": "bad"}], temperature="x"), TypeError,
     "argument 'temperature': must be real number, not str"),
    (lambda m: m.invoke([], max_tokens=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda m: m.invoke([], max_tokens=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda m: m.invoke([], max_tokens="5"), TypeError,
     "argument 'max_tokens': 'str' object cannot be interpreted as an integer"),
    (lambda m: m.invoke([], response_format=[]), TypeError,
     "argument 'response_format': 'list' object cannot be converted to 'PyDict'"),
    (lambda m: m.invoke([{"role": "bad"}], response_format={1: "x"}), ValueError, "bad role: bad"),
    (lambda m: m.invoke([], response_format={1: "x"}), TypeError, "'int' object cannot be converted to 'PyString'"),
    (lambda m: m.stream([], response_format={}), TypeError, None),
    (lambda m: m.invoke(), TypeError, None),
]


@pytest.mark.parametrize("call, exception, text", ARGUMENT_ERRORS)
def test_argument_errors(fake, model, call, exception, text):
    with pytest.raises(exception) as caught:
        call(model)
    assert type(caught.value) is exception
    if text is not None:
        assert str(caught.value) == text
    assert fake.requests() == []


# -- replies and failures ---------------------------------------------------------

def test_reply_dict(fake, model):
    fake.script(completion("Hello", usage=(7, 3, 10), model="gpt-4o-2024"))
    reply = model.invoke(USER_HI)
    assert reply == {"text": "Hello", "finish_reason": "stop",
                     "usage": {"prompt": 7, "completion": 3, "total": 10, "cache_creation": 0, "cache_read": 0},
                     "model": "gpt-test"}
    assert list(reply) == ["text", "finish_reason", "usage", "model"]
    assert list(reply["usage"]) == ["prompt", "completion", "total", "cache_creation", "cache_read"]


@pytest.mark.parametrize("wire, shown", [("length", "length"), ("content_filter", "contentfilter"),
                                         ("tool_calls", "toolcalls"), ("stop", "stop")])
def test_finish_reasons(fake, model, wire, shown):
    calls = [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]
    fake.script(completion(None if wire == "tool_calls" else "t", finish_reason=wire,
                           tool_calls=calls if wire == "tool_calls" else None))
    reply = model.invoke(USER_HI)
    assert reply["finish_reason"] == shown
    assert reply["text"] == ("" if wire == "tool_calls" else "t")
    assert "tool_calls" not in reply


FAILURES = [
    ({"status": 401, "body": "bad key"}, "^provider error: 401 Unauthorized: bad key$"),
    ({"status": 503, "body": "busy"}, "^provider error: 503 Service Unavailable: busy$"),
    ({"status": 429, "body": "slow down"}, r"^rate limited \(retry after 0ms\)$"),
    ({"status": 200, "body": "not json"}, "^provider error: decode: "),
    ({"json": {"choices": []}}, "^provider error: missing choices$"),
]


@pytest.mark.parametrize("reply, pattern", FAILURES)
def test_failures_raise_runtime_error_with_the_core_text(fake, model, reply, pattern):
    fake.script(reply)
    with pytest.raises(RuntimeError, match=pattern) as caught:
        model.invoke(USER_HI)
    assert type(caught.value) is RuntimeError
    assert model.invoke(USER_HI)["text"] == "Hello from the fake"  # the object stays usable


def test_refused_connection():
    model = OpenAIChat(api_key="k", model="m", base_url="http://127.0.0.1:1/v1")
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        model.invoke(USER_HI)


# -- decorators ------------------------------------------------------------------

def test_with_retry_retries_transient_failures_only(fake, model):
    assert model.with_retry(max_times=2, min_delay_ms=0, max_delay_ms=0, factor=1, jitter=False) is None
    fake.script({"status": 503, "body": "a"}, {"status": 502, "body": "b"}, completion("third"))
    assert model.invoke(USER_HI)["text"] == "third"
    assert len(fake.requests()) == 3
    fake.reset()
    fake.script({"status": 400, "body": "bad"})
    _raises(lambda: model.invoke(USER_HI), RuntimeError, "provider error: 400 Bad Request: bad")
    assert len(fake.requests()) == 1
    fake.reset()
    fake.script(*[{"status": 503, "body": str(i)} for i in range(3)])
    _raises(lambda: model.invoke(USER_HI), RuntimeError, "provider error: 503 Service Unavailable: 2")


def test_with_methods_return_none_and_chain_fails_after_the_first(model):
    with pytest.raises(AttributeError):
        model.with_retry().with_rate_limit(60)
    _raises(lambda: model.with_retry(jitter=1), TypeError,
            "argument 'jitter': 'int' object cannot be converted to 'PyBool'")
    _raises(lambda: model.with_retry(max_times=None), TypeError,
            "argument 'max_times': 'NoneType' object cannot be interpreted as an integer")
    _raises(lambda: model.with_rate_limit(-1), OverflowError, "out of range integral type conversion attempted")
    _raises(lambda: model.with_rate_limit(None), TypeError,
            "argument 'requests_per_minute': 'NoneType' object cannot be interpreted as an integer")
    model.with_retry(max_times=0, min_delay_ms=2**64 - 1, max_delay_ms=0, factor=1e300)


def test_rate_limit_of_zero_never_waits_and_a_burst_is_served_at_once(fake, model):
    model.with_rate_limit(0)
    for _ in range(5):
        model.invoke(USER_HI)
    other = OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")
    other.with_rate_limit(60, burst=3)
    for _ in range(3):
        other.invoke(USER_HI)
    assert len(fake.requests()) == 8


def test_decorators_nest_in_call_order(fake):
    """Rate limit outside retry: one token per call, whatever the retries.
    Retry outside rate limit: every attempt takes a token, so the third
    attempt waits for a refill (a minute at 1 request per minute)."""
    def build(order):
        model = OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")
        for step in order:
            if step == "retry":
                model.with_retry(max_times=3, min_delay_ms=0, max_delay_ms=0, jitter=False)
            else:
                model.with_rate_limit(1, burst=2)
        return model

    outer_limit = build(["retry", "limit"])
    fake.script({"status": 503, "body": "x"}, {"status": 503, "body": "x"}, completion("ok"))
    assert outer_limit.invoke(USER_HI)["text"] == "ok"
    assert len(fake.requests()) == 3

    fake.reset()
    outer_retry = tarnwick.providers.TimeoutChat(build(["limit", "retry"]), timeout_ms=1500)
    fake.script({"status": 503, "body": "x"}, {"status": 503, "body": "x"}, completion("ok"))
    _raises(lambda: outer_retry.invoke(USER_HI), RuntimeError, "request timed out")
    assert len(fake.requests()) == 2


def test_reconfiguring_during_an_invoke_is_refused_and_other_invokes_run(fake, model):
    fake.script({**completion("slow"), "gather": {"name": "pair", "count": 2}},
                {**completion("fast"), "gather": {"name": "pair", "count": 2}})
    results = []
    first = threading.Thread(target=lambda: results.append(model.invoke(USER_HI)["text"]))
    first.start()
    while len(fake.requests()) < 1:
        time.sleep(0.01)
    _raises(lambda: model.with_retry(), RuntimeError, "Already borrowed")
    _raises(lambda: model.with_rate_limit(5), RuntimeError, "Already borrowed")
    results.append(model.invoke(USER_HI)["text"])  # a second invoke runs beside the first
    first.join()
    assert sorted(results) == ["fast", "slow"]
    model.with_retry()  # free again


def test_many_threads_on_one_object_overlap(fake, model):
    count = 8
    fake.script(*[{**completion(f"r{i}"), "gather": {"name": "all", "count": count}} for i in range(count)])
    results = [None] * count

    def call(index):
        results[index] = model.invoke([{"role": "user", "content": str(index)}])["text"]

    threads = [threading.Thread(target=call, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Every reply was held until all eight requests were in flight at once.
    assert sorted(results) == sorted(f"r{i}" for i in range(count))
    assert len({request["connection"] for request in fake.requests()}) == count


# -- the request hook -------------------------------------------------------------

def test_on_request_sees_a_copy_of_every_body(fake):
    seen = []

    def hook(model_name, body):
        seen.append((model_name, body))
        body["messages"].clear()
        return {"ignored": True}

    model = OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1", on_request=hook)
    model.invoke(USER_HI, max_tokens=3)
    list(model.stream(USER_HI))
    assert [name for name, _ in seen] == ["m", "m"]
    assert seen[0][1] == {"model": "m", "messages": [], "stream": False, "max_tokens": 3}
    assert seen[1][1]["stream"] is True
    assert [body["messages"] for body in fake.bodies()] == [[{"role": "user", "content": "hi"}]] * 2


@pytest.mark.parametrize("hook", [42, lambda model, body: 1 / 0])
def test_a_failing_hook_changes_nothing(fake, hook):
    model = OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1", on_request=hook)
    assert model.invoke(USER_HI)["text"] == "Hello from the fake"
    assert [item["type"] for item in model.stream(USER_HI)][-1] == "done"
    assert len(fake.requests()) == 2


# -- instrument ----------------------------------------------------------------------

def _wait_for_calls(tracker, calls):
    deadline = time.monotonic() + 10
    while tracker.snapshot()["calls"] < calls and time.monotonic() < deadline:
        time.sleep(0.01)
    return tracker.snapshot()


def test_instrument_counts_every_call_and_twice_when_applied_twice(fake, model):
    from tarnwick.observability import CostTracker

    assert OpenAIChat.instrument.__text_signature__ == "($self, tracker)"
    tracker = CostTracker({"gpt-test": (1_000_000.0, 2_000_000.0)})
    assert model.instrument(tracker) is None
    fake.script(completion("a", usage=(3, 2, 5)))
    model.invoke(USER_HI)
    snapshot = _wait_for_calls(tracker, 1)
    assert (snapshot["calls"], snapshot["prompt_tokens"], snapshot["completion_tokens"]) == (1, 3, 2)
    assert snapshot["usd"] == 7.0
    model.instrument(tracker)
    model.invoke(USER_HI)
    assert _wait_for_calls(tracker, 3)["calls"] == 3
    assert repr(model) == "OpenAIChat(model='gpt-test')"
    _raises(lambda: model.instrument(object()), TypeError,
            "argument 'tracker': 'object' object cannot be converted to 'CostTracker'")
