"""tarnwick.store.SemanticStore: texts stored with their embeddings in an
InMemoryStore's table, recalled by cosine similarity. The oracle of the
scores is numpy's float32 arithmetic, summed in index order."""
import gc
import threading
import time

import numpy as np
import pytest

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.store import InMemoryStore, SemanticStore

EMBEDDINGS_ERROR = ("expected a tarnwick embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                    "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / FallbackEmbeddings / "
                    "RetryingEmbeddings / RateLimitedEmbeddings)")
STORE_SHAPE = "store must be a tarnwick InMemoryStore (more backends to come)"


class Scripted:
    """An embedder answering each text with a scripted vector, counting calls."""

    def __init__(self, vectors=None, default=(1.0, 0.0)):
        self.vectors = dict(vectors or {})
        self.default = list(default)
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        return [self.vectors.get(text, self.default) for text in texts]


@pytest.fixture
def scripted():
    return Scripted()


@pytest.fixture
def table():
    return InMemoryStore()


@pytest.fixture
def semantic(table, scripted):
    return SemanticStore(table, FunctionEmbeddings(scripted, 2))


def test_surface(semantic):
    assert SemanticStore.__text_signature__ == "(store, embedder)"
    assert SemanticStore.__doc__.startswith("Long-term memory store with semantic-search recall.\n")
    assert "```python\nfrom tarnwick.store import InMemoryStore, SemanticStore\n" in SemanticStore.__doc__
    assert [name for name in vars(SemanticStore) if not name.startswith("__")] == ["put", "get", "delete", "search"]
    assert SemanticStore.put.__text_signature__ == "($self, namespace, key, text, value=None, ttl_ms=None)"
    assert SemanticStore.search.__text_signature__ == "($self, namespace, query, k=5)"
    assert SemanticStore.delete.__doc__ == "Delete `(namespace, key)`. True if it existed."
    assert repr(semantic) == "SemanticStore()"


@pytest.mark.parametrize("store, embedder, error, text", [
    ({}, FunctionEmbeddings(Scripted(), 2), RuntimeError, STORE_SHAPE),
    (None, "not an embedder", RuntimeError, STORE_SHAPE),
    (InMemoryStore(), "not an embedder", TypeError, EMBEDDINGS_ERROR),
])
def test_constructor_errors(store, embedder, error, text):
    with pytest.raises(error) as raised:
        SemanticStore(store, embedder)
    assert str(raised.value) == text


def test_keywords_and_sharing_with_the_table(table, scripted):
    semantic = SemanticStore(embedder=FunctionEmbeddings(scripted, 2), store=table)
    scripted.vectors["Alice prefers Rust."] = [0.5, 0.25]
    semantic.put(("users", "alice"), "fact:1", "Alice prefers Rust.", {"id": 1})
    assert len(table) == 1
    assert table.get(("users", "alice"), "fact:1")["value"] == {
        "_emb": [0.5, 0.25], "_text": "Alice prefers Rust.", "value": {"id": 1}}
    assert semantic.get(("users", "alice"), "fact:1") == {"text": "Alice prefers Rust.", "value": {"id": 1}}
    assert list(semantic.get(("users", "alice"), "fact:1")) == ["text", "value"]
    table.delete(("users", "alice"), "fact:1")
    assert semantic.get(("users", "alice"), "fact:1") is None
    # The table outlives the InMemoryStore object.
    semantic.put("n", "k", "kept")
    del table
    gc.collect()
    assert semantic.get("n", "k") == {"text": "kept", "value": None}


def test_two_semantic_stores_over_one_table(table):
    first = SemanticStore(table, FunctionEmbeddings(Scripted(default=(1.0, 0.0)), 2))
    second = SemanticStore(table, FunctionEmbeddings(Scripted(default=(0.0, 1.0)), 2))
    first.put("n", "a", "from first")
    second.put("n", "b", "from second")
    assert second.get("n", "a")["text"] == "from first"
    assert [hit["key"] for hit in first.search("n", "q")] == ["a", "b"]
    assert [hit["key"] for hit in second.search("n", "q")] == ["b", "a"]
    assert first.delete("n", "b") is True and second.delete("n", "b") is False


