"""BedrockConverseChat from Python against the fake Bedrock runtime (which
checks every signature): the class's surface, the signed Converse request,
the per-call token limit, failures, the hook, and the object as a chat model
of others (which may stream through it)."""
import gc

import pytest

from tarnwick.providers import BedrockConverseChat, TimeoutChat, with_structured_output

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]
AWS_KEY = ("AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno")
AWS_TEMPORARY = ("ASIAFAKEBEDROCK", "temporary/Secret+Key9876543210", "FwoGZXIvYXdzEFAKE//session==")
MODEL = "anthropic.claude-3-haiku:0"


service, fake = service_fixtures("bedrock_server.py")


def converse_reply(text="ok", stop="end_turn", usage=(3, 2, 5)):
    return {"json": {"output": {"message": {"role": "assistant", "content": [{"text": text}]}}, "stopReason": stop,
                     "usage": {"inputTokens": usage[0], "outputTokens": usage[1], "totalTokens": usage[2]}}}


def test_surface():
    signature = ("(access_key_id, secret_access_key, region, model_id, session_token=None, endpoint_override=None, "
                 "timeout_s=120, max_tokens=4096, on_request=None)")
    assert BedrockConverseChat.__text_signature__ == signature
    assert "Converse" in BedrockConverseChat.__doc__ and "invoke()" in BedrockConverseChat.__doc__
    assert BedrockConverseChat.invoke.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
    assert {name for name in vars(BedrockConverseChat) if not name.startswith("_")} == {"ainvoke", "invoke"}
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", "m")
    assert repr(chat) == "BedrockConverseChat(model='m')"
    assert not hasattr(chat, "stream")
    with pytest.raises(TypeError):
        type("Sub", (BedrockConverseChat,), {})


def test_invoke_sends_a_signed_converse_request(fake):
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", MODEL, None, fake.url + "/")
    fake.script(converse_reply("Hello", stop="max_tokens", usage=(7, 3, 10)))
    result = chat.invoke(USER_HI, temperature=0.25)
    assert result == {"text": "Hello", "finish_reason": "length",
                      "usage": {"prompt": 7, "completion": 3, "total": 10, "cache_creation": 0, "cache_read": 0},
                      "model": MODEL}
    [request] = fake.requests()
    assert "signature_error" not in request
    assert request["path"] == "/model/anthropic.claude-3-haiku%3A0/converse"
    body = fake.bodies()[0]
    assert body["inferenceConfig"] == {"maxTokens": 4096, "temperature": 0.25}
    assert body["messages"][0]["role"] == "user"


def test_max_tokens_of_a_call_holds_for_that_call_only(fake):
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", "m", endpoint_override=fake.url, max_tokens=50)
    chat.invoke(USER_HI, max_tokens=100)
    chat.invoke(USER_HI)
    assert [body["inferenceConfig"]["maxTokens"] for body in fake.bodies()] == [100, 50]


def test_positional_order_and_session_token(fake):
    # Sixth positional: endpoint_override; seventh: timeout_s; eighth: max_tokens.
    chat = BedrockConverseChat(*AWS_TEMPORARY[:2], "us-east-1", "m", AWS_TEMPORARY[2], fake.url, 30, 77)
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    [request] = fake.requests()
    assert "signature_error" not in request
    assert header(request, "x-amz-security-token") == AWS_TEMPORARY[2]
    assert fake.bodies()[0]["inferenceConfig"]["maxTokens"] == 77


def test_default_endpoint_is_regional(service, monkeypatch):
    service.reset()
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", service.url)
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        BedrockConverseChat(*AWS_KEY, "eu-west-3", "m", timeout_s=10).invoke(USER_HI)
    assert [(r["method"], r["path"]) for r in service.requests()] == [
        ("CONNECT", "bedrock-runtime.eu-west-3.amazonaws.com:443")]


def test_failures(fake):
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", "m", endpoint_override=fake.url)
    fake.script({"status": 429, "json": {"message": "throttled"}, "headers": {"Retry-After": "3"}},
                {"status": 400, "body": "bad input"},
                {"json": {"stopReason": "end_turn"}},
                {"json": {"output": {}, "stopReason": "end_turn"}})
    for expected in ("^rate limited \\(retry after 0ms\\)$", "^provider error: .*400.*bad input",
                     "^provider error: converse: missing output$", "^provider error: converse: missing output.message$"):
        with pytest.raises(RuntimeError, match=expected):
            chat.invoke(USER_HI)
    wrong = BedrockConverseChat("AKIDUNKNOWN", "s", "us-east-1", "m", endpoint_override=fake.url)
    with pytest.raises(RuntimeError, match="403"):
        wrong.invoke(USER_HI)


@pytest.mark.parametrize("kwargs, exception, message", [
    ({"timeout_s": None}, TypeError, "^argument 'timeout_s': "),
    ({"max_tokens": None}, TypeError, "^argument 'max_tokens': "),
    ({"max_tokens": 2**32}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"max_tokens": -1}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"timeout_s": -1}, OverflowError, None),
    ({"region": None}, TypeError, "^argument 'region': 'NoneType' object cannot be converted to 'PyString'$"),
    ({"session_token": 5}, TypeError, "^argument 'session_token': "),
    ({"endpoint_override": 5}, TypeError, "^argument 'endpoint_override': "),
])
def test_argument_errors(kwargs, exception, message):
    arguments = {"access_key_id": "a", "secret_access_key": "s", "region": "r", "model_id": "m", **kwargs}
    with pytest.raises(exception, match=message):
        BedrockConverseChat(**arguments)


def test_accepted_arguments():
    empty = BedrockConverseChat("", "", "", "", session_token=None, endpoint_override=None, on_request=None)
    assert repr(empty) == "BedrockConverseChat(model='')"
    widest = BedrockConverseChat("a", "s", "r", "m", max_tokens=2**32 - 1, on_request=42)
    assert repr(widest) == "BedrockConverseChat(model='m')"


def test_hook_sees_the_converse_body(fake):
    seen = []
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", "m", endpoint_override=fake.url,
                               on_request=lambda model, body: seen.append((model, dict(body))) or body.clear())
    chat.invoke(USER_HI)
    [(model, body)] = seen
    assert model == "m" and body["inferenceConfig"]["maxTokens"] == 4096 and body["messages"]
    assert fake.bodies()[0]["messages"]


def test_other_chat_classes_take_it(fake):
    chat = BedrockConverseChat(*AWS_KEY, "us-east-1", "m", endpoint_override=fake.url)
    assert TimeoutChat(chat, 10_000).invoke(USER_HI)["text"] == "Hello from the fake"
    fake.script(converse_reply('[1, 2]'))
    assert with_structured_output(chat, {"type": "array"}).invoke_structured(USER_HI) == [1, 2]


def test_a_hook_that_refers_to_its_chat_is_collected():
    freed = []

    class Sentinel:
        def __del__(self):
            freed.append(True)

    def build():
        box = {}
        sentinel = Sentinel()
        box["chat"] = BedrockConverseChat(*AWS_KEY, "us-east-1", "m", on_request=lambda m, b, s=sentinel: box)

    build()
    gc.collect()
    assert freed == [True]
