"""tarnwick.retrieval: maximal marginal relevance (the function and the
retriever), the long-context reorder and the embedding redundancy filter,
through the built module. A float32 reference of the selection (sums in index
order, as the module computes them) checks the parallel picks bit for bit."""

import math
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import (Bm25Index, EnsembleRetriever, MaxMarginalRelevanceRetriever, MemoryVectorStore,
                                VectorRetriever, embedding_redundant_filter, long_context_reorder, mmr_select)

QUERY = [1.0, 0.0, 0.0]
A, B, C = [0.8, 0.6, 0.0], [0.8, 0.6, 0.0], [0.6, 0.0, 0.8]


def docs(*names):
    return [{"content": name, "id": name} for name in names]


def ids(result):
    return [doc["id"] for doc in result]


# ---- the float32 reference ---------------------------------------------------

def cosines(matrix, vector):
    """Cosine of every row with `vector`, every sum in float32 in index order."""
    matrix = np.asarray(matrix, dtype=np.float32).reshape(len(matrix), -1)
    vector = np.asarray(vector, dtype=np.float32)
    if matrix.shape[1] == 0:
        return np.zeros(len(matrix), dtype=np.float32)
    with np.errstate(all="ignore"):
        dot = np.cumsum(matrix * vector, axis=1, dtype=np.float32)[:, -1]
        rows = np.cumsum(matrix * matrix, axis=1, dtype=np.float32)[:, -1]
        own = np.cumsum(vector * vector, dtype=np.float32)[-1]
        denominator = np.sqrt(own) * np.sqrt(rows)
        result = dot / denominator
    result[(rows == 0) | (own == 0) | (denominator == 0)] = 0
    return result.astype(np.float32)


def reference_mmr(query, vectors, k, lam):
    lam = np.float32(min(max(lam, 0.0), 1.0))
    eligible = [i for i, v in enumerate(vectors) if len(v) == len(query)]
    if not eligible or k == 0:
        return []
    matrix = np.asarray([vectors[i] for i in eligible], dtype=np.float32).reshape(len(eligible), len(query))
    relevance = cosines(matrix, query)
    redundancy = np.full(len(eligible), -np.inf, dtype=np.float32)
    remaining = list(range(len(eligible)))
    picked = []
    while len(picked) < min(k, len(vectors)) and remaining:
        if picked:
            last = cosines(matrix[remaining], matrix[picked[-1]])
            current = redundancy[remaining]
            redundancy[remaining] = np.where(last > current, last, current)
            red = redundancy[remaining]
        else:
            red = np.zeros(len(remaining), dtype=np.float32)
        with np.errstate(all="ignore"):
            scores = (lam * relevance[remaining]) - (red * (np.float32(1) - lam))
        scores = np.where(np.isnan(scores), -np.inf, scores)
        best = int(np.argmax(scores))  # the first of equal maxima
        picked.append(remaining.pop(best))
    return [eligible[i] for i in picked]


# ---- mmr_select ----------------------------------------------------------------

@pytest.mark.parametrize("lam, expected", [
    (0.5, ["A", "C"]), (1.0, ["A", "B"]), (7.0, ["A", "B"]),
    (0.0, ["A", "C"]), (-3.0, ["A", "C"]), (math.nan, ["A", "B"]),
])
def test_mmr_select_worked_example(lam, expected):
    assert ids(mmr_select(QUERY, docs("A", "B", "C"), [A, B, C], 2, lam)) == expected


def test_mmr_select_edges():
    candidates = [{"content": "a", "id": "a", "metadata": {"n": 1}}] + docs("short", "long", "zero")
    vectors = [[1.0, 0.0], [1.0], [1.0, 0.0, 0.0], [0.0, 0.0]]
    result = mmr_select([1.0, 0.0], candidates, vectors, 10)
    # Only vectors as long as the query take part; the documents are copies.
    assert result == [{"content": "a", "id": "a", "metadata": {"n": "1"}}, {"content": "zero", "id": "zero",
                                                                           "metadata": {}}]
    assert mmr_select([1.0, 0.0], candidates, vectors, 0) == []
    assert mmr_select([1.0], [], [], 3) == []
    # λ = 1 ranks by relevance, equal relevance in input order.
    vectors = [[0.0, 1.0], [1.0, 0.0], [2.0, 0.0], [1.0, 1.0]]
    assert ids(mmr_select([1.0, 0.0], docs("w", "x", "y", "z"), vectors, 4, 1.0)) == ["x", "y", "z", "w"]