def test_get_delete_and_values(semantic, table):
    assert semantic.get("n", "absent") is None
    assert semantic.delete("n", "absent") is False
    semantic.put("n", "k", "text", None)
    assert semantic.get("n", "k") == {"text": "text", "value": None}
    semantic.put("n", "t", "text", (1, {"b": 1, "a": 2}))
    value = semantic.get("n", "t")["value"]
    assert value == [1, {"a": 2, "b": 1}] and list(value[1]) == ["a", "b"]
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        semantic.put("n", "s", "text", {1})
    assert semantic.get("n", "s") is None
    assert semantic.delete("n", "k") is True and semantic.delete("n", "k") is False


def test_items_not_in_semantic_shape(semantic, table):
    table.put(("users", "al\"ice"), "plain", {"a": 1})
    table.put(("users", "al\"ice"), "no text", {"_emb": [1.0, 0.0], "value": 7})
    with pytest.raises(RuntimeError) as raised:
        semantic.get(("users", "al\"ice"), "plain")
    assert str(raised.value) == 'other: SemanticStore: item at ["users", "al\\"ice"]/plain not in semantic shape'
    with pytest.raises(RuntimeError, match="not in semantic shape"):
        semantic.get(("users", "al\"ice"), "no text")
    hits = semantic.search("users", "q")
    assert [(hit["key"], hit["text"], hit["value"]) for hit in hits] == [("no text", "", 7)]


def test_search_scores_like_float32(semantic, table, scripted):
    rng = np.random.default_rng(3)
    query = rng.standard_normal(6).astype(np.float32)
    scripted.vectors["query"] = query.tolist()
    expected = {}
    for index in range(40):
        length = 6 if index % 5 else int(rng.integers(0, 9))
        vector = rng.standard_normal(length).astype(np.float32)
        table.put(("docs", str(index % 3)), f"k{index}", {"_emb": vector.tolist(), "_text": f"t{index}", "value": index})
        n = min(length, 6)
        dot, qq, ee = np.float32(0), np.float32(0), np.float32(0)
        for i in range(n):
            dot = np.float32(dot + query[i] * vector[i])
            qq = np.float32(qq + query[i] * query[i])
            ee = np.float32(ee + vector[i] * vector[i])
        denominator = np.float32(np.sqrt(ee) * np.sqrt(qq))
        expected[f"k{index}"] = 0.0 if denominator == 0 else float(np.float32(dot / denominator))
    hits = semantic.search(("docs",), "query", k=100)
    assert len(hits) == 40
    assert {hit["key"]: hit["score"] for hit in hits} == expected
    assert [hit["score"] for hit in hits] == sorted(expected.values(), reverse=True)
    assert list(hits[0]) == ["namespace", "key", "text", "value", "score", "created_at_ms", "updated_at_ms"]
    assert hits[0]["namespace"][0] == "docs" and len(hits[0]["namespace"]) == 2
    assert len(semantic.search("docs", "query")) == 5
    assert len(semantic.search(("docs", "1"), "query", 100)) == 13


def test_scores_zero_vectors_ties_and_skipped_items(semantic, table, scripted):
    scripted.vectors["q"] = [0.8, 0.6]
    semantic.put("n", "one", "x")          # default (1, 0): 0.8
    scripted.vectors["zero"] = [0.0, 0.0]
    semantic.put("n", "zero", "zero")
    table.put("n", "empty", {"_emb": [], "_text": "empty"})
    table.put("n", "negative", {"_emb": [-1, 0], "_text": "neg"})
    table.put("n", "strings", {"_emb": ["1", 0], "_text": "skipped"})
    table.put("n", "nulls", {"_emb": [None, 1.0], "_text": "skipped"})
    hits = semantic.search("n", "q", k=10)
    assert hits[0]["key"] == "one" and hits[0]["score"] == 0.800000011920929
    assert {hit["key"] for hit in hits[1:3]} == {"zero", "empty"} and hits[1]["score"] == 0.0
    assert hits[3]["key"] == "negative" and len(hits) == 4
    time.sleep(0.005)
    semantic.put("n", "newer", "x")  # the same score as "one", updated later: first
    assert [hit["key"] for hit in semantic.search("n", "q", k=2)] == ["newer", "one"]


def test_k_zero_and_k_none(semantic, scripted):
    assert semantic.search("n", "q", k=0) == [] and scripted.calls == []
    assert semantic.search("empty", "q") == [] and scripted.calls == [["q"]]
    with pytest.raises(TypeError, match="^argument 'k': "):
        semantic.search("n", "q", k=None)
    with pytest.raises(OverflowError):
        semantic.search("n", "q", k=-1)
    assert semantic.search("n", "q", k=2**64 - 1) == []


