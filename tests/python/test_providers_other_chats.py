"""CohereChat, GeminiChat and BedrockChat from Python against their fakes:
what each constructor builds (targets, keys, signatures), the replies and
streams, and what sets them apart from OpenAIChat."""
import pytest

from tarnwick.providers import BedrockChat, CohereChat, FallbackChat, GeminiChat, RaceChat

from chat_fakes import header
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]
AWS_KEY = ("AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno")
AWS_TEMPORARY = ("ASIAFAKEBEDROCK", "temporary/Secret+Key9876543210", "FwoGZXIvYXdzEFAKE//session==")
FAMILY_METHODS = {"invoke", "stream", "with_retry", "with_rate_limit", "instrument"}


@pytest.fixture(scope="module")
def services():
    started = {name: FakeServer(f"{name}_server.py") for name in ("cohere", "gemini", "bedrock")}
    yield started
    for service in started.values():
        service.close()


@pytest.fixture
def fakes(services):
    for service in services.values():
        service.reset()
    return services


def test_surfaces():
    expected_constructors = {
        CohereChat: "(api_key, model, base_url=None, timeout_s=120, on_request=None)",
        GeminiChat: "(api_key, model, base_url=None, timeout_s=120, on_request=None)",
        BedrockChat: "(access_key_id, secret_access_key, region, model_id, session_token=None, timeout_s=120, "
                     "max_tokens=4096, endpoint_override=None, on_request=None)",
    }
    for cls, signature in expected_constructors.items():
        assert cls.__text_signature__ == signature and cls.__doc__ == ""
        assert FAMILY_METHODS <= set(vars(cls))
        assert cls.stream.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
    plain = "($self, messages, temperature=None, max_tokens=None)"
    assert CohereChat.invoke.__text_signature__ == BedrockChat.invoke.__text_signature__ == plain
    assert GeminiChat.invoke.__text_signature__ == plain[:-1] + ", response_format=None)"
    assert GeminiChat.invoke.__doc__ == ("Invoke. Optional `response_format` enables structured output. Mapped to\n"
                                         "Gemini's `generationConfig.responseMimeType` + `responseSchema`.")
    assert CohereChat.with_rate_limit.__doc__.startswith("Token-bucket rate limit.")
    assert GeminiChat.with_rate_limit.__doc__ is None and BedrockChat.with_retry.__doc__ is None
    assert GeminiChat.vertex.__text_signature__ == (
        "(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)")
    assert GeminiChat.vertex.__doc__.startswith("Vertex AI mode — enterprise-grade Gemini via Google Cloud.")
    assert "`access_token` is a Google OAuth2 token — caller mints it\n" \
           "externally (this adapter does NOT refresh). Typical sources:" in GeminiChat.vertex.__doc__


def test_reprs():
    assert repr(CohereChat("k", "it's")) == "CohereChat(model='it's')"
    assert repr(GeminiChat.vertex("p", "europe-west4", "t", "g")) == "GeminiChat(model='g')"
    chat = BedrockChat(*AWS_KEY, "us-east-1", "anthropic.claude", max_tokens=0, timeout_s=0)
    chat.with_retry()
    assert repr(chat) == "BedrockChat(model_id='anthropic.claude')"


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'timeout_s': "):
        CohereChat("k", "m", timeout_s=1.5)
    with pytest.raises(OverflowError):
        GeminiChat("k", "m", timeout_s=-1)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        BedrockChat(*AWS_KEY, "us-east-1", "m", max_tokens=2**32)
    with pytest.raises(TypeError, match="^argument 'max_tokens': "):
        BedrockChat(*AWS_KEY, "us-east-1", "m", max_tokens=None)
    with pytest.raises(TypeError):
        CohereChat("k", "m").invoke(USER_HI, response_format={"type": "json_object"})