def test_mmr_select_refuses_bad_input_with_value_error():
    with pytest.raises(ValueError, match=r"^candidates and candidate_embeddings must be same length$"):
        mmr_select(QUERY, docs("A", "B", "C"), [A, B], 2)
    with pytest.raises(ValueError, match=r"^query_embedding must not contain NaN$"):
        mmr_select([math.nan, 0.0, 0.0], docs("A", "B"), [A, B], 2)
    with pytest.raises(TypeError, match=r"^argument 'candidates': "):
        mmr_select(QUERY, tuple(docs("A")), [A], 1)
    with pytest.raises(TypeError, match=r"^argument 'query_embedding': "):
        mmr_select("abc", docs("A"), [A], 1)
    with pytest.raises(OverflowError):
        mmr_select(QUERY, docs("A"), [A], -1)
    with pytest.raises(ValueError, match=r"^missing 'content'$"):
        mmr_select(QUERY, [{"id": "x"}], [A], 1)


def test_nan_candidates_rank_last_in_input_order():
    vectors = [[math.nan, 0.0], [0.0, 1.0], [1.0, 0.0], [math.nan, 1.0]]
    assert ids(mmr_select([1.0, 0.0], docs("n1", "w", "x", "n2"), vectors, 4, 0.5)) == ["x", "w", "n1", "n2"]


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_mmr_select_matches_the_sequential_reference(data):
    dims = data.draw(st.integers(1, 6))
    count = data.draw(st.integers(0, 30))
    component = st.sampled_from([0.0, 1.0, -1.0, 0.5]) | st.floats(-4, 4, width=32)
    query = data.draw(st.lists(component, min_size=dims, max_size=dims))
    vectors = [data.draw(st.lists(component, min_size=dims - 1 if dims > 1 and i % 7 == 3 else dims,
                                  max_size=dims)) for i in range(count)]
    k = data.draw(st.integers(0, count + 2))
    lam = data.draw(st.floats(-0.5, 1.5, width=32))
    names = [str(i) for i in range(count)]
    result = mmr_select(query, docs(*names), vectors, k, lam)
    assert [int(doc["id"]) for doc in result] == reference_mmr(query, vectors, k, lam)


@pytest.mark.parametrize("seed", [1, 2])
def test_parallel_selection_reproduces_the_sequential_picks(seed):
    # Wide enough that every pick is scored in several parallel ranges.
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((1500, 256)).astype(np.float32)
    vectors[100:110] = vectors[7]  # exact duplicates tie
    query = rng.standard_normal(256).astype(np.float32).tolist()
    listed = vectors.tolist()
    result = mmr_select(query, docs(*map(str, range(1500))), listed, 25, 0.7)
    assert [int(doc["id"]) for doc in result] == reference_mmr(query, listed, 25, 0.7)


def selection_inputs(kind):
    """(query, vectors as a float32 matrix, k, lambda) for a named case."""
    rng = np.random.default_rng(len(kind))
    vectors = rng.standard_normal((400, 48)).astype(np.float32)
    query = rng.standard_normal(48).astype(np.float32)
    if kind == "clustered":  # near-equal scores: many candidates stay in contention
        vectors = vectors[:8][rng.integers(0, 8, 400)] + 0.01 * vectors
    elif kind == "ties":  # exact duplicates and a run of equal vectors
        vectors[50:90] = vectors[3]
        vectors[200:260] = 1.0
        query[:] = 1.0
    elif kind == "degenerate":  # zero, NaN, huge (infinite squares) and subnormal rows
        vectors[10:20] = 0.0
        vectors[20:25, 5] = np.nan
        vectors[30:35] = 3e38
        vectors[40:45] = 1e-42
    return query, vectors


