"""tarnwick.cache from Python: the response caches, the Redis cache against a
real redis-server, the semantic store, and the embedding caches with a Python
function as the embedder."""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import tarnwick
import tarnwick.cache as cache
from tarnwick.embeddings import FunctionEmbeddings, RetryingEmbeddings


def test_submodule_lists_its_classes_in_order():
    assert sys.modules["tarnwick.cache"] is tarnwick.cache
    assert cache.__all__ == ["MemoryCache", "SqliteCache", "RedisCache", "SemanticCache",
                             "MemoryEmbeddingCache", "SqliteEmbeddingCache", "CachedEmbeddings"]
    assert all(getattr(cache, name).__module__ == "tarnwick.cache" for name in cache.__all__)
    assert cache.MemoryCache.__text_signature__ == "(max_capacity=10000)"
    assert cache.SemanticCache.__text_signature__ == "(embeddings, threshold=0.95, max_entries=10000)"
    doc_lines = cache.SemanticCache.__doc__.split("\n")
    assert doc_lines[0] == "Semantic cache \u2014 looks up cached responses by embedding cosine similarity."
    assert doc_lines[1].startswith("Use a conservative `threshold` (\u2265 0.95) in production.")


def test_response_caches_construct_clear_and_refuse_bad_arguments(tmp_path):
    assert repr(cache.MemoryCache(5)) == "MemoryCache(...)"
    assert cache.MemoryCache().clear() is None
    with pytest.raises(OverflowError):
        cache.MemoryCache(-1)
    with pytest.raises(TypeError, match="max_capacity"):
        cache.MemoryCache("10")

    on_file = cache.SqliteCache(str(tmp_path / "c.db"))
    assert repr(on_file) == "SqliteCache(...)" == repr(cache.SqliteCache.in_memory())
    assert on_file.clear() is None
    with pytest.raises(TypeError, match="path"):
        cache.SqliteCache(tmp_path / "c.db")
    with pytest.raises(RuntimeError, match="^other: "):
        cache.SqliteCache(str(tmp_path / "missing" / "c.db"))


def test_embedding_caches_bounds_and_texts(tmp_path):
    assert repr(cache.MemoryEmbeddingCache()) == "MemoryEmbeddingCache()"
    cache.MemoryEmbeddingCache(ttl_s=None)
    cache.MemoryEmbeddingCache(10, 31_536_000_000)
    with pytest.raises(ValueError, match="^time_to_live is longer than 1000 years$"):
        cache.MemoryEmbeddingCache(10, 31_536_000_001)
    with pytest.raises(TypeError, match="max_capacity"):
        cache.MemoryEmbeddingCache(None)
    with pytest.raises(OverflowError):
        cache.MemoryEmbeddingCache(-1)
    with pytest.raises(TypeError, match="ttl_s"):
        cache.MemoryEmbeddingCache(ttl_s="1")

    assert repr(cache.SqliteEmbeddingCache.in_memory()) == "SqliteEmbeddingCache()"
    assert cache.SqliteEmbeddingCache(str(tmp_path / "e.db")).clear() is None
    with pytest.raises(RuntimeError, match="^other: nul byte found"):
        cache.SqliteEmbeddingCache("a\0b")
    with pytest.raises(TypeError):
        cache.SqliteEmbeddingCache(tmp_path / "e.db")


