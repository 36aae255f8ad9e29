"""with_cache and with_semantic_cache on the chat classes, against the fake
OpenAI and Gemini services: what reaches the provider, what the shared cache
object sees, and the refusals."""
import threading

import pytest

import tarnwick.cache as cache
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.providers import CohereChat, GeminiChat, OpenAIChat

from chat_fakes import completion, fake, service, sse, chunk  # noqa: F401
from fake_servers import FakeServer
from test_cache import redis_server  # noqa: F401

USER_HI = [{"role": "user", "content": "hi"}]


def _openai(fake, model="gpt-test"):
    return OpenAIChat(api_key="k", model=model, base_url=fake.url + "/v1")


def test_surface():
    for cls in (OpenAIChat, CohereChat, GeminiChat):
        assert cls.with_cache.__text_signature__ == "($self, cache)"
        assert cls.with_semantic_cache.__text_signature__ == "($self, cache)"
    assert OpenAIChat.with_cache.__doc__ == "Wrap this provider with a Cache. Subsequent invocations hit the cache."
    assert OpenAIChat.with_semantic_cache.__doc__ == (
        "Wrap with a SemanticCache — looks up responses by embedding cosine.\n"
        "Use a conservative threshold (≥ 0.95) in production.")


def test_with_cache_answers_a_repeated_request_once_and_shares_the_store(fake):
    fake.script(completion("Paris"), completion("Lyon"))
    store = cache.MemoryCache()
    model = _openai(fake)
    assert model.with_cache(cache=store) is None
    first, second = model.invoke(USER_HI), model.invoke(USER_HI)
    assert first["text"] == second["text"] == "Paris"
    assert len(fake.requests()) == 1

    # Another model of the same name answers from the same store; another name does not.
    twin = _openai(fake)
    twin.with_cache(store)
    assert twin.invoke(USER_HI)["text"] == "Paris" and len(fake.requests()) == 1
    other = _openai(fake, model="gpt-other")
    other.with_cache(store)
    assert other.invoke(USER_HI)["text"] == "Lyon" and len(fake.requests()) == 2

    # Clearing the Python object empties what the models read.
    store.clear()
    fake.script(completion("Nice"))
    assert model.invoke(USER_HI)["text"] == "Nice" and len(fake.requests()) == 3


def test_with_cache_over_sqlite_and_streams_pass_through(fake, tmp_path):
    store = cache.SqliteCache(str(tmp_path / "c.db"))
    model = _openai(fake)
    model.with_cache(store)
    fake.script(completion("Once"))
    assert model.invoke(USER_HI)["text"] == model.invoke(USER_HI)["text"] == "Once"
    assert len(fake.requests()) == 1
    fake.script(sse(chunk({"content": "Str"}), chunk({"content": "eam"}, finish_reason="stop")))
    items = list(model.stream(USER_HI))
    assert "".join(item["text"] for item in items if item["type"] == "delta") == "Stream"
    assert len(fake.requests()) == 2  # the stream went to the provider despite the cached answer


def test_with_cache_refuses_other_objects_and_leaves_the_model_unchanged(fake, redis_server):  # noqa: F811
    port = redis_server[0]
    model = _openai(fake)
    semantic = cache.SemanticCache(FunctionEmbeddings(lambda texts: [[1.0, 0.0]] * len(texts), 2))
    for wrong in (cache.RedisCache.connect(f"redis://127.0.0.1:{port}/0"), semantic,
                  cache.MemoryEmbeddingCache(), "cache", None):
        with pytest.raises(ValueError) as caught:
            model.with_cache(wrong)
        assert type(caught.value) is ValueError and str(caught.value) == "expected MemoryCache or SqliteCache"
    fake.script(completion("a"), completion("b"))
    assert [model.invoke(USER_HI)["text"] for _ in range(2)] == ["a", "b"]  # still uncached

    with pytest.raises(TypeError, match="cache"):
        model.with_semantic_cache(cache.MemoryCache())
    with pytest.raises(TypeError):
        model.with_cache()


def test_with_cache_while_invoking_is_already_borrowed(fake):
    fake.script({**completion("slow"), "head_delay_ms": 800})
    model = _openai(fake)
    started = threading.Event()
    results = []

    def call():
        started.set()
        results.append(model.invoke(USER_HI)["text"])

    worker = threading.Thread(target=call)
    worker.start()
    started.wait()
    for _ in range(200):
        if fake.requests():
            break
        threading.Event().wait(0.01)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.with_cache(cache.MemoryCache())
    worker.join()
    assert results == ["slow"]


