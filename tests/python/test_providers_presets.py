"""The OpenAI-compatible presets: each builds an ordinary OpenAIChat for its
service. Default addresses are observed through the fake acting as the proxy
(the tunnel it is asked for names the host; plain HTTP shows the whole URL);
keys, paths and bodies through a base_url pointed at the fake."""
import pytest

import tarnwick.providers as providers
from tarnwick.providers import OpenAIChat

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]
HOSTED = {
    "xai_chat": ("api.x.ai", "/v1"),
    "groq_chat": ("api.groq.com", "/openai/v1"),
    "mistral_chat": ("api.mistral.ai", "/v1"),
    "deepseek_chat": ("api.deepseek.com", "/v1"),
    "together_chat": ("api.together.xyz", "/v1"),
    "fireworks_chat": ("api.fireworks.ai", "/inference/v1"),
}


service, fake = service_fixtures("openai_server.py")


@pytest.fixture
def proxied(fake, monkeypatch):
    """The fake as every HTTP and HTTPS proxy of this process."""
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", fake.url)
    monkeypatch.setenv("http_proxy", fake.url)
    return fake


def test_signatures():
    for name in HOSTED:
        function = getattr(providers, name)
        assert function.__text_signature__ == "(api_key, model, base_url=None, timeout_s=120)", name
        assert function.__doc__
    assert providers.ollama_chat.__text_signature__ == "(model, base_url=None, timeout_s=120)"


@pytest.mark.parametrize("name", sorted(HOSTED))
def test_hosted_preset_default_address(proxied, name):
    host, _ = HOSTED[name]
    chat = getattr(providers, name)("key", "m", timeout_s=10)
    assert type(chat) is OpenAIChat and repr(chat) == "OpenAIChat(model='m')"
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        chat.invoke(USER_HI)
    assert [(r["method"], r["path"]) for r in proxied.requests()] == [("CONNECT", f"{host}:443")]


def test_ollama_default_address_is_plain_http_on_the_local_machine(proxied):
    chat = providers.ollama_chat("llama3")
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    [request] = proxied.requests()
    assert request["path"] == "http://localhost:11434/v1/chat/completions"
    assert header(request, "authorization") == "Bearer ollama"
    assert proxied.bodies()[0]["model"] == "llama3"


@pytest.mark.parametrize("name", sorted(HOSTED))
def test_hosted_preset_with_base_url(fake, name):
    chat = getattr(providers, name)("secret", "vendor-model", base_url=fake.url + "/x")
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    [request] = fake.requests()
    # A given base_url is used alone: the preset's path parts are not added.
    assert request["path"] == "/x/chat/completions"
    assert header(request, "authorization") == "Bearer secret"
    assert fake.bodies()[0]["model"] == "vendor-model"


def test_presets_are_full_openai_chats(fake):
    chat = providers.groq_chat("k", "m", fake.url, 5)
    chat.with_retry()
    assert [item["type"] for item in chat.stream(USER_HI)][-1] == "done"
    assert providers.ollama_chat("m", base_url=fake.url).invoke(USER_HI, max_tokens=3)["text"]
    assert header(fake.requests()[-1], "authorization") == "Bearer ollama"


def test_a_short_timeout_is_applied(fake):
    fake.script({"head_delay_ms": 3000})
    chat = providers.xai_chat("k", "m", base_url=fake.url, timeout_s=1)
    with pytest.raises(RuntimeError, match="timed out|send:"):
        chat.invoke(USER_HI)


@pytest.mark.parametrize("call, exception, message", [
    (lambda: providers.ollama_chat("m", api_key="k"), TypeError, "unexpected keyword argument 'api_key'"),
    (lambda: providers.groq_chat("k"), TypeError, "model"),
    (lambda: providers.mistral_chat(1, "m"), TypeError,
     "^argument 'api_key': 'int' object cannot be converted to 'PyString'$"),
    (lambda: providers.together_chat("k", "m", base_url=1), TypeError,
     "^argument 'base_url': 'int' object cannot be converted to 'PyString'$"),
    (lambda: providers.fireworks_chat("k", "m", timeout_s="1"), TypeError, "^argument 'timeout_s': "),
    (lambda: providers.deepseek_chat("k", "m", timeout_s=-1), OverflowError, None),
    (lambda: providers.xai_chat("k", "m", on_request=print), TypeError, "on_request"),
])
def test_argument_errors(call, exception, message):
    with pytest.raises(exception, match=message):
        call()