class Recorder:
    """A Python embedder: vectors from the texts' lengths; records each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        return [[float(len(text)), 1.0] for text in texts]


def test_cached_embeddings_send_only_misses_and_share_the_cache(tmp_path):
    recorder = Recorder()
    store = cache.SqliteEmbeddingCache(str(tmp_path / "e.db"))
    cached = cache.CachedEmbeddings(FunctionEmbeddings(recorder, 2, name="fn"), store)
    assert (cached.name, cached.dimensions) == ("fn", 2)
    assert repr(cached) == "CachedEmbeddings(model='fn', dimensions=2)"
    assert cached.embed_documents([]) == [] and recorder.calls == []

    assert cached.embed_documents(["a", "bb", "a"]) == [[1.0, 1.0], [2.0, 1.0], [1.0, 1.0]]
    assert cached.embed_documents(["ccc", "a", "ccc"]) == [[3.0, 1.0], [1.0, 1.0], [3.0, 1.0]]
    assert recorder.calls == [["a", "bb", "a"], ["ccc", "ccc"]]
    # A query is kept apart from a document of the same text: services embed
    # the two differently.
    assert cached.embed_query("bb") == [2.0, 1.0]
    assert cached.embed_query("bb") == [2.0, 1.0]
    assert recorder.calls == [["a", "bb", "a"], ["ccc", "ccc"], ["bb"]]

    # Another file handle, another wrapper, the same name and width: the same
    # entries. Another width: entries of its own.
    other = Recorder()
    reopened = cache.CachedEmbeddings(embeddings=FunctionEmbeddings(other, 2, name="fn"),
                                      cache=cache.SqliteEmbeddingCache(str(tmp_path / "e.db")))
    assert reopened.embed_documents(["ccc"]) == [[3.0, 1.0]] and other.calls == []
    wider = Recorder()
    assert cache.CachedEmbeddings(FunctionEmbeddings(wider, 8, name="fn"), store).embed_documents(["ccc"]) == [[3.0, 1.0]]
    assert wider.calls == [["ccc"]]
    store.clear()
    reopened.embed_documents(["ccc"])
    assert other.calls == [["ccc"]]

    with pytest.raises(TypeError):
        cached.embed_documents("abc")


def test_cached_embeddings_read_the_callers_texts_in_place():
    # The texts are read where the caller's str objects hold them: the list
    # may change during the call (here the embedder empties it) and the
    # call still embeds and keys the texts it was given.
    texts = ["a", "bb", "a" * 100_000]
    recorder = Recorder()

    def emptying(batch):
        texts.clear()
        return recorder(batch)

    cached = cache.CachedEmbeddings(FunctionEmbeddings(emptying, 2), cache.MemoryEmbeddingCache())
    assert cached.embed_documents(texts) == [[1.0, 1.0], [2.0, 1.0], [100_000.0, 1.0]]
    assert texts == [] and [len(text) for text in recorder.calls[0]] == [1, 2, 100_000]
    assert cached.embed_documents(("bb", "a" * 100_000, "é")) == [[2.0, 1.0], [100_000.0, 1.0], [1.0, 1.0]]
    assert recorder.calls[1:] == [["é"]]
    for refused, message in [(["a", 1], "'int' object cannot be converted to 'PyString'"),
                             (5, "'int' object cannot be converted to 'Sequence'"),
                             (iter(["a"]), "'list_iterator' object cannot be converted to 'Sequence'")]:
        with pytest.raises(TypeError, match=f"^argument 'texts': {message}$"):
            cached.embed_documents(refused)


def test_cached_embeddings_errors():
    function = FunctionEmbeddings(Recorder(), 2)
    with pytest.raises(TypeError, match="^cache must be MemoryEmbeddingCache or SqliteEmbeddingCache$"):
        cache.CachedEmbeddings(function, cache.MemoryCache())
    with pytest.raises(TypeError, match="^cache must be"):
        cache.CachedEmbeddings(object(), object())
    with pytest.raises(TypeError, match="^embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, "
                                        "VoyageEmbeddings, GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings$"):
        cache.CachedEmbeddings(RetryingEmbeddings(function), cache.MemoryEmbeddingCache())

    short = cache.CachedEmbeddings(FunctionEmbeddings(lambda texts: [[1.0]] * (len(texts) - 1), 1),
                                   cache.MemoryEmbeddingCache())
    with pytest.raises(RuntimeError, match=r"^other: CachedEmbeddings: inner returned 2 embeddings for 3 texts$"):
        short.embed_documents(["a", "b", "c"])
    failing = cache.CachedEmbeddings(FunctionEmbeddings(lambda texts: 1 / 0, 1), cache.MemoryEmbeddingCache())
    with pytest.raises(RuntimeError, match="^other: embed_query: "):
        failing.embed_query("a")
    odd = cache.CachedEmbeddings(FunctionEmbeddings(Recorder(), 2, name="it's"), cache.MemoryEmbeddingCache())
    assert repr(odd) == "CachedEmbeddings(model='it's', dimensions=2)"


def test_semantic_cache_object():
    store = cache.SemanticCache(FunctionEmbeddings(Recorder(), 2), threshold=1.5, max_entries=3)
    assert repr(store) == "SemanticCache(entries=0)" and len(store) == 0
    assert store.clear() is None
    with pytest.raises(TypeError, match="embeddings"):
        cache.SemanticCache(RetryingEmbeddings(FunctionEmbeddings(Recorder(), 2)))
    with pytest.raises(TypeError, match="embeddings"):
        cache.SemanticCache(object(), threshold="x")  # the embedder is checked first
    with pytest.raises(TypeError, match="threshold"):
        cache.SemanticCache(FunctionEmbeddings(Recorder(), 2), threshold="x")
    with pytest.raises(OverflowError):
        cache.SemanticCache(FunctionEmbeddings(Recorder(), 2), max_entries=-1)


# ---- Redis -----------------------------------------------------------------------

@pytest.fixture
def redis_server():
    if shutil.which("redis-server") is None:
        pytest.fail("redis-server is not installed (scripts/install-deps)")
    directory = tempfile.mkdtemp(prefix="tarnwick-redis-")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    sock = os.path.join(directory, "redis.sock")
    process = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--unixsocket", sock,
                                "--save", "", "--appendonly", "no", "--dir", directory, "--loglevel", "warning"],
                               stdout=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            if os.path.exists(sock):
                break
        except OSError:
            time.sleep(0.01)

    def raw(*arguments):
        return subprocess.run(["redis-cli", "-p", str(port), *map(str, arguments)], check=True,
                              capture_output=True, text=True).stdout.strip()

    yield port, sock, raw
    process.kill()
    process.wait()
    shutil.rmtree(directory, ignore_errors=True)


def test_redis_cache_reads_writes_and_clears_only_its_prefix(redis_server):
    port, sock, raw = redis_server
    redis = cache.RedisCache.connect(f"redis://127.0.0.1:{port}/0")
    assert repr(redis) == "RedisCache(...)"
    assert redis.get("missing") is None
    redis.put("k", "Paris", "gpt")
    got = redis.get("k")
    assert got == {"text": "Paris", "model": "gpt"} and list(got) == ["text", "model"]
    assert raw("TTL", "tarnwick:cache:k") == "-1"

    hourly = redis.with_ttl_seconds(3600)
    assert repr(hourly) == "RedisCache(...)" and redis.with_ttl_seconds(0) is not None
    hourly.put("h", "x")
    assert 3000 < int(raw("TTL", "tarnwick:cache:h")) <= 3600
    hourly.invalidate("k")  # the two objects share one cache
    assert redis.get("k") is None
    assert redis.invalidate("k") is None
    with pytest.raises(OverflowError):
        redis.with_ttl_seconds(-1)
    with pytest.raises(TypeError, match="ttl_seconds"):
        redis.with_ttl_seconds("1")

    raw("SET", "tarnwick:cache:bad", "abc")
    with pytest.raises(RuntimeError, match="^other: redis cache: "):
        redis.get("bad")
    assert raw("EXISTS", "tarnwick:cache:bad") == "1"
    raw("SET", "tarnwick:cache", "keep")
    raw("SET", "other:app", "keep")
    assert redis.clear() is None
    assert sorted(raw("KEYS", "*").split()) == ["other:app", "tarnwick:cache"]

    by_socket = cache.RedisCache.connect(f"unix://{sock}?db=3")
    by_socket.put("s", "by socket")
    assert cache.RedisCache.connect(f"redis://127.0.0.1:{port}/3").get("s") == {"text": "by socket", "model": ""}


def test_redis_connect_failures():
    with pytest.raises(RuntimeError, match="^other: redis cache: Redis URL did not parse- InvalidClientConfig$"):
        cache.RedisCache.connect("http://localhost")
    with pytest.raises(RuntimeError, match="TLS connections are not available"):
        cache.RedisCache.connect("rediss://localhost")
    with pytest.raises(RuntimeError, match="^other: redis cache: Invalid database number"):
        cache.RedisCache.connect("redis://localhost/x")
    with pytest.raises(TypeError, match="No constructor defined for RedisCache"):
        cache.RedisCache()
    with pytest.raises(TypeError, match="url"):
        cache.RedisCache.connect(b"redis://localhost")
