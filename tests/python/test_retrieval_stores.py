"""tarnwick.retrieval: the in-memory and HNSW stores and the vector retriever,
through the built module."""

import importlib.util
import math
import pickle
import random
import struct
import threading

import pytest

from thread_ticks import longest_gap_while
from tarnwick.embeddings import FunctionEmbeddings, RetryingEmbeddings
from tarnwick.cache import CachedEmbeddings, MemoryEmbeddingCache
from tarnwick.retrieval import HnswVectorStore, MemoryVectorStore, VectorRetriever

STORES = [MemoryVectorStore, HnswVectorStore]
PREFIX = {MemoryVectorStore: "m", HnswVectorStore: "h"}


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def docs(*contents, **extra):
    return [{"content": content, **extra} for content in contents]


@pytest.mark.parametrize("store_class", STORES)
def test_generated_ids_count_every_document_and_never_reuse(store_class):
    store = store_class()
    prefix = PREFIX[store_class]
    assert store.add(docs("a", "b", "c"), [[1, 0], [0, 1], [1, 1]]) == [f"{prefix}0", f"{prefix}1", f"{prefix}2"]
    assert store.add(docs("d"), [[1, 0]]) == [f"{prefix}3"]
    assert store.add([{"content": "e", "id": "x"}, {"content": "f"}], [[1, 0], [0, 1]]) == ["x", f"{prefix}5"]
    store.delete([f"{prefix}0", f"{prefix}1"])
    # The count only grows: a new document never takes (and so never
    # replaces or twins) an id still stored.
    assert store.add(docs("g"), [[1, 0]]) == [f"{prefix}6"]
    # A given id counts too, and a number whose id is in use is skipped.
    store.add([{"content": "h", "id": f"{prefix}8"}], [[1, 0]])
    assert store.add(docs("i"), [[1, 0]]) == [f"{prefix}9"]
    assert len(store) == 7
    ids = {hit["id"] for hit in store.similarity_search([1, 0], k=100)}
    assert ids == {f"{prefix}2", f"{prefix}3", "x", f"{prefix}5", f"{prefix}6", f"{prefix}8", f"{prefix}9"}


@pytest.mark.parametrize("store_class", STORES)
def test_a_pickled_copy_gives_the_ids_the_original_would_give_next(store_class):
    prefix = PREFIX[store_class]
    store = store_class()
    store.add(docs(*"abcdefghij"), [[float(index), 1.0] for index in range(10)])
    store.add([{"content": "again", "id": f"{prefix}1"}], [[1.0, 1.0]])  # counted as well
    store.similarity_search([1.0, 0.0], 3)
    store.delete([f"{prefix}{number}" for number in range(6, 10)])
    store.similarity_search([1.0, 0.0], 3)  # the HNSW store rebuilds its graph: the deleted slots go
    copy = pickle.loads(pickle.dumps(store))
    # Not the ids of the deleted documents, nor numbers the copy counted
    # from what it holds.
    assert copy.add(docs("k", "l"), [[1.0, 2.0]] * 2) == [f"{prefix}11", f"{prefix}12"]
    assert store.add(docs("k", "l"), [[1.0, 2.0]] * 2) == [f"{prefix}11", f"{prefix}12"]


def test_memory_store_replaces_a_stored_id_and_hnsw_keeps_both():
    memory, hnsw = MemoryVectorStore(), HnswVectorStore()
    for store in (memory, hnsw):
        store.add([{"content": "old", "id": "x"}], [[1, 0]])
        assert store.add([{"content": "new", "id": "x"}, {"content": "empty id", "id": ""}], [[1, 0], [0, 1]]) == [
            "x", ""]
    assert len(memory) == 2 and len(hnsw) == 3
    assert [hit["content"] for hit in memory.similarity_search([1, 0], k=1)] == ["new"]
    assert sorted(hit["content"] for hit in hnsw.similarity_search([1, 0], k=2)) == ["new", "old"]
    hnsw.delete(["x"])
    assert len(hnsw) == 1 and hnsw.similarity_search([1, 0])[0]["id"] == ""