@pytest.mark.parametrize("kind", ["random", "clustered", "ties", "degenerate"])
@pytest.mark.parametrize("k, lam", [(40, 0.5), (400, 0.3), (25, 0.0), (25, 1.0), (25, 0.999), (12, math.nan)])
def test_mmr_select_picks_as_the_sequential_reference(kind, k, lam):
    query, vectors = selection_inputs(kind)
    expected = reference_mmr(query.tolist(), vectors.tolist(), k, lam)
    names = docs(*map(str, range(len(vectors))))
    # The same picks from every form of the vectors: lists, a float32 matrix
    # read in place, a float64 one and a float32 one with rows apart, float32
    # rows read in place (alone and among lists and rows apart).
    strided = np.zeros((len(vectors), 2 * vectors.shape[1]), dtype=np.float32)
    strided[:, ::2] = vectors
    mixed = [row if index % 3 == 0 else row.tolist() if index % 3 == 1 else strided[index, ::2]
             for index, row in enumerate(vectors)]
    for form in (vectors.tolist(), vectors, vectors.astype(np.float64), strided[:, ::2], np.asfortranarray(vectors),
                 list(vectors), mixed):
        assert [int(doc["id"]) for doc in mmr_select(query, names, form, k, lam)] == expected


def test_mmr_select_matrix_forms_keep_the_item_conversion():
    # A matrix of another number type converts item by item, as lists do.
    picked = mmr_select([1.0, 0.0], docs("a", "b"), np.array([[0, 1], [1, 0]], dtype=np.int64), 1)
    assert ids(picked) == ["b"]
    with pytest.raises(ValueError, match=r"^candidates and candidate_embeddings must be same length$"):
        mmr_select([1.0, 0.0], docs("a"), np.zeros((2, 2), dtype=np.float32), 1)
    # Rows of another width than the query's never take part.
    assert mmr_select([1.0, 0.0], docs("a", "b"), np.ones((2, 3), dtype=np.float32), 2) == []


def test_other_python_threads_run_during_a_large_selection():
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((10_000, 128)).astype(np.float32).tolist()
    candidates = docs(*map(str, range(10_000)))
    query = vectors[0]
    state = {"in_call": False, "seen": 0, "done": False}
    started = threading.Event()
    tick = threading.Event()

    def other():
        started.set()
        while not state["done"]:
            if state["in_call"]:
                state["seen"] += 1
            tick.wait(0.0005)  # gives the lock up each round

    previous = sys.getswitchinterval()
    thread = threading.Thread(target=other)
    thread.start()
    started.wait()
    # With a long switch interval the other thread can run while this one is
    # busy only if the call itself lets go of the lock.
    sys.setswitchinterval(30)
    try:
        for _ in range(5):
            state["in_call"] = True
            mmr_select(query, candidates, vectors, 40, 0.5)
            state["in_call"] = False
            if state["seen"]:
                break
    finally:
        state["done"] = True
        sys.setswitchinterval(previous)
        thread.join()
    assert state["seen"] > 0


# ---- long_context_reorder ----------------------------------------------------------

@pytest.mark.parametrize("count, order", [
    (0, []), (1, [0]), (2, [0, 1]), (3, [0, 2, 1]), (4, [0, 2, 3, 1]), (5, [0, 2, 4, 3, 1]), (6, [0, 2, 4, 5, 3, 1]),
])
def test_long_context_reorder(count, order):
    names = [str(i) for i in range(count)]
    assert ids(long_context_reorder(docs(*names))) == [str(i) for i in order]


def test_long_context_reorder_keeps_documents_whole():
    doc = {"content": "c", "id": "x", "metadata": {"a": "b"}}
    assert long_context_reorder([doc, doc, doc]) == [doc, doc, doc]
    with pytest.raises(TypeError, match=r"^argument 'docs': "):
        long_context_reorder(None)


# ---- embedding_redundant_filter ------------------------------------------------------

def unit(angle_cosine):
    return [angle_cosine, math.sqrt(max(0.0, 1 - angle_cosine * angle_cosine))]