def test_non_finite_embeddings_store_nothing(semantic, table, scripted):
    scripted.vectors["bad"] = [1.0, float("nan")]
    with pytest.raises(RuntimeError, match="^other: SemanticStore: embedder returned a non-finite component at index 1$"):
        semantic.put("n", "k", "bad")
    assert len(table) == 0


@pytest.mark.parametrize("query, index", [([float("nan"), 1.0], 0), ([1.0, float("-inf")], 1)])
def test_a_non_finite_query_is_refused_as_put_refuses_it(semantic, scripted, query, index):
    semantic.put("n", "k", "x")
    scripted.vectors["bad"] = query
    with pytest.raises(RuntimeError,
                       match=f"^other: SemanticStore: embedder returned a non-finite component at index {index}$"):
        semantic.search("n", "bad")


def test_zero_vectors_score_zero_whatever_the_query(semantic, scripted):
    scripted.vectors["zero"] = [0.0, 0.0]
    semantic.put("n", "zero", "zero")
    # Finite components whose single-precision sum of squares overflows.
    scripted.vectors["huge"] = [3e38, 3e38]
    for _ in range(6):  # past the searches that lay the items out
        hits = semantic.search("n", "huge")
        assert [(hit["key"], hit["score"]) for hit in hits] == [("zero", 0.0)]


def test_embedder_failure_passes_through(table):
    def failing(texts):
        raise ValueError("no vectors today")

    semantic = SemanticStore(table, FunctionEmbeddings(failing, 2))
    with pytest.raises(RuntimeError, match="no vectors today"):
        semantic.put("n", "k", "text")
    with pytest.raises(RuntimeError, match="no vectors today"):
        semantic.search("n", "q")
    assert len(table) == 0


def test_expiry(semantic, table):
    semantic.put("n", "gone", "text", ttl_ms=0)
    semantic.put("n", "kept", "text", ttl_ms=None)
    assert len(table) == 2
    assert [hit["key"] for hit in semantic.search("n", "q")] == ["kept"]
    assert len(table) == 1
    semantic.put("n", "gone", "text", ttl_ms=0)
    assert semantic.get("n", "gone") is None
    with pytest.raises(OverflowError):
        semantic.put("n", "k", "text", ttl_ms=-1)
    with pytest.raises(TypeError, match="^argument 'ttl_ms': "):
        semantic.put("n", "k", "text", ttl_ms="soon")


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.get(123, 456), TypeError, "^argument 'key': "),
    (lambda s: s.put(123, "k", 5), TypeError, "^argument 'text': "),
    (lambda s: s.put(123, "k", "t", {1}, "x"), TypeError, "^argument 'ttl_ms': "),
    (lambda s: s.put(123, "k", "t", {1}), RuntimeError, "^namespace must be a tuple/list of strings or a single string$"),
    (lambda s: s.put(("a", 1), "k", "t", {1}), TypeError, "^'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.search(None, 5), TypeError, "^argument 'query': "),
    (lambda s: s.search(None, "q", "x"), TypeError, "^argument 'k': "),
    (lambda s: s.search(None, "q"), RuntimeError, "^namespace must be"),
    (lambda s: s.delete(b"n", "k"), RuntimeError, "^namespace must be"),
])
def test_conversion_order(semantic, scripted, call, error, text):
    with pytest.raises(error, match=text):
        call(semantic)
    assert scripted.calls == []


def test_concurrent_puts_and_searches(table):
    semantic = SemanticStore(table, FunctionEmbeddings(lambda texts: [[1.0, 0.5] for _ in texts], 2))
    for index in range(500):
        semantic.put("stable", f"s{index}", "stable")
    stop = time.monotonic() + 1.0
    failures = []

    def writer(index):
        round_ = 0
        while time.monotonic() < stop:
            semantic.put("churn", f"w{index}-{round_ % 20}", "churn", round_, ttl_ms=round_ % 2 * 60_000)
            round_ += 1

    def reader():
        while time.monotonic() < stop:
            if len(semantic.search("stable", "q", k=1000)) != 500:
                failures.append("stable items missing")

    threads = [threading.Thread(target=writer, args=(index,)) for index in range(2)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_method_called_through_the_class_checks_its_receiver(table):
    with pytest.raises(TypeError, match="SemanticStore"):
        SemanticStore.get(table, "n", "k")
