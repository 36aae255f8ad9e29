"""Reference cycles through objects that keep Python callables natively: the
embedders over a callable, the decorators and caches around them. A cycle
is reclaimed by the collector; an object that is still reachable from
outside a cycle, directly or through a native holder, keeps working."""
import gc
import time
import random
import weakref

import pytest

from tarnwick import cache as cache_module
from tarnwick import embeddings as emb
from tarnwick import store as store_module


class Holder:
    """The Python object a callable refers back to."""


def vectors(texts):
    return [[1.0, 2.0] for _ in texts]


def function_embeddings(holder):
    return emb.FunctionEmbeddings(lambda texts, holder=holder: vectors(texts), 2)


# Each builds, around a FunctionEmbeddings whose callable refers to the
# holder, the object that the holder keeps.
CYCLES = {
    "FunctionEmbeddings": function_embeddings,
    "TimeoutEmbeddings": lambda h: emb.TimeoutEmbeddings(function_embeddings(h), 10_000),
    "RetryingEmbeddings": lambda h: emb.RetryingEmbeddings(function_embeddings(h)),
    "RateLimitedEmbeddings": lambda h: emb.RateLimitedEmbeddings(function_embeddings(h), 0),
    "FallbackEmbeddings": lambda h: emb.FallbackEmbeddings([function_embeddings(h), function_embeddings(h)]),
    "RaceEmbeddings": lambda h: emb.RaceEmbeddings([function_embeddings(h)]),
    "nested decorators": lambda h: emb.RetryingEmbeddings(emb.TimeoutEmbeddings(function_embeddings(h), 10_000)),
    "CachedEmbeddings": lambda h: cache_module.CachedEmbeddings(function_embeddings(h),
                                                                cache_module.MemoryEmbeddingCache()),
    "SemanticCache": lambda h: cache_module.SemanticCache(function_embeddings(h)),
    "SemanticStore": lambda h: store_module.SemanticStore(store_module.InMemoryStore(), function_embeddings(h)),
}


# An awaitable twin that was never awaited keeps its receiver and arguments:
# a cycle through it is reclaimed as well.
AWAITED_CYCLES = {
    "RetryingEmbeddings.aembed_query": lambda h: emb.RetryingEmbeddings(function_embeddings(h)).aembed_query("q"),
    "FallbackEmbeddings.aembed_documents": lambda h: emb.FallbackEmbeddings(
        [function_embeddings(h)]).aembed_documents(["a", "b"]),
}
CYCLES.update(AWAITED_CYCLES)


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES.keys())
def test_a_cycle_through_a_kept_callable_is_collected(build):
    holder = Holder()
    holder.kept = build(holder)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_a_callable_shared_with_a_live_holder_stays_usable():
    holder = Holder()
    inner = function_embeddings(holder)
    outer = emb.TimeoutEmbeddings(inner, 10_000)
    holder.inner = inner
    del holder, inner
    gc.collect()
    # The cycle holder -> inner -> callable -> holder is reachable through
    # outer's native decorator: nothing of it may go.
    assert outer.embed_query("x") == [1.0, 2.0]
    assert outer.embed_documents(["a", "b"]) == [[1.0, 2.0]] * 2


def test_random_graphs_of_decorators_keep_every_reachable_object_working():
    rng = random.Random(7)
    kept = []
    for round_ in range(600):
        holder = Holder()
        made = [function_embeddings(holder)]
        inner = None
        for _ in range(rng.randint(0, 3)):
            inner = rng.choice(made)
            made.append(rng.choice([
                lambda: emb.TimeoutEmbeddings(inner, 10_000),
                lambda: emb.RetryingEmbeddings(inner),
                lambda: emb.FallbackEmbeddings([inner, rng.choice(made)]),
                lambda: emb.RaceEmbeddings([inner]),
            ])())
        holder.made = list(made)
        kept.extend(obj for obj in made if rng.random() < 0.2)
        sides = [cache_module.SemanticCache(made[0])] if rng.random() < 0.3 else []
        holder.sides = sides
        kept.extend(side for side in sides if rng.random() < 0.5)
        del holder, made, sides, inner
        if round_ % 50 == 0:
            gc.collect()
    gc.collect()
    for obj in kept:
        if isinstance(obj, cache_module.SemanticCache):
            assert len(obj) == 0
        else:
            assert obj.embed_query("x") == [1.0, 2.0]


# ---- chat models whose request hook refers back -----------------------------

from tarnwick import evaluators  # noqa: E402
from tarnwick import middleware as middleware_module  # noqa: E402
from tarnwick import providers  # noqa: E402

from chat_fakes import completion, fake, service  # noqa: E402,F401

UNREACHABLE = "http://127.0.0.1:9/v1"


def hooked(holder, url=UNREACHABLE, seen=None):
    def on_request(model, body, holder=holder):
        if seen is not None:
            seen.append(model)
    return providers.OpenAIChat("k", "gpt", base_url=url, on_request=on_request)


def semantic_cached(holder):
    model = hooked(holder)
    model.with_semantic_cache(cache_module.SemanticCache(function_embeddings(holder)))
    return model


def retried_twice(holder):
    model = hooked(holder)
    model.with_retry()
    model.with_rate_limit(60)
    return model