@pytest.mark.parametrize("vectors, threshold, kept", [
    ([[1.0, 0.0], [1.0, 0.0]], 0.95, ["0"]),
    ([[1.0, 0.0], [1.0, 0.0]], 1.0, ["0"]),  # cosine 1 reaches 1
    ([[1.0, 0.0], [1.0, 0.0]], 1.5, ["0", "1"]),
    ([[1.0, 0.0], [0.0, 1.0]], 0.0, ["0"]),  # an orthogonal vector reaches 0
    ([[1.0, 0.0], [0.0, 0.0]], -0.1, ["0"]),  # a zero vector is 0 similar
    ([[1.0, 0.0], [1.0, 0.0, 0.0]], 0.5, ["0", "1"]),  # different lengths never compare
    ([[1.0, 0.0], [1.0, 0.0]], math.nan, ["0", "1"]),
    ([[math.nan, 0.0], [1.0, 0.0]], 0.5, ["0", "1"]),
])
def test_embedding_redundant_filter(vectors, threshold, kept):
    names = [str(i) for i in range(len(vectors))]
    assert ids(embedding_redundant_filter(docs(*names), vectors, threshold)) == kept


def test_redundancy_compares_against_kept_documents_only():
    # B is 0.96 like A, C is 0.96 like B and about 0.84 like A: B goes, C stays.
    a = [1.0, 0.0]
    b = unit(0.96)
    angle = 2 * math.acos(0.96)
    c = [math.cos(angle), math.sin(angle)]
    assert ids(embedding_redundant_filter(docs("A", "B", "C"), [a, b, c])) == ["A", "C"]
    assert ids(embedding_redundant_filter(docs("A", "B", "C"), [a, b, c], 0.97)) == ["A", "B", "C"]


def test_redundancy_filter_matches_reference_on_many_documents():
    rng = np.random.default_rng(5)
    base = rng.standard_normal((60, 32)).astype(np.float32)
    vectors = np.concatenate([base, base + 0.01 * rng.standard_normal(base.shape).astype(np.float32)])
    listed = vectors.tolist()
    kept = []
    for index, vector in enumerate(listed):
        if not kept or not (cosines([listed[i] for i in kept], vector) >= np.float32(0.9)).any():
            kept.append(index)
    result = embedding_redundant_filter(docs(*map(str, range(len(listed)))), listed, 0.9)
    assert [int(doc["id"]) for doc in result] == kept


def test_embedding_redundant_filter_refuses_unequal_lengths():
    with pytest.raises(ValueError, match=r"^candidates and embeddings must be same length$"):
        embedding_redundant_filter(docs("A", "B"), [[1.0]])
    with pytest.raises(TypeError, match=r"^argument 'threshold': "):
        embedding_redundant_filter(docs("A"), [[1.0]], "high")


# ---- MaxMarginalRelevanceRetriever ------------------------------------------------------

class Recorder:
    """A FunctionEmbeddings callable: a fixed vector per text, every batch recorded."""

    def __init__(self, table, drop_last=False):
        self.table = table
        self.batches = []
        self.drop_last = drop_last

    def __call__(self, texts):
        self.batches.append(list(texts))
        vectors = [self.table.get(text, [0.0, 0.0, 1.0]) for text in texts]
        return vectors[:-1] if self.drop_last else vectors


def corpus(count):
    index = Bm25Index()
    index.add([{"content": f"apple {i}", "id": f"d{i}"} for i in range(count)])
    return index


def test_mmr_retriever_picks_diverse_documents():
    index = Bm25Index()
    index.add([{"content": "apple A", "id": "A"}, {"content": "apple B", "id": "B"},
               {"content": "apple C", "id": "C"}])
    recorder = Recorder({"apple": QUERY, "apple A": A, "apple B": B, "apple C": C})
    mmr = MaxMarginalRelevanceRetriever(index, FunctionEmbeddings(recorder, dimensions=3))
    assert sorted(ids(mmr.retrieve("apple", k=2))) == ["A", "C"]
    # One embedder call: the query first, then the candidates.
    assert len(recorder.batches) == 1 and recorder.batches[0][0] == "apple"
    assert sorted(recorder.batches[0][1:]) == ["apple A", "apple B", "apple C"]