@pytest.mark.parametrize("store_class", STORES)
def test_cosine_scores_bit_for_bit(store_class):
    store = store_class()
    store.add([{"content": "x", "id": "x"}, {"content": "y", "id": "y"}, {"content": "z", "id": "z"}],
              [[1, 0], [0, 1], [0, 0]])
    hits = store.similarity_search([1, 1], k=3)
    assert [hit["id"] for hit in hits][:2] == ["x", "y"]
    assert hits[0]["score"] == hits[1]["score"] == pytest.approx(1 / math.sqrt(2), rel=1e-7)
    assert hits[2] == {"content": "z", "id": "z", "score": 0.0, "metadata": {}}
    # Past the common prefix: the in-memory store counts the query's extra
    # component in its norm, the HNSW store compares the prefixes alone.
    wide = store.similarity_search([1, 0, 5], k=1)
    expected = 1 / math.sqrt(26) if store_class is MemoryVectorStore else 1.0
    assert wide[0]["id"] == "x" and wide[0]["score"] == pytest.approx(expected, rel=1e-7)


def test_memory_store_scores_exactly_as_the_definition():
    store = MemoryVectorStore()
    store.add(docs("a", "b"), [[1, 0], [0, 1]])
    expected = f32(f32(1.0) / f32(f32(math.sqrt(f32(1.0))) * f32(math.sqrt(f32(2.0)))))
    assert [hit["score"] for hit in store.similarity_search([1, 1])] == [expected, expected]
    assert store.similarity_search([1, 0, 5], k=1)[0]["score"] == f32(1 / f32(math.sqrt(26)))


@pytest.mark.parametrize("store_class", STORES)
@pytest.mark.parametrize("k, query, expected", [
    (0, [1, 0], 0),
    (4, [0, 0], 3),   # a query of zeros scores everything 0 and still answers
    (2, [0, 0], 2),
])
def test_counts_and_zero_queries(store_class, k, query, expected):
    store = store_class()
    store.add(docs("a", "b", "c"), [[1, 0], [0, 1], [1, 1]])
    hits = store.similarity_search(query, k=k)
    assert len(hits) == expected
    if query == [0, 0]:
        assert {hit["score"] for hit in hits} <= {0.0}


@pytest.mark.parametrize("store_class", STORES)
def test_empty_lists_mismatch_and_empty_store(store_class):
    store = store_class()
    assert store.add([], []) == []
    assert not store and len(store) == 0
    assert store.similarity_search([1.0, 0.0]) == []
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=2 embs=3$"):
        store.add(docs("a", "b"), [[1], [2], [3]])
    assert len(store) == 0
    store.delete(["nothing"])
    store.add(docs("a"), [[1]])
    assert store
    store.delete([store.similarity_search([1])[0]["id"]])
    assert not store and store.similarity_search([1]) == []


@pytest.mark.parametrize("store_class", STORES)
def test_filters_match_the_str_text_of_python_values(store_class):
    store = store_class()
    store.add([
        {"content": "int", "metadata": {"year": 2020, "lang": "en"}},
        {"content": "text", "metadata": {"year": "2020", "lang": "de"}},
        {"content": "float", "metadata": {"year": 2020.0}},
        {"content": "bare"},
    ], [[1, 0], [0.9, 0.1], [0.8, 0.2], [0.7, 0.3]])
    found = lambda flt: sorted(hit["content"] for hit in store.similarity_search([1, 0], k=10, filter=flt))
    assert found({"year": 2020}) == ["int", "text"]
    assert found({"year": 2020.0}) == ["float"]
    assert found({"year": 2020, "lang": "de"}) == ["text"]
    assert found({}) == ["bare", "float", "int", "text"]
    assert found(None) == ["bare", "float", "int", "text"]
    assert found({"missing": "x"}) == []