CHAT_CYCLES = {
    "OpenAIChat": hooked,
    "GeminiChat": lambda h: providers.GeminiChat("k", "m", on_request=lambda m, b, h=h: None),
    "GeminiChat.vertex": lambda h: providers.GeminiChat.vertex("p", "l", "t", "m", on_request=lambda m, b, h=h: None),
    "CohereChat": lambda h: providers.CohereChat("k", "m", on_request=lambda m, b, h=h: None),
    "BedrockChat": lambda h: providers.BedrockChat("a", "s", "us-east-1", "m", on_request=lambda m, b, h=h: None),
    "AnthropicChat": lambda h: providers.AnthropicChat("k", "m", on_request=lambda m, b, h=h: None),
    "OpenAIResponses": lambda h: providers.OpenAIResponses("k", "m", on_request=lambda m, b, h=h: None),
    "BedrockConverseChat": lambda h: providers.BedrockConverseChat("a", "s", "us-east-1", "m",
                                                                   on_request=lambda m, b, h=h: None),
    "with_ layers": retried_twice,
    "with_semantic_cache": semantic_cached,
    "TimeoutChat": lambda h: providers.TimeoutChat(hooked(h), 1000),
    "RaceChat": lambda h: providers.RaceChat([hooked(h), hooked(h)]),
    "FallbackChat": lambda h: providers.FallbackChat([hooked(h)]),
    "MiddlewareChat": lambda h: middleware_module.MiddlewareChat(hooked(h), middleware_module.MiddlewareChain()),
    "LlmJudge": lambda h: evaluators.LlmJudge(hooked(h)),
}


@pytest.mark.parametrize("build", CHAT_CYCLES.values(), ids=CHAT_CYCLES.keys())
def test_a_cycle_through_a_request_hook_is_collected(build):
    holder = Holder()
    holder.kept = build(holder)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_a_hooked_model_reachable_through_a_wrapper_keeps_its_hook(fake):
    seen = []
    holder = Holder()
    model = hooked(holder, fake.url + "/v1", seen)
    holder.model = model
    wrappers = [providers.TimeoutChat(model, 10_000), providers.RaceChat([model]),
                # MiddlewareChat has no invoke of its own: reached through another wrapper
                providers.TimeoutChat(middleware_module.MiddlewareChat(model, middleware_module.MiddlewareChain()),
                                      10_000)]
    del holder, model
    gc.collect()
    fake.script(*[completion("Hi")] * len(wrappers))
    for wrapper in wrappers:
        assert wrapper.invoke([{"role": "user", "content": "x"}])["text"] == "Hi"
    assert seen == ["gpt"] * len(wrappers)


# ---- objects kept beside the wrappers built over them ---------------------------


def test_an_embedder_kept_beside_the_wrappers_over_it_is_collected_with_them():
    holder = Holder()
    holder.embedder = function_embeddings(holder)
    holder.timeout = emb.TimeoutEmbeddings(holder.embedder, 10_000)
    holder.cached = cache_module.CachedEmbeddings(holder.embedder, cache_module.MemoryEmbeddingCache())
    holder.semantic = cache_module.SemanticCache(holder.embedder)
    holder.fallback = emb.FallbackEmbeddings([holder.embedder, holder.timeout, holder.embedder])
    holder.model = hooked(holder)
    holder.model.with_semantic_cache(holder.semantic)
    holder.race = providers.RaceChat([holder.model, holder.model])
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_a_wrapper_outliving_its_sources_keeps_them_working(fake):
    seen = []
    holder = Holder()
    holder.model = hooked(holder, fake.url + "/v1", seen)
    holder.embedder = function_embeddings(holder)
    timeout_chat = providers.TimeoutChat(holder.model, 10_000)
    retrying = emb.RetryingEmbeddings(holder.embedder)
    del holder
    for _ in range(3):
        gc.collect()
    fake.script(completion("Hi"))
    assert timeout_chat.invoke([{"role": "user", "content": "x"}])["text"] == "Hi"
    assert seen == ["gpt"]
    assert retrying.embed_query("x") == [1.0, 2.0]


def test_a_model_that_a_running_stream_holds_is_collected_once_the_stream_ends(fake):
    from chat_fakes import chunk, sse
    holder = Holder()
    holder.model = hooked(holder, fake.url + "/v1")
    fake.script(sse(chunk({"content": "a"}), chunk({"content": "b"}, finish_reason="stop"), delay_ms=50))
    stream = holder.model.stream([{"role": "user", "content": "x"}])
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    # The stream's producer holds the model: nothing of it is garbage yet.
    assert [event["type"] for event in stream] == ["delta", "delta", "done"]
    for _ in range(100):
        gc.collect()
        if alive() is None:
            break
        time.sleep(0.02)  # the producer lets go of the model just after the end
    assert alive() is None


def test_random_graphs_of_chat_wrappers_keep_every_reachable_object_working():
    rng = random.Random(11)
    kept = []
    for round_ in range(400):
        holder = Holder()
        made = [hooked(holder)]
        inner = None
        for _ in range(rng.randint(0, 3)):
            inner = rng.choice(made)
            made.append(rng.choice([
                lambda: providers.TimeoutChat(inner, 1000),
                lambda: providers.RaceChat([inner, rng.choice(made)]),
                lambda: providers.FallbackChat([inner]),
                lambda: middleware_module.MiddlewareChat(inner, middleware_module.MiddlewareChain()),
            ])())
        if rng.random() < 0.3:
            made[0].with_semantic_cache(cache_module.SemanticCache(function_embeddings(holder)))
        holder.made = list(made)
        kept.extend(obj for obj in made if rng.random() < 0.2)
        del holder, made, inner
        if round_ % 50 == 0:
            gc.collect()
    gc.collect()
    for obj in kept:
        # An unreachable service: every model still gets as far as sending.
        if isinstance(obj, middleware_module.MiddlewareChat):
            obj = providers.TimeoutChat(obj, 1000)
        with pytest.raises(RuntimeError, match="send|connect|timed out"):
            obj.invoke([{"role": "user", "content": "x"}])
