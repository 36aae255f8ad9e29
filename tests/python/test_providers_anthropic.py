"""AnthropicChat from Python against the fake Messages API: what the
constructor builds, the request each call sends, structured output through
the forced tool, the decorator methods, and the request hook (what it sees,
what it cannot change, its failures, its threads and its collection)."""
import gc
import threading

import pytest

from tarnwick.providers import AnthropicChat

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]


service, fake = service_fixtures("anthropic_server.py")


def reply(text="Hi", stop_reason="end_turn", usage=(5, 4), content=None, model="claude-test"):
    return {"json": {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
                     "content": content if content is not None else [{"type": "text", "text": text}],
                     "stop_reason": stop_reason, "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}}}


def test_surface():
    assert AnthropicChat.__text_signature__ == (
        "(api_key, model, base_url=None, timeout_s=120, max_tokens=4096, on_request=None, thinking_budget=None)")
    assert AnthropicChat.__doc__ == ""
    signatures = {
        "invoke": "($self, messages, temperature=None, max_tokens=None, response_format=None)",
        "stream": "($self, messages, temperature=None, max_tokens=None)",
        "instrument": "($self, tracker)",
        "with_cache": "($self, cache)",
        "with_semantic_cache": "($self, cache)",
        "with_retry": "($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)",
        "with_rate_limit": "($self, requests_per_minute, burst=None)",
    }
    for name, signature in signatures.items():
        assert getattr(AnthropicChat, name).__text_signature__ == signature, name
    with pytest.raises(TypeError):
        type("Sub", (AnthropicChat,), {})
    assert repr(AnthropicChat("k", "it's")) == "AnthropicChat(model='it's')"


def test_invoke_sends_the_messages_request(fake):
    chat = AnthropicChat("secret-key", "claude-test", base_url=fake.url + "/v1")
    fake.script(reply("Hello", usage=(7, 3)))
    result = chat.invoke([{"role": "system", "content": "be brief"}] + USER_HI, temperature=1)
    assert result == {"text": "Hello", "finish_reason": "stop",
                      "usage": {"prompt": 7, "completion": 3, "total": 10, "cache_creation": 0, "cache_read": 0},
                      "model": "claude-test"}
    [request] = fake.requests()
    assert (request["method"], request["path"]) == ("POST", "/v1/messages")
    assert header(request, "x-api-key") == "secret-key"
    assert header(request, "anthropic-version") == "2023-06-01"
    body = fake.bodies()[0]
    assert body["model"] == "claude-test" and body["max_tokens"] == 4096 and body["temperature"] == 1.0
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]
    assert body["system"] == [{"type": "text", "text": "be brief"}]
    assert "thinking" not in body


@pytest.mark.parametrize("kwargs, call, expected_max, thinking", [
    ({}, {"max_tokens": None}, 4096, None),
    ({"max_tokens": 0}, {}, 0, None),
    ({"max_tokens": 50}, {"max_tokens": 7}, 7, None),
    ({"thinking_budget": 0}, {}, 4096, {"type": "enabled", "budget_tokens": 0}),
    ({"thinking_budget": 2048}, {}, 4096, {"type": "enabled", "budget_tokens": 2048}),
])
def test_max_tokens_and_thinking(fake, kwargs, call, expected_max, thinking):
    chat = AnthropicChat("k", "m", base_url=fake.url, **kwargs)
    chat.invoke(USER_HI, **call)
    body = fake.bodies()[0]
    assert body["max_tokens"] == expected_max
    assert body.get("thinking") == thinking


def test_base_url_is_used_as_given(fake):
    AnthropicChat("k", "m", base_url=fake.url + "/v1/").invoke(USER_HI)
    assert fake.requests()[0]["path"] == "/v1//messages"


def test_default_base_url_is_the_public_api(service, monkeypatch):
    # The request goes through the fake as an HTTPS proxy: the tunnel it asks
    # for names the host; the proxy refuses it, so the call fails to send.
    service.reset()
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", service.url)
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        AnthropicChat("k", "m", timeout_s=10).invoke(USER_HI)
    assert [(r["method"], r["path"]) for r in service.requests()] == [("CONNECT", "api.anthropic.com:443")]


def test_response_format_json_schema_forces_the_submit_tool(fake):
    schema = {"type": "object", "properties": {"name": {"type": "string"}}}
    fake.script(reply(content=[{"type": "tool_use", "id": "tu_1", "name": "tarnwick__submit_response",
                                "input": {"name": "Ada"}}], stop_reason="tool_use"))
    chat = AnthropicChat("k", "m", base_url=fake.url)
    result = chat.invoke(USER_HI, response_format={"type": "json_schema", "json_schema": {"name": "P", "schema": schema}})
    assert result["text"] == '{"name":"Ada"}'
    body = fake.bodies()[0]
    assert [tool["name"] for tool in body["tools"]] == ["tarnwick__submit_response"]
    assert body["tools"][0]["input_schema"] == schema
    assert body["tool_choice"]["name"] == "tarnwick__submit_response"
    # json_object has no effect with this provider.
    chat.invoke(USER_HI, response_format={"type": "json_object"})
    assert "tools" not in fake.bodies()[1] and "tool_choice" not in fake.bodies()[1]


def test_stream_yields_deltas_and_done(fake):
    items = list(AnthropicChat("k", "m", base_url=fake.url).stream(USER_HI, max_tokens=9))
    assert "".join(item["text"] for item in items if item["type"] == "delta") == "Hello from the fake"
    assert items[-1]["type"] == "done" and items[-1]["finish_reason"] == "stop"
    assert fake.bodies()[0]["stream"] is True and fake.bodies()[0]["max_tokens"] == 9


def test_errors_reach_python_with_the_core_text(fake):
    chat = AnthropicChat("k", "m", base_url=fake.url)
    fake.script({"status": 400, "body": "bad request"}, {"status": 429, "body": "slow down"})
    with pytest.raises(RuntimeError, match="^provider error: .*400.*bad request"):
        chat.invoke(USER_HI)
    with pytest.raises(RuntimeError, match="^rate limited"):
        chat.invoke(USER_HI)


@pytest.mark.parametrize("call, exception, message", [
    (lambda: AnthropicChat("k"), TypeError, None),
    (lambda: AnthropicChat(1, "m"), TypeError, "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
    (lambda: AnthropicChat("k", "m", base_url=3), TypeError, "argument 'base_url': 'int' object cannot be converted to 'PyString'"),
    (lambda: AnthropicChat("k", "m", max_tokens=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: AnthropicChat("k", "m", thinking_budget=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: AnthropicChat("k", "m", timeout_s=-1), OverflowError, None),
    (lambda: AnthropicChat("k", "m", timeout_s=1.5), TypeError, "^argument 'timeout_s': "),
    (lambda: AnthropicChat("k", "m").with_retry(jitter=1), TypeError,
     "argument 'jitter': 'int' object cannot be converted to 'PyBool'"),
    (lambda: AnthropicChat("k", "m").with_retry(factor="x"), TypeError, "^argument 'factor': "),
    (lambda: AnthropicChat("k", "m").with_rate_limit(2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: AnthropicChat("k", "m").with_cache(object()), ValueError, "^expected MemoryCache or SqliteCache$"),
    (lambda: AnthropicChat("k", "m").with_semantic_cache(object()), TypeError,
     "argument 'cache': 'object' object cannot be converted to 'SemanticCache'"),
    (lambda: AnthropicChat("k", "m").instrument(object()), TypeError,
     "argument 'tracker': 'object' object cannot be converted to 'CostTracker'"),
    (lambda: AnthropicChat("k", "m").invoke(("a",)), TypeError,
     "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: AnthropicChat("k", "m").invoke([], response_format=[]), TypeError,
     "argument 'response_format': 'list' object cannot be converted to 'PyDict'"),
])
def test_argument_errors(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    if message is not None:
        import re
        assert re.search(message if message.startswith("^") else "^" + re.escape(message) + "$", str(raised.value))


def test_decorators_wrap_in_place(fake):
    from tarnwick.cache import MemoryCache
    from tarnwick.observability import CostTracker

    chat = AnthropicChat("k", "claude-test", base_url=fake.url)
    assert chat.with_rate_limit(0) is None and chat.with_rate_limit(120, burst=10) is None
    assert chat.with_retry() is None and chat.with_retry(max_times=0, jitter=False) is None
    cache = MemoryCache()
    assert chat.with_cache(cache) is None
    first = chat.invoke(USER_HI)
    assert chat.invoke(USER_HI) == first
    assert len(fake.requests()) == 1
    trackers = [CostTracker({"claude-test": (1_000_000.0, 1_000_000.0)}) for _ in range(2)]
    for tracker in trackers:
        chat.instrument(tracker)
    chat.invoke([{"role": "user", "content": "other"}])
    import time
    deadline = time.monotonic() + 10
    while any(t.snapshot()["calls"] < 1 for t in trackers) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [t.snapshot()["calls"] for t in trackers] == [1, 1]
    assert repr(chat) == "AnthropicChat(model='claude-test')"


def test_retry_retries_a_transient_failure(fake):
    chat = AnthropicChat("k", "m", base_url=fake.url)
    chat.with_retry(max_times=2, min_delay_ms=1, max_delay_ms=2)
    fake.script({"status": 503, "body": "busy"})
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    assert len(fake.requests()) == 2


# -- the request hook -------------------------------------------------------------

def test_hook_sees_model_and_a_copy_of_the_body(fake):
    seen = []

    def hook(model, body):
        seen.append((model, dict(body)))
        body.clear()
        return {"model": "other"}

    chat = AnthropicChat("k", "claude-test", base_url=fake.url, on_request=hook)
    chat.invoke(USER_HI, max_tokens=5)
    [(model, body)] = seen
    assert model == "claude-test"
    assert body["model"] == "claude-test" and body["max_tokens"] == 5 and body["messages"]
    assert fake.bodies()[0]["max_tokens"] == 5 and fake.bodies()[0]["model"] == "claude-test"


@pytest.mark.parametrize("hook", [42, lambda model, body: (_ for _ in ()).throw(ValueError("x")),
                                  lambda model: None])
def test_a_failing_hook_changes_nothing(fake, hook):
    chat = AnthropicChat("k", "m", base_url=fake.url, on_request=hook)
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    assert [item["type"] for item in chat.stream(USER_HI)][-1] == "done"
    assert len(fake.requests()) == 2


def test_a_blocking_hook_does_not_hold_up_other_requests(fake):
    entered = threading.Event()
    release = threading.Event()
    results = {}

    def hook(model, body):
        if body["messages"][0]["content"][0]["text"] == "slow":
            entered.set()
            release.wait(timeout=30)

    chat = AnthropicChat("k", "m", base_url=fake.url, on_request=hook)

    def slow():
        results["slow"] = chat.invoke([{"role": "user", "content": "slow"}])["text"]

    thread = threading.Thread(target=slow)
    thread.start()
    try:
        assert entered.wait(timeout=30)
        results["fast"] = chat.invoke([{"role": "user", "content": "fast"}])["text"]
        # The fast call went through while the slow one's hook still waited.
        assert "slow" not in results and len(fake.requests()) == 1
    finally:
        release.set()
        thread.join(timeout=30)
    assert results == {"fast": "Hello from the fake", "slow": "Hello from the fake"}
    assert len(fake.requests()) == 2


def test_a_hook_that_refers_to_its_chat_is_collected():
    freed = []

    class Sentinel:
        def __del__(self):
            freed.append(True)

    def build():
        box = {}
        sentinel = Sentinel()

        def hook(model, body, sentinel=sentinel):
            return box["chat"]

        box["chat"] = AnthropicChat("k", "m", on_request=hook)

    build()
    gc.collect()
    assert freed == [True]


def test_a_wrapped_chat_keeps_its_hook_alive():
    # Once another holder shares the provider, the object no longer reports
    # the hook, so collecting it must not break the other holder.
    from tarnwick.providers import TimeoutChat

    calls = []
    chat = AnthropicChat("k", "m", base_url="http://127.0.0.1:9", on_request=lambda m, b: calls.append(m))
    wrapper = TimeoutChat(chat, 10_000)
    del chat
    gc.collect()
    with pytest.raises(RuntimeError):
        wrapper.invoke(USER_HI)
    assert calls == ["m"]