@pytest.mark.parametrize("store_class", STORES)
@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.add(("a",), []), TypeError, "argument 'docs': 'tuple' object cannot be converted to 'PyList'"),
    (lambda s: s.add((), ()), TypeError, "argument 'docs': 'tuple' object cannot be converted to 'PyList'"),
    (lambda s: s.add([], ()), TypeError, "argument 'embeddings': 'tuple' object cannot be converted to 'PyList'"),
    (lambda s: s.add([{"content": "a"}], ["ab"]), TypeError, "Can't extract `str` to `Vec`"),
    (lambda s: s.add([{"content": 1}], [[1]]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (lambda s: s.similarity_search([1], k=-1), OverflowError, None),
    (lambda s: s.similarity_search([1], k=None), TypeError, "argument 'k': "),
    (lambda s: s.similarity_search([1], k=2.0), TypeError, "argument 'k': "),
    (lambda s: s.similarity_search("ab"), TypeError, "argument 'query_embedding': Can't extract `str` to `Vec`"),
    (lambda s: s.similarity_search([1], filter=[("a", "b")]), TypeError,
     "argument 'filter': 'list' object cannot be converted to 'PyDict'"),
    (lambda s: s.similarity_search([1], filter={1: "b"}), TypeError, "'int' object cannot be converted to 'PyString'"),
    (lambda s: s.delete("ab"), TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (lambda s: s.similarity_search([float("nan")]), RuntimeError, "invalid input: query vector holds NaN"),
])
def test_argument_errors(store_class, call, error, text):
    store = store_class()
    with pytest.raises(error) as raised:
        call(store)
    if text is not None:
        assert str(raised.value).startswith(text) and (text.endswith(": ") or str(raised.value) == text)


def test_tuple_vectors_are_accepted_and_constructors_refuse_arguments():
    store = MemoryVectorStore()
    assert store.add(docs("a"), [(1.0, 2.0)]) == ["m0"]
    with pytest.raises(TypeError, match=r"^MemoryVectorStore.__new__\(\) got an unexpected keyword argument 'dim'$"):
        MemoryVectorStore(dim=1536)
    with pytest.raises(TypeError, match=r"^MemoryVectorStore.__new__\(\) takes 0 positional arguments but 1 was given$"):
        MemoryVectorStore(1536)


@pytest.mark.parametrize("kwargs, error", [
    ({"ef_search": -1}, OverflowError),
    ({"ef_construction": 2.5}, TypeError),
    ({"ef_search": None}, TypeError),
])
def test_hnsw_constructor_arguments(kwargs, error):
    with pytest.raises(error) as raised:
        HnswVectorStore(**kwargs)
    if error is TypeError:
        assert str(raised.value).startswith(f"argument '{next(iter(kwargs))}': ")
    # Values below the floors are raised to them.
    store = HnswVectorStore(ef_search=0, ef_construction=5)
    store.add(docs("a", "b"), [[1, 0], [0, 1]])
    assert [hit["content"] for hit in store.similarity_search([1, 0], k=2)] == ["a", "b"]


def test_nan_scores_sort_last_and_ties_keep_insertion_order():
    store = MemoryVectorStore()
    store.add(docs("nan", "b", "c", "d"), [[float("nan"), 1], [1, 0], [1, 0], [2, 0]])
    hits = store.similarity_search([1, 0], k=4)
    assert [hit["content"] for hit in hits][:3] == ["b", "c", "d"]
    assert math.isnan(hits[3]["score"])


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_hnsw_refuses_vectors_that_are_not_finite_and_keeps_its_recall(bad):
    store = HnswVectorStore()
    store.add(docs("kept"), [[1.0, 0.0]])
    with pytest.raises(RuntimeError,
                       match=r"^invalid input: embedding 1 holds a component that is not finite$"):
        store.add(docs("good", "poison"), [[0.0, 1.0], [bad, 1.0]])
    # Nothing of the refused call was stored.
    assert len(store) == 1
    assert [hit["content"] for hit in store.similarity_search([0.0, 1.0], k=5)] == ["kept"]


def clustered(count, width, seed):
    rng = random.Random(seed)
    centres = [[rng.gauss(0, 1) for _ in range(width)] for _ in range(8)]
    return [[value + rng.gauss(0, 0.3) for value in centres[index % 8]] for index in range(count)]


def exact_top(vectors, query, k, allowed=None):
    def cosine(a, b):
        dot = sum(x * y for x, y in zip(a, b))
        return dot / max(math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)), 1e-12)
    candidates = [index for index in range(len(vectors)) if allowed is None or allowed(index)]
    return sorted(candidates, key=lambda index: -cosine(vectors[index], query))[:k]