@pytest.mark.parametrize("fetch_k, k, asked", [(20, 4, 20), (20, 30, 30), (3, 5, 5), (0, 1, 1)])
def test_mmr_retriever_over_fetches(fetch_k, k, asked):
    recorder = Recorder({})
    mmr = MaxMarginalRelevanceRetriever(corpus(40), FunctionEmbeddings(recorder, dimensions=3), fetch_k=fetch_k)
    assert len(mmr.retrieve("apple", k)) == k
    assert len(recorder.batches[0]) == asked + 1


def test_mmr_retriever_calls_nothing_when_not_needed():
    recorder = Recorder({})
    mmr = MaxMarginalRelevanceRetriever(corpus(5), FunctionEmbeddings(recorder, dimensions=3))
    assert mmr.retrieve("apple", k=0) == []
    assert mmr.retrieve("no such words") == []
    assert recorder.batches == []


def test_mmr_retriever_failures():
    short = MaxMarginalRelevanceRetriever(corpus(3), FunctionEmbeddings(Recorder({}, drop_last=True), dimensions=3))
    with pytest.raises(RuntimeError, match=r"^other: MMR retriever: embedder returned 3 vectors for 4 texts$"):
        short.retrieve("apple")
    nan_query = MaxMarginalRelevanceRetriever(
        corpus(3), FunctionEmbeddings(Recorder({"apple": [math.nan, 0.0, 0.0]}), dimensions=3))
    with pytest.raises(RuntimeError, match=r"^invalid input: MMR retriever: the query embedding holds NaN$"):
        nan_query.retrieve("apple")


def test_mmr_retriever_constructor():
    embeddings = FunctionEmbeddings(Recorder({}), dimensions=3)
    assert repr(MaxMarginalRelevanceRetriever(corpus(1), embeddings)) == \
        "MaxMarginalRelevanceRetriever(fetch_k=20, lambda_mult=0.5)"
    assert repr(MaxMarginalRelevanceRetriever(corpus(1), embeddings, 0, 2.0)) == \
        "MaxMarginalRelevanceRetriever(fetch_k=1, lambda_mult=1)"
    assert repr(MaxMarginalRelevanceRetriever(corpus(1), embeddings, lambda_mult=-1)) == \
        "MaxMarginalRelevanceRetriever(fetch_k=20, lambda_mult=0)"
    assert repr(MaxMarginalRelevanceRetriever(corpus(1), embeddings, lambda_mult=0.1)) == \
        "MaxMarginalRelevanceRetriever(fetch_k=20, lambda_mult=0.1)"
    dense = VectorRetriever(embeddings, MemoryVectorStore())
    assert MaxMarginalRelevanceRetriever(dense, embeddings).retrieve("q") == []
    ensemble = EnsembleRetriever([dense, corpus(1)])
    # fetch_k and lambda_mult are checked before base and embeddings.
    for call, error, text in [
        (lambda: MaxMarginalRelevanceRetriever(ensemble, embeddings), TypeError, "base must be a tarnWick Retriever"),
        (lambda: MaxMarginalRelevanceRetriever(MaxMarginalRelevanceRetriever(dense, embeddings), embeddings),
         TypeError, "base must be a tarnWick Retriever"),
        (lambda: MaxMarginalRelevanceRetriever("x", "y", fetch_k=None), TypeError, "argument 'fetch_k': "),
        (lambda: MaxMarginalRelevanceRetriever("x", "y", lambda_mult="a"), TypeError, "argument 'lambda_mult': "),
        (lambda: MaxMarginalRelevanceRetriever("x", "y", fetch_k=-1), OverflowError, ""),
        (lambda: MaxMarginalRelevanceRetriever(dense, "y"), TypeError, "expected a tarnwick embeddings class"),
    ]:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(text)
    assert MaxMarginalRelevanceRetriever.__text_signature__ == "(base, embeddings, fetch_k=20, lambda_mult=0.5)"
    assert MaxMarginalRelevanceRetriever.retrieve.__text_signature__ == "($self, query, k=4)"
    assert mmr_select.__text_signature__ == "(query_embedding, candidates, candidate_embeddings, k, lambda_mult=0.5)"
    assert embedding_redundant_filter.__text_signature__ == "(candidates, embeddings, threshold=0.95)"