def test_cohere(fakes):
    fake = fakes["cohere"]
    seen = []
    chat = CohereChat("co-key", "command-r", base_url=fake.url + "//", on_request=lambda *args: seen.append(args))
    reply = chat.invoke([{"role": "system", "content": "s"}, {"role": "user", "content": "hi"}], max_tokens=5)
    assert reply == {"text": "Hello from the fake", "finish_reason": "stop",
                     "usage": {"prompt": 5, "completion": 4, "total": 9, "cache_creation": 0, "cache_read": 0},
                     "model": "command-r"}
    request = fake.requests()[0]
    assert request["path"] == "/v2/chat" and header(request, "authorization") == "Bearer co-key"
    assert fake.bodies()[0]["max_tokens"] == 5
    assert seen[0][0] == "command-r" and seen[0][1]["model"] == "command-r"
    items = list(chat.stream(USER_HI))
    assert "".join(item["text"] for item in items if item["type"] == "delta") == "Hello from the fake"
    assert items[-1]["type"] == "done" and set(items[-1]["usage"]) == {"prompt", "completion", "total"}


def test_gemini_with_key_and_structured_output(fakes):
    fake = fakes["gemini"]
    chat = GeminiChat("g-key", "gemini-x", base_url=fake.url + "/")
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    schema = {"type": "object", "properties": {"a": {"type": "string"}}}
    chat.invoke(USER_HI, response_format={"type": "json_schema", "json_schema": {"name": "n", "schema": schema}})
    chat.invoke(USER_HI, response_format={"type": "text"})
    requests = fake.requests()
    assert requests[0]["path"] == "/v1beta/models/gemini-x:generateContent?key=g-key"
    bodies = fake.bodies()
    assert bodies[1]["generationConfig"]["responseMimeType"] == "application/json"
    assert bodies[1]["generationConfig"]["responseSchema"] == schema
    assert "responseMimeType" not in bodies[2].get("generationConfig", {})
    items = list(chat.stream(USER_HI, max_tokens=3))
    assert [item["type"] for item in items][-1] == "done"
    assert fake.requests()[-1]["path"] == "/v1beta/models/gemini-x:streamGenerateContent?alt=sse&key=g-key"


def test_gemini_vertex(fakes):
    fake = fakes["gemini"]
    chat = GeminiChat.vertex(project="proj", location="us-central1", access_token="ya29.tok", model="gemini-x",
                             base_url=fake.url)
    assert type(chat) is GeminiChat
    chat.invoke(USER_HI)
    request = fake.requests()[0]
    assert request["path"] == "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-x:generateContent"
    assert header(request, "authorization") == "Bearer ya29.tok"


def test_bedrock_signs_and_sends_the_token_limit(fakes):
    fake = fakes["bedrock"]
    seen = []
    chat = BedrockChat(*AWS_TEMPORARY[:2], "us-east-1", "anthropic.claude-3", session_token=AWS_TEMPORARY[2],
                       endpoint_override=fake.url + "///", on_request=lambda model, body: seen.append(model))
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    chat.invoke(USER_HI, max_tokens=256)
    small = BedrockChat(*AWS_KEY, "us-east-1", "anthropic.claude-3", max_tokens=100, endpoint_override=fake.url)
    small.invoke(USER_HI)
    requests = fake.requests()
    assert all("signature_error" not in request for request in requests)
    assert requests[0]["path"] == "/model/anthropic.claude-3/invoke"
    assert header(requests[0], "x-amz-security-token") == AWS_TEMPORARY[2]
    assert [body["max_tokens"] for body in fake.bodies()] == [4096, 256, 100]
    assert seen == ["anthropic.claude-3"] * 2
    items = list(chat.stream(USER_HI))
    assert "".join(item["text"] for item in items if item["type"] == "delta") == "Hello from the fake"
    assert items[-1]["type"] == "done"
    assert fake.requests()[-1]["path"] == "/model/anthropic.claude-3/invoke-with-response-stream"


def test_bedrock_refused_signature(fakes):
    chat = BedrockChat("AKIDFAKEBEDROCK", "wrong secret", "us-east-1", "m", endpoint_override=fakes["bedrock"].url)
    with pytest.raises(RuntimeError, match="403"):
        chat.invoke(USER_HI)
    with pytest.raises(RuntimeError, match="bedrock stream 403"):
        next(chat.stream(USER_HI))


def test_any_family_member_goes_into_the_wrappers(fakes):
    members = [CohereChat("k", "c", base_url=fakes["cohere"].url),
               GeminiChat("k", "g", base_url=fakes["gemini"].url),
               BedrockChat(*AWS_KEY, "us-east-1", "b", endpoint_override=fakes["bedrock"].url)]
    assert repr(FallbackChat(members)) == "fallback(c, g, b)"
    assert RaceChat(members).invoke(USER_HI)["text"] == "Hello from the fake"