def test_hnsw_returns_k_even_beyond_ef_search_and_with_a_selective_filter():
    vectors = clustered(1500, 16, seed=7)
    store = HnswVectorStore(ef_search=16)
    store.add([{"content": str(index), "id": str(index), "metadata": {"rare": index % 100 == 3}}
               for index in range(len(vectors))], vectors)
    query = clustered(1, 16, seed=99)[0]
    # k beyond ef_search: the k nearest, not ef_search of them.
    assert len(store.similarity_search(query, k=100)) == 100
    # A 1% filter whose matches lie far from the query still yields k of them.
    hits = store.similarity_search(query, k=10, filter={"rare": True})
    expected = exact_top(vectors, query, 10, allowed=lambda index: index % 100 == 3)
    assert [int(hit["id"]) for hit in hits] == expected
    assert all(hit["metadata"]["rare"] == "True" for hit in hits)


def test_hnsw_recall_after_adds_and_deletes():
    vectors = clustered(2000, 24, seed=3)
    store = HnswVectorStore()
    store.add([{"content": str(index), "id": str(index)} for index in range(1000)], vectors[:1000])
    store.similarity_search(vectors[0], k=1)
    store.add([{"content": str(index), "id": str(index)} for index in range(1000, 2000)], vectors[1000:])
    deleted = [str(index) for index in range(0, 2000, 3)]
    store.delete(deleted)
    live = [index for index in range(2000) if index % 3 != 0]
    assert len(store) == len(live)
    hits_total = 0
    for query in clustered(20, 24, seed=11):
        got = [int(hit["id"]) for hit in store.similarity_search(query, k=10)]
        assert not any(index % 3 == 0 for index in got)
        expected = [live[index] for index in exact_top([vectors[i] for i in live], query, 10)]
        hits_total += len(set(got) & set(expected))
    assert hits_total / 200 >= 0.9


