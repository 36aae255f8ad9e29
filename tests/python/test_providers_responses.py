"""OpenAIResponses from Python against the fake Responses endpoint: the
class's surface, the request body with instructions and the fixed previous
response id, failures, the hook, and the object as a chat model of others."""
import gc

import pytest

from tarnwick.providers import FallbackChat, OpenAIResponses, with_structured_output

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]


service, fake = service_fixtures("openai_server.py")


def test_surface():
    assert OpenAIResponses.__text_signature__ == (
        "(api_key, model, base_url=None, timeout_s=120, instructions=None, previous_response_id=None, "
        "on_request=None)")
    assert "/v1/responses" in OpenAIResponses.__doc__ and "previous_response_id" in OpenAIResponses.__doc__
    assert "invoke()" in OpenAIResponses.__doc__
    assert OpenAIResponses.invoke.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
    assert not OpenAIResponses.invoke.__doc__
    public = {name for name in vars(OpenAIResponses) if not name.startswith("_")}
    assert public == {"ainvoke", "invoke"}
    chat = OpenAIResponses("k", "o'model")
    assert repr(chat) == "OpenAIResponses(model='o'model')"
    with pytest.raises(AttributeError):
        chat.stream(USER_HI)
    with pytest.raises(TypeError):
        type("Sub", (OpenAIResponses,), {})


def test_invoke_sends_one_responses_request(fake):
    chat = OpenAIResponses("sk-test", "gpt-r", base_url=fake.url + "/v1", instructions="Be terse.",
                           previous_response_id="resp_prev")
    result = chat.invoke(USER_HI, temperature=0.5, max_tokens=12)
    assert result["text"] == "Hello from the fake"
    assert result["usage"]["prompt"] == 5 and result["usage"]["completion"] == 4
    chat.invoke(USER_HI)
    first, second = fake.requests()
    assert (first["method"], first["path"]) == ("POST", "/v1/responses")
    assert header(first, "authorization") == "Bearer sk-test"
    assert header(first, "openai-organization") is None
    body, later = fake.bodies()
    assert body["model"] == "gpt-r" and body["instructions"] == "Be terse."
    assert body["temperature"] == 0.5 and body["max_output_tokens"] == 12
    assert body["input"] and body["input"][0]["role"] == "user"
    # The id given at construction goes with every call; the chain does not advance.
    assert body["previous_response_id"] == later["previous_response_id"] == "resp_prev"
    assert "temperature" not in later and "max_output_tokens" not in later


def test_optional_members_are_left_out(fake):
    OpenAIResponses("k", "m", base_url=fake.url).invoke(USER_HI)
    body = fake.bodies()[0]
    assert "instructions" not in body and "previous_response_id" not in body


def test_base_url_is_used_as_given(fake):
    OpenAIResponses("k", "m", base_url=fake.url + "/v1/").invoke(USER_HI)
    assert fake.requests()[0]["path"] == "/v1//responses"


def test_default_base_url_is_the_public_api(service, monkeypatch):
    service.reset()
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", service.url)
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        OpenAIResponses("k", "m", timeout_s=10).invoke(USER_HI)
    assert [(r["method"], r["path"]) for r in service.requests()] == [("CONNECT", "api.openai.com:443")]


def test_failures(fake):
    chat = OpenAIResponses("k", "m", base_url=fake.url)
    fake.script({"status": 400, "body": "no such model"}, {"json": {"id": "r", "status": "completed"}})
    with pytest.raises(RuntimeError, match="^provider error: .*400.*no such model"):
        chat.invoke(USER_HI)
    with pytest.raises(RuntimeError, match="^provider error: responses: missing output$"):
        chat.invoke(USER_HI)


@pytest.mark.parametrize("kwargs, exception, message", [
    ({"api_key": 1}, TypeError, "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
    ({"instructions": 2}, TypeError, "argument 'instructions': 'int' object cannot be converted to 'PyString'"),
    ({"previous_response_id": b"x"}, TypeError,
     "argument 'previous_response_id': 'bytes' object cannot be converted to 'PyString'"),
    ({"timeout_s": None}, TypeError, None),
    ({"timeout_s": -1}, OverflowError, None),
    ({"timeout_s": 2**64}, OverflowError, None),
    ({"surplus": 1}, TypeError, None),
])
def test_argument_errors(kwargs, exception, message):
    arguments = {"api_key": "k", "model": "m", **kwargs}
    with pytest.raises(exception) as raised:
        OpenAIResponses(**arguments)
    if message is not None:
        assert str(raised.value) == message
    if kwargs.get("timeout_s", 0) is None:
        assert str(raised.value).startswith("argument 'timeout_s': ")


def test_hook_sees_the_body_and_cannot_change_it(fake):
    seen = []

    def hook(model, body):
        seen.append((model, body["input"], body.get("instructions")))
        body["instructions"] = "changed"

    OpenAIResponses("k", "m", base_url=fake.url, instructions="orig", on_request=hook).invoke(USER_HI)
    assert seen[0][0] == "m" and seen[0][2] == "orig"
    assert fake.bodies()[0]["instructions"] == "orig"
    # A non-callable hook is accepted and only logged.
    assert OpenAIResponses("k", "m", base_url=fake.url, on_request=42).invoke(USER_HI)["text"]


def test_other_chat_classes_take_it(fake):
    chat = OpenAIResponses("k", "m", base_url=fake.url)
    assert FallbackChat([chat], False).invoke(USER_HI)["text"] == "Hello from the fake"
    structured = with_structured_output(chat, {"type": "object"})
    fake.script({"json": {"id": "r", "output": [{"type": "message", "role": "assistant",
                                                 "content": [{"type": "output_text", "text": '{"a": 1}'}]}]}})
    assert structured.invoke_structured(USER_HI) == {"a": 1}


def test_a_hook_that_refers_to_its_chat_is_collected():
    freed = []

    class Sentinel:
        def __del__(self):
            freed.append(True)

    def build():
        box = {}
        sentinel = Sentinel()
        box["chat"] = OpenAIResponses("k", "m", on_request=lambda m, b, s=sentinel: box)

    build()
    gc.collect()
    assert freed == [True]