def test_one_semantic_cache_serves_models_of_different_providers(fake):
    gemini_service = FakeServer("gemini_server.py")
    try:
        def embed(texts):
            return [[1.0, 0.0] if "capital" in text else [0.0, 1.0] for text in texts]

        store = cache.SemanticCache(FunctionEmbeddings(embed, 2), threshold=0.95)
        openai = _openai(fake)
        openai.with_semantic_cache(store)
        fake.script(completion("Paris"))
        assert openai.invoke([{"role": "user", "content": "capital of France?"}])["text"] == "Paris"
        assert len(store) == 1

        gemini = GeminiChat("g-key", "gemini-x", base_url=gemini_service.url + "/")
        gemini.with_semantic_cache(cache=store)
        answer = gemini.invoke([{"role": "user", "content": "the capital of France, please"}])
        assert answer["text"] == "Paris" and gemini_service.requests() == []
        assert gemini.invoke([{"role": "user", "content": "something else"}])["text"] == "Hello from the fake"
        assert len(gemini_service.requests()) == 1
    finally:
        gemini_service.close()


def test_layers_nest_in_call_order(fake):
    # Cache outside retry: a cached answer is served without retrying a failing provider.
    store = cache.MemoryCache()
    outer_cache = _openai(fake)
    outer_cache.with_retry(max_times=2, min_delay_ms=1, jitter=False)
    outer_cache.with_cache(store)
    fake.script(completion("kept"))
    assert outer_cache.invoke(USER_HI)["text"] == "kept"
    fake.script(*[{"status": 500, "json": {"error": {"message": "down"}}}] * 3)
    assert outer_cache.invoke(USER_HI)["text"] == "kept"
    assert len(fake.requests()) == 1

    # Retry outside cache: a miss that fails is retried through the cache, and the success is kept.
    fake.reset()
    store = cache.MemoryCache()
    inner_cache = _openai(fake)
    inner_cache.with_cache(store)
    inner_cache.with_retry(max_times=2, min_delay_ms=1, jitter=False)
    fake.script({"status": 500, "json": {"error": {"message": "down"}}}, completion("second try"))
    assert inner_cache.invoke(USER_HI)["text"] == "second try"
    assert inner_cache.invoke(USER_HI)["text"] == "second try"
    assert len(fake.requests()) == 2


def test_cache_keys_tell_services_endpoints_and_settings_apart(fake):
    """Models of one name at other services, other base URLs or with other
    constructor settings never answer from each other's entries."""
    from tarnwick.providers import AnthropicChat

    other = FakeServer("openai_server.py")
    anthropic = FakeServer("anthropic_server.py")
    try:
        store = cache.MemoryCache()
        here = _openai(fake, model="m")
        there = OpenAIChat(api_key="k", model="m", base_url=other.url + "/v1")
        for model in (here, there):
            model.with_cache(store)
        fake.script(completion("from A"))
        other.script(completion("from B"))
        assert here.invoke(USER_HI)["text"] == "from A"
        assert there.invoke(USER_HI)["text"] == "from B"
        assert len(other.requests()) == 1

        anthropic.script({"json": {"id": "msg_1", "type": "message", "role": "assistant", "model": "m",
                                   "content": [{"type": "text", "text": "from C"}], "stop_reason": "end_turn",
                                   "usage": {"input_tokens": 1, "output_tokens": 1}}})
        claude = AnthropicChat("k", "m", base_url=anthropic.url, max_tokens=5)
        claude.with_cache(store)
        assert claude.invoke(USER_HI)["text"] == "from C"
        # The same service and model with another constructor setting asks again.
        anthropic.script({"json": {"id": "msg_2", "type": "message", "role": "assistant", "model": "m",
                                   "content": [{"type": "text", "text": "from D"}], "stop_reason": "end_turn",
                                   "usage": {"input_tokens": 1, "output_tokens": 1}}})
        longer = AnthropicChat("k", "m", base_url=anthropic.url, max_tokens=50)
        longer.with_cache(store)
        assert longer.invoke(USER_HI)["text"] == "from D"
        assert len(anthropic.requests()) == 2
        # While a twin of the first answers from the store.
        twin = AnthropicChat("other-key", "m", base_url=anthropic.url, max_tokens=5)
        twin.with_cache(store)
        assert twin.invoke(USER_HI)["text"] == "from C" and len(anthropic.requests()) == 2
    finally:
        other.close()
        anthropic.close()


def test_embedding_cache_keys_tell_endpoints_and_settings_apart():
    from tarnwick.embeddings import OpenAIEmbeddings

    first, second = FakeServer("embed_rerank_server.py"), FakeServer("embed_rerank_server.py")
    try:
        store = cache.MemoryEmbeddingCache()
        here = cache.CachedEmbeddings(OpenAIEmbeddings("k", "m", 3, first.url + "/v1"), store)
        there = cache.CachedEmbeddings(OpenAIEmbeddings("k", "m", 3, second.url + "/v1"), store)
        assert here.embed_query("abc") == there.embed_query("abc")
        assert len(first.requests()) == len(second.requests()) == 1
        # Same endpoint, same name, another key: one entry serves both.
        twin = cache.CachedEmbeddings(OpenAIEmbeddings("other", "m", 3, first.url + "/v1"), store)
        twin.embed_query("abc")
        assert len(first.requests()) == 1
    finally:
        first.close()
        second.close()