@pytest.mark.parametrize("store_class", STORES)
def test_concurrent_writers_and_searchers(store_class):
    store = store_class()
    errors = []

    def writer(worker):
        try:
            for step in range(40):
                ids = store.add([{"content": f"{worker}-{step}", "id": f"{worker}-{step}"}],
                                [[worker + 1.0, step + 1.0, 1.0]])
                if step % 4 == 0:
                    store.delete(ids)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def searcher():
        try:
            for _ in range(40):
                for hit in store.similarity_search([1.0, 1.0, 1.0], k=5):
                    assert hit["id"] == hit["content"]
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(3)] + [
        threading.Thread(target=searcher) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(store) == 3 * 30


def unit_embeddings(vector):
    return FunctionEmbeddings(lambda texts: [list(vector) for _ in texts], dimensions=len(vector))


def test_vector_retriever_embeds_and_searches():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return [[1.0, 0.0] for _ in texts]

    store = MemoryVectorStore()
    store.add([{"content": "east", "id": "e"}, {"content": "north", "id": "n"}], [[1, 0], [0, 1]])
    retriever = VectorRetriever(store=store, embeddings=FunctionEmbeddings(embed, dimensions=2))
    assert retriever.retrieve("query", 1) == [{"content": "east", "id": "e", "score": 1.0, "metadata": {}}]
    assert retriever.retrieve("", 0) == []
    assert calls == [["query"], [""]]
    # The store is shared: documents added later are found.
    store.add([{"content": "later", "id": "l"}], [[2, 0]])
    assert [hit["id"] for hit in retriever.retrieve("q", 2)] == ["e", "l"]
    assert VectorRetriever(unit_embeddings([1, 0]), MemoryVectorStore()).retrieve("q", 3) == []


def test_vector_retriever_passes_embedder_failures_on():
    def fail(texts):
        raise ValueError("boom")

    retriever = VectorRetriever(FunctionEmbeddings(fail, dimensions=2), HnswVectorStore())
    with pytest.raises(RuntimeError) as raised:
        retriever.retrieve("q", 1)
    assert "ValueError: boom" in str(raised.value)


def test_vector_retriever_classes():
    embedder = unit_embeddings([1, 0])
    VectorRetriever(CachedEmbeddings(embedder, MemoryEmbeddingCache()), HnswVectorStore())
    embeddings_refusal = ("embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, "
                          "VoyageEmbeddings, GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, or CachedEmbeddings")
    with pytest.raises(TypeError, match=f"^{embeddings_refusal}$"):
        VectorRetriever(RetryingEmbeddings(embedder), MemoryVectorStore())
    with pytest.raises(TypeError, match=f"^{embeddings_refusal}$"):
        VectorRetriever("no", "store")
    with pytest.raises(TypeError, match="^store must be MemoryVectorStore, HnswVectorStore, QdrantVectorStore, "
                                        "PgVectorStore, ChromaVectorStore, or WeaviateVectorStore$"):
        VectorRetriever(embedder, {})


def index_order_cosine(query, vector):
    """The definition's arithmetic in float32: both sums in index order over
    the common prefix, the query's norm over the whole query."""
    import numpy as np
    common = min(len(query), len(vector))
    dot = squares = query_squares = np.float32(0)
    for component in range(common):
        dot = np.float32(dot + np.float32(query[component]) * np.float32(vector[component]))
        squares = np.float32(squares + np.float32(vector[component]) * np.float32(vector[component]))
    for value in query:
        query_squares = np.float32(query_squares + np.float32(value) * np.float32(value))
    query_norm = np.float32(np.sqrt(query_squares))
    if squares == 0 or query_norm == 0:
        return 0.0
    return float(np.float32(dot / np.float32(np.float32(np.sqrt(squares)) * query_norm)))


def test_memory_store_scores_match_the_definition_as_lengths_change_and_documents_go():
    chooser = random.Random(11)
    store = MemoryVectorStore()
    vectors = {}

    def add(count, width):
        for _ in range(count):
            key = str(len(vectors) + 100)
            vectors[key] = [chooser.uniform(-1, 1) * 2.0 ** chooser.randint(-12, 12) for _ in range(width)]
            store.add([{"content": key, "id": key, "metadata": {"odd": str(int(key) % 2)}}], [vectors[key]])

    def check(width):
        for query_width in (width, width + 3, max(width // 2, 1)):
            query = [chooser.uniform(-1, 1) for _ in range(query_width)]
            for wanted in (None, {"odd": "1"}):
                hits = store.similarity_search(query, k=len(vectors), filter=wanted)
                expected = {key: index_order_cosine(query, vector) for key, vector in vectors.items()
                            if wanted is None or int(key) % 2 == 1}
                assert {hit["id"]: hit["score"] for hit in hits} == expected

    add(45, 12)
    vectors["105"] = [0.5] * 12  # replaced in place
    store.add([{"content": "105", "id": "105", "metadata": {"odd": "1"}}], [vectors["105"]])
    check(12)
    store.delete([key for key in list(vectors) if int(key) % 3 == 0])
    for key in [key for key in list(vectors) if int(key) % 3 == 0]:
        del vectors[key]
    check(12)
    add(3, 5)  # now of two lengths
    check(12)
    store.delete(list(vectors))
    vectors.clear()
    add(20, 3)  # empty again, then one new length
    check(3)


def numbered(first, count, width, ids=True):
    """`count` documents from number `first` on (with ids "d<n>", or none)
    and their vectors of `width`, distinct and of wide exponents."""
    chooser = random.Random(first * 1000 + width)
    documents = [{"content": str(number), **({"id": f"d{number}"} if ids else {})}
                 for number in range(first, first + count)]
    return documents, [[chooser.uniform(-1, 1) * 2.0 ** chooser.randint(-9, 9) for _ in range(width)]
                       for _ in range(count)]


def joined(*batches):
    return [item for documents, _ in batches for item in documents], [row for _, rows in batches for row in rows]


@pytest.mark.parametrize("adds", [
    # whole blocks and a tail, then a batch that starts part-way through a block
    [numbered(0, 37, 6), numbered(37, 21, 6)],
    # an id given twice in one batch (the second replaces the first, still unstored)
    [joined(numbered(0, 11, 4), numbered(3, 1, 4), numbered(11, 9, 4))],
    # ids already stored, replaced among new ones
    [numbered(0, 20, 4), joined(numbered(20, 5, 4), numbered(2, 3, 4), numbered(25, 12, 4))],
    # a row of another width part-way through a batch, then more of both widths
    [numbered(0, 10, 5), joined(numbered(10, 13, 5), numbered(23, 1, 3), numbered(24, 9, 5))],
    # generated ids among given ones
    [joined(numbered(0, 9, 4, ids=False), numbered(9, 9, 4)), numbered(18, 17, 4, ids=False)],
])
def test_memory_store_adds_a_batch_as_its_documents_one_by_one(adds):
    # A batch is stored a block of vectors at a time: the same documents,
    # vectors, ids and scores as adds of one document each, whatever the
    # batch holds.
    batched, one_by_one = MemoryVectorStore(), MemoryVectorStore()
    for documents, rows in adds:
        ids = batched.add(documents, rows)
        assert ids == [one_by_one.add([document], [row])[0] for document, row in zip(documents, rows)]
    assert pickle.dumps(batched) == pickle.dumps(one_by_one)
    for width in (3, 4, 6):
        query = [random.Random(width).uniform(-1, 1) for _ in range(width)]
        assert batched.similarity_search(query, k=100) == one_by_one.similarity_search(query, k=100)
    # Emptied, then given vectors of a new width in one batch.
    for store in (batched, one_by_one):
        store.delete([f"{prefix}{number}" for prefix in "dm" for number in range(60)])
        assert len(store) == 0
    documents, rows = numbered(100, 19, 2)
    assert batched.add(documents, rows) == [one_by_one.add([document], [row])[0] for document, row in zip(documents, rows)]
    assert pickle.dumps(batched) == pickle.dumps(one_by_one)


def test_a_store_scanned_in_ranges_ranks_as_one_pass_would():
    # Enough entries for the scan to be cut into ranges searched at once, and
    # few distinct vectors, so that ties and NaN scores cross the ranges' seams.
    chooser = random.Random(3)
    count = 5000
    distinct = [[chooser.choice([-1.0, 0.0, 1.0, 2.0]) for _ in range(3)] for _ in range(40)]
    vectors = [list(distinct[chooser.randrange(len(distinct))]) for _ in range(count)]
    for index in chooser.sample(range(count), 30):
        vectors[index][0] = float("nan")
    store = MemoryVectorStore()
    store.add([{"content": str(index), "id": str(index), "metadata": {"even": str(index % 2 == 0)}}
               for index in range(count)], vectors)
    query = [1.0, 0.5, -0.25]
    scores = [index_order_cosine(query, vector) for vector in vectors]

    def rank(index):
        return (math.isnan(scores[index]), 0.0 if math.isnan(scores[index]) else -scores[index], index)

    def check():
        for wanted in (None, {"even": "True"}):
            admitted = [index for index in range(len(vectors)) if wanted is None or index % 2 == 0]
            for k in (1, 10, 700, len(vectors)):
                hits = store.similarity_search(query, k=k, filter=wanted)
                assert [hit["id"] for hit in hits] == [str(index) for index in sorted(admitted, key=rank)[:k]]

    check()
    # A vector of another length: every vector now lives with its document.
    vectors.append([2.0, 1.0])
    scores.append(index_order_cosine(query, vectors[-1]))
    store.add([{"content": str(count), "id": str(count), "metadata": {"even": "True"}}], [vectors[-1]])
    check()


class Float(float):
    pass


@pytest.mark.parametrize("width", [8, 128, 768])
@pytest.mark.parametrize("store_class", STORES)
def test_a_large_batch_of_vectors_reads_as_item_by_item(store_class, width):
    # Enough numbers that lists of floats are read on several threads, a few
    # rows a piece when they are wide, in several slices with the lock let
    # go between them (8 wide: one slice on the calling thread); rows of
    # other kinds among them are read in order, item by item, and a float
    # conversion that changes a later row is seen as a reader in order sees it.
    count = 1500
    rows = [[random.Random(index).uniform(-1, 1) for _ in range(width)] for index in range(count)]
    expected = [list(row) for row in rows]
    given = [list(row) for row in rows]
    given[3] = tuple(given[3])
    given[900][2] = Float(given[900][2])
    expected[900][2] = float(expected[900][2])
    replacement = [0.5] * width

    class Rewrites:
        def __float__(self):
            given[1300] = replacement
            return 0.25

    given[1100][0] = Rewrites()
    expected[1100][0] = 0.25
    expected[1300] = replacement
    ids = [{"content": str(index), "id": str(index)} for index in range(count)]
    read, reference = store_class(), store_class()
    read.add(ids, given)
    reference.add(ids, [[f32(value) for value in row] for row in expected])
    assert pickle.dumps(read) == pickle.dumps(reference)
    with pytest.raises(TypeError):
        store_class().add(ids, [row if index != 1200 else row[:4] + ["x"] for index, row in enumerate(expected)])


@pytest.mark.parametrize("store_class", STORES)
def test_an_add_of_ten_thousand_points_lets_other_threads_run(store_class):
    # Reading the batch's lists takes most of such an add (the HNSW store's
    # graph is built at the first search): a Python thread that ticks
    # meanwhile is held up for a slice of it at most, never for the whole.
    # The bounds leave room for a busy machine, which may deschedule the
    # ticker for a slice or two in any run (8-9 ms against adds of 12-13 ms
    # on two busy cores), so four runs are allowed; an add that read its
    # whole batch under the lock held the ticker for half its time or more in
    # every run.
    rows = random.Random(7)
    documents = [{"content": "", "id": str(index)} for index in range(10_000)]
    vectors = [[rows.uniform(-1, 1) for _ in range(128)] for _ in range(10_000)]

    runs = []

    def stalls_little():
        store = store_class()
        runs.append(longest_gap_while(lambda: store.add(documents, vectors)))
        gap, took = runs[-1]
        return gap < min(took / 2, 0.05)

    assert any(stalls_little() for _ in range(4)), f"(longest gap, add) in seconds: {runs}"


# Vectors in every form a caller has them in, each read as the same numbers
# given as lists of floats are: NumPy rows (list(matrix)), array.array and
# memoryview rows, rows whose items lie apart, a whole matrix. Enough rows
# that they are read on several threads in several slices.
FORM_ROWS, FORM_WIDTH = 1200, 96


def float_forms():
    """Each form: how it is made from a float64 matrix, and whether it holds
    float32 numbers."""
    np = pytest.importorskip("numpy")
    import array
    return {
        "numpy float32 rows": (lambda m: list(m.astype(np.float32)), True),
        "numpy float64 rows": (lambda m: list(m), False),
        "array.array f": (lambda m: [array.array("f", row) for row in m.tolist()], True),
        "array.array d": (lambda m: [array.array("d", row) for row in m.tolist()], False),
        "memoryview rows": (lambda m: [memoryview(row) for row in m.astype(np.float32)], True),
        "strided rows": (lambda m: list(np.repeat(m, 3, axis=1)[:, ::3]), False),
        "float32 matrix": (lambda m: m.astype(np.float32), True),
        "float64 matrix": (lambda m: m, False),
        "column-major matrix": (lambda m: np.asfortranarray(m), False),
        "strided matrix": (lambda m: np.repeat(np.repeat(m, 2, axis=0), 3, axis=1)[::2, ::3], False),
        "rows of every kind": (lambda m: [row.tolist() if index % 3 == 0 else row if index % 3 == 1
                                          else array.array("d", row.tolist()) for index, row in enumerate(m)], False),
    }


@pytest.mark.parametrize("store_class", STORES)
@pytest.mark.parametrize("form", list(float_forms()) if importlib.util.find_spec("numpy") else [])
def test_vectors_in_every_float_form_read_as_lists_of_floats(store_class, form):
    np = pytest.importorskip("numpy")
    make, narrowed = float_forms()[form]
    matrix = np.random.default_rng(5).uniform(-1, 1, (FORM_ROWS, FORM_WIDTH))
    if not narrowed and store_class is MemoryVectorStore:
        # Doubles that narrow only as the float conversion narrows them:
        # beyond the float range, halfway to its overflow, below its smallest.
        matrix[7, :4] = [1e39, -3.4028235677973366e38, 1e-46, -0.0]
    ids = [{"content": str(index), "id": str(index)} for index in range(FORM_ROWS)]
    given, reference = store_class(), store_class()
    given.add(ids, make(matrix))
    reference.add(ids, (matrix.astype(np.float32) if narrowed else matrix).tolist())
    assert pickle.dumps(given) == pickle.dumps(reference)


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)
    return None


@pytest.mark.parametrize("row, error", [
    (lambda np, array: array.array("i", [1, 2, 3]), None),  # integers: their floats
    (lambda np, array: np.arange(3, dtype=">f4"), None),    # another byte order
    (lambda np, array: np.arange(3, dtype=np.int64), None),
    (lambda np, array: memoryview(b"abc"), None),           # bytes: their integers
    (lambda np, array: array.array("u", "abc"), TypeError),
    (lambda np, array: np.ones((2, 2)), TypeError),          # a row of rows
])
def test_rows_of_other_numbers_read_item_by_item_as_before(row, error):
    # Any row that is not float32 or float64 numbers in native order is read
    # as its items are, with their values and errors.
    np = pytest.importorskip("numpy")
    import array
    given = row(np, array)
    store, reference = MemoryVectorStore(), MemoryVectorStore()
    read = outcome(lambda: store.add(docs("a", "b"), [[0.5], given]))
    assert read == outcome(lambda: reference.add(docs("a", "b"), [[0.5], list(given)]))
    assert (read and read[0]) == error
    assert pickle.dumps(store) == pickle.dumps(reference)


def test_a_matrix_of_another_kind_is_refused_as_a_list_is():
    np = pytest.importorskip("numpy")
    for embeddings in (np.ones((2, 3), dtype=np.int64), np.ones(3), np.ones((1, 2, 3)), np.ones((2, 3), dtype=">f8")):
        with pytest.raises(TypeError, match=r"^argument 'embeddings': 'ndarray' object cannot be converted to 'PyList'$"):
            MemoryVectorStore().add(docs("a"), embeddings)
