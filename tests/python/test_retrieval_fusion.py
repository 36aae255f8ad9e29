"""tarnwick.retrieval: the BM25 index, reciprocal-rank fusion and the hybrid
and ensemble retrievers, through the built module."""

import random
import struct
import threading
import time

import pytest

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import (Bm25Index, EnsembleRetriever, HybridRetriever, MemoryVectorStore,
                                RerankingRetriever, VectorRetriever)


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def index_of(*contents):
    index = Bm25Index()
    index.add([{"content": content} for content in contents])
    return index


def test_bm25_worked_example():
    index = index_of("The cat sat", "the dog")
    assert index.search("cat", 5) == [
        {"content": "The cat sat", "id": "bm25_0", "score": pytest.approx(0.6359, abs=1e-4), "metadata": {}}]
    hits = index.search("the", 5)
    assert [hit["id"] for hit in hits] == ["bm25_1", "bm25_0"]
    assert [round(hit["score"], 4) for hit in hits] == [0.2004, 0.1673]
    doubled = index.search("cat cat", 5)
    assert doubled[0]["score"] == f32(2 * index.search("cat", 5)[0]["score"])


@pytest.mark.parametrize("query, k", [("!!! ...", 5), ("zebra", 5), ("cat", 0)])
def test_bm25_queries_that_find_nothing(query, k):
    assert index_of("The cat sat", "the dog").search(query, k) == []
    assert Bm25Index().search("cat", 5) == []


def test_bm25_tokens_follow_unicode_word_breaks():
    index = index_of("The cat's 3.14 e-mail!")
    for token in ("the", "cat's", "3.14", "e", "mail", "CAT'S", "E-Mail"):
        assert index.search(token, 1), token
    for fragment in ("cat", "3", "14", "s", "email"):
        assert index.search(fragment, 1) == [], fragment
    assert index_of("ΣΟΦΟΣ").search("σοφος", 1)  # full lower-casing, final sigma included


def test_bm25_ids_positions_and_repeats():
    index = Bm25Index()
    index.add([{"content": "a b"}, {"content": "a", "id": "x"}, {"content": "b"}])
    index.add([{"content": "a"}, {"content": "", "id": "x"}])
    assert repr(index) == "Bm25Index(docs=5)" and len(index) == 5
    assert sorted(hit["id"] for hit in index.search("a b", 10)) == ["bm25_0", "bm25_2", "bm25_3", "x"]
    index.add([])
    assert len(index) == 5
    # Equal scores come in the order the documents were added.
    twins = index_of("same words", "same words", "same words")
    assert [hit["id"] for hit in twins.search("same", 10)] == ["bm25_0", "bm25_1", "bm25_2"]


@pytest.mark.parametrize("call, error, text", [
    (lambda index: index.add(({"content": "a"},)), TypeError, "argument 'docs': 'tuple' object cannot be converted to 'PyList'"),
    (lambda index: index.search("a"), TypeError, None),
    (lambda index: index.search("a", -1), OverflowError, None),
    (lambda index: index.search(1, 1), TypeError, "argument 'query': 'int' object cannot be converted to 'PyString'"),
])
def test_bm25_argument_errors(call, error, text):
    with pytest.raises(error) as raised:
        call(Bm25Index())
    if text:
        assert str(raised.value) == text


def brute_force_scores(corpus_tokens, query_tokens):
    """The scan the index replaces: every entry scored in f32, each distinct
    query token once, in order of first appearance, times its count."""
    import math
    n = f32(len(corpus_tokens))
    avg = f32(f32(sum(len(tokens) for tokens in corpus_tokens)) / n)
    df = {}
    for tokens in corpus_tokens:
        for term in set(tokens):
            df[term] = df.get(term, 0) + 1
    scores = []
    for tokens in corpus_tokens:
        k = f32(f32(f32(f32(len(tokens)) * f32(0.75)) / max(avg, 1.0)) + f32(0.25))
        k = f32(k * f32(1.5))
        total = f32(0.0)
        for term in dict.fromkeys(query_tokens):
            tf = tokens.count(term)
            if tf == 0:
                continue
            d = f32(df[term])
            idf = f32(math.log(f32(f32(f32(f32(n - d) + f32(0.5)) / f32(d + f32(0.5))) + f32(1.0))))
            share = f32(f32(f32(f32(tf) * f32(2.5)) * idf) / f32(k + f32(tf)))
            total = f32(total + f32(share * f32(query_tokens.count(term))))
        scores.append(total)
    return scores


def test_bm25_postings_search_equals_a_full_scan():
    rng = random.Random(5)
    words = [f"w{index}" for index in range(40)]
    corpus = [[rng.choice(words) for _ in range(rng.randint(0, 12))] for _ in range(300)]
    index = Bm25Index()
    index.add([{"content": " ".join(tokens), "id": str(position)} for position, tokens in enumerate(corpus)])
    for _ in range(25):
        query = [rng.choice(words) for _ in range(rng.randint(1, 5))]
        expected = brute_force_scores(corpus, query)
        ranked = sorted((position for position in range(len(corpus)) if expected[position] > 0),
                        key=lambda position: (-expected[position], position))[:10]
        hits = index.search(" ".join(query), 10)
        assert [int(hit["id"]) for hit in hits] == ranked
        assert [hit["score"] for hit in hits] == [expected[position] for position in ranked]


def test_bm25_repeated_query_tokens_cost_one_scoring_each():
    index = Bm25Index()
    index.add([{"content": f"common word{position % 7}", "id": str(position)} for position in range(20000)])
    index.add([{"content": "common common rare", "id": "both"}])
    once = index.search("common rare", 3)
    # A million copies score every posting once, not a million times (the
    # sums of 20,000 postings a million times over would take hours).
    repeated = index.search("common " * 1_000_000 + "rare", 3)
    assert [hit["id"] for hit in repeated][0] == "both" == once[0]["id"]
    share = index.search("common", 1)[0]["score"]
    assert index.search("common common", 1)[0]["score"] == f32(2 * share)


@pytest.mark.parametrize("mark", ["\u06dc", "\u05b0"])
def test_bm25_a_mark_after_a_space_is_a_token_of_its_own(mark):
    # Word breaks glue a combining mark to the space before it; the token is
    # the mark alone, as when it opens the text.
    index = index_of(f"x {mark}", "y")
    hits = index.search(mark, 5)
    assert [hit["content"] for hit in hits] == [f"x {mark}"]


def test_bm25_concurrent_adds_and_searches_see_whole_adds():
    index = Bm25Index()
    errors = []

    def writer():
        for batch in range(30):
            index.add([{"content": f"shared batch{batch}"} for _ in range(4)])

    def reader():
        try:
            for _ in range(60):
                assert len(index.search("shared", 1000)) % 4 == 0
        except AssertionError as error:
            errors.append(error)

    threads = [threading.Thread(target=writer) for _ in range(2)] + [threading.Thread(target=reader) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(index) == 240


# ---- hybrid and ensemble -------------------------------------------------

class Recorder:
    """A vector retriever whose embedder records the k it was asked through
    the store (the store answers at most k) and can fail or wait."""

    def __init__(self, contents, fail=None, delay=0.0):
        self.fail, self.delay, self.calls = fail, delay, []
        self.store = MemoryVectorStore()
        self.store.add([{"content": content, "id": content} for content in contents],
                       [[1.0, -position] for position in range(len(contents))])
        self.retriever = VectorRetriever(FunctionEmbeddings(self.embed, dimensions=2), self.store)

    def embed(self, texts):
        self.calls.append(texts[0])
        if self.delay:
            time.sleep(self.delay)
        if self.fail:
            raise ValueError(self.fail)
        return [[1.0, 0.0]]


def ids(hits):
    return [hit["id"] for hit in hits]


def test_hybrid_fuses_by_rank():
    first, second = index_of(), index_of()
    first.add([{"content": "shared words", "id": "a"}, {"content": "words only here", "id": "b"}])
    second.add([{"content": "other", "id": "c"}, {"content": "shared words", "id": "a"}])
    bm25 = Bm25Index()
    hybrid = HybridRetriever([first, second])
    hits = hybrid.retrieve("words other", 3)
    assert ids(hits)[0] == "a"
    assert hits[0]["score"] == f32(f32(1 / f32(61)) + f32(1 / f32(62)))
    assert repr(hybrid) == "HybridRetriever(children=2, rrf_k=60)"
    assert HybridRetriever([bm25, bm25]).retrieve("x", 3) == []


def test_fusion_keys_ids_and_contents_apart():
    left, right = Bm25Index(), Bm25Index()
    left.add([{"content": "x y", "id": "x"}])
    right.add([{"content": "x"}])
    right_ids = ids(right.search("x", 1))
    # An id "x" and a document without id whose content is "x": two documents.
    hits = HybridRetriever([left, right]).retrieve("x", 5)
    assert len(hits) == 2 and {"x"} | set(right_ids) == set(ids(hits))


def test_hybrid_and_ensemble_per_child_counts():
    # Both children hold the same twelve documents and answer as many as they
    # are asked for, so the fused list shows the count (cut to k).
    fused = [Recorder(["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"]) for _ in range(2)]
    cases = [
        (HybridRetriever, {}, 3, 6),
        (HybridRetriever, {}, 0, 0),
        (HybridRetriever, {"per_child_k": 0}, 5, 0),
        (EnsembleRetriever, {}, 5, 10),
        (EnsembleRetriever, {}, 0, 1),
        (EnsembleRetriever, {"per_child_k": 0}, 5, 1),
        (EnsembleRetriever, {"per_child_k": 2}, 5, 2),
    ]
    for retriever_class, kwargs, k, asked in cases:
        retriever = retriever_class([fused[0].retriever, fused[1].retriever], **kwargs)
        hits = retriever.retrieve("q", k)
        # Each child answered `asked` documents, one list each side.
        assert len(hits) == min(k, asked), (retriever_class, kwargs, k)


def test_ensemble_weights():
    first, second = index_of(), index_of()
    first.add([{"content": "alpha", "id": "both"}, {"content": "alpha beta", "id": "first"}])
    second.add([{"content": "alpha", "id": "both"}, {"content": "alpha gamma", "id": "second"}])
    hits = EnsembleRetriever([first, second], weights=[0.7, 0.3]).retrieve("alpha", 5)
    assert ids(hits) == ["both", "first", "second"]
    assert hits[0]["score"] == f32(f32(f32(0.7) / f32(61)) + f32(f32(0.3) / f32(61)))
    muted = EnsembleRetriever([first, second], weights=[1.0, 0.0]).retrieve("alpha", 5)
    assert ids(muted) == ["both", "first"] and muted[0]["score"] == f32(1 / f32(61))
    ensemble = EnsembleRetriever([first, second], rrf_k=0.5)
    assert repr(ensemble) == "EnsembleRetriever(children=2, rrf_k=0.5)"
    assert ids(ensemble.retrieve("alpha", 0)) == []


@pytest.mark.parametrize("rrf_k, text", [(60.0, "60"), (0.5, "0.5"), (float("inf"), "inf"), (float("-inf"), "-inf"),
                                         (float("nan"), "NaN"), (1e20, "100000000000000000000"), (0.1, "0.1")])
def test_repr_writes_the_shortest_float(rrf_k, text):
    assert repr(HybridRetriever([Bm25Index(), Bm25Index()], rrf_k=rrf_k)) == f"HybridRetriever(children=2, rrf_k={text})"


def test_first_failure_in_child_order_after_every_child_ended():
    slow_fail = Recorder(["a"], fail="slow failure", delay=0.3)
    fast_fail = Recorder(["b"], fail="fast failure")
    fine = Recorder(["c"])
    for retriever_class in (HybridRetriever, EnsembleRetriever):
        with pytest.raises(RuntimeError, match="slow failure"):
            retriever_class([slow_fail.retriever, fast_fail.retriever, fine.retriever]).retrieve("q", 2)
    zero_weighted = Recorder(["d"], fail="muted child failed")
    with pytest.raises(RuntimeError, match="muted child failed"):
        EnsembleRetriever([fine.retriever, zero_weighted.retriever], weights=[1.0, 0.0]).retrieve("q", 2)
    assert zero_weighted.calls == ["q"]


def test_children_run_at_the_same_time():
    sleepers = [Recorder([str(index)], delay=0.4) for index in range(3)]
    started = time.monotonic()
    HybridRetriever([sleeper.retriever for sleeper in sleepers]).retrieve("q", 2)
    # Three children that each wait 0.4 s: run one after another they would
    # need 1.2 s. Loose on purpose: the machine may be busy.
    assert time.monotonic() - started < 1.1


@pytest.mark.parametrize("build, error, text", [
    (lambda b: HybridRetriever([b]), ValueError, "HybridRetriever needs at least 2 children"),
    (lambda b: HybridRetriever((b, b)), TypeError, "argument 'children': 'tuple' object cannot be converted to 'PyList'"),
    (lambda b: HybridRetriever([b, b], rrf_k=None), TypeError, "argument 'rrf_k': "),
    (lambda b: HybridRetriever([b], per_child_k="x"), TypeError, "argument 'per_child_k': "),
    (lambda b: HybridRetriever([b, HybridRetriever([b, b])]), TypeError,
     "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"),
    (lambda b: HybridRetriever([b, EnsembleRetriever([b, b])]), TypeError,
     "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"),
    (lambda b: EnsembleRetriever([b, EnsembleRetriever([b, b])]), TypeError,
     "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever"),
    (lambda b: EnsembleRetriever([b], weights=[1, 2, 3]), ValueError, "EnsembleRetriever needs at least 2 children"),
    (lambda b: EnsembleRetriever([b, b, b], weights=[1, 2]), ValueError,
     "invalid input: EnsembleRetriever: children (3) and weights (2) length mismatch"),
    (lambda b: EnsembleRetriever([b, b], weights=[]), ValueError,
     "invalid input: EnsembleRetriever: children (2) and weights (0) length mismatch"),
    (lambda b: EnsembleRetriever([b, b], weights="ab"), TypeError, "argument 'weights': Can't extract `str` to `Vec`"),
    (lambda b: EnsembleRetriever([b, b], rrf_k=None), TypeError, "argument 'rrf_k': "),
])
def test_constructor_errors(build, error, text):
    with pytest.raises(error) as raised:
        build(Bm25Index())
    assert str(raised.value) == text or (text.endswith(": ") and str(raised.value).startswith(text))


def test_ensemble_takes_a_hybrid_child_and_sees_later_documents():
    index = Bm25Index()
    ensemble = EnsembleRetriever([HybridRetriever([index, index]), index])
    assert ensemble.retrieve("late", 3) == []
    index.add([{"content": "late arrival", "id": "late"}])
    hits = ensemble.retrieve("late", 3)
    # The same child listed twice counts twice: two shares from the hybrid, one direct.
    assert ids(hits) == ["late"]
    assert hits[0]["score"] == f32(f32(1 / f32(61)) + f32(1 / f32(61)))


def test_bm25_scores_are_bm25s_lucene_scores_times_k1_plus_one():
    bm25s = pytest.importorskip("bm25s")
    rng = random.Random(9)
    vocabulary = [f"term{index}" for index in range(300)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    corpus = [rng.choices(vocabulary, weights, k=rng.randint(1, 40)) for _ in range(500)]
    index = Bm25Index()
    index.add([{"content": " ".join(words), "id": str(position)} for position, words in enumerate(corpus)])
    peer = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    peer.index(corpus, show_progress=False)
    for _ in range(20):
        query = rng.choices(vocabulary[:100], k=3)
        hits = index.search(" ".join(query), 5)
        positions, scores = peer.retrieve([query], k=5, show_progress=False)
        assert [hit["score"] for hit in hits] == pytest.approx([2.5 * float(score) for score in scores[0]], rel=1e-5)


def test_bm25_shared_scoring_of_a_large_index_equals_a_full_scan():
    rng = random.Random(13)
    words = ["alpha", "beta", "gamma", "delta"]
    corpus = [[rng.choice(words) for _ in range(rng.randint(1, 4))] for _ in range(30_000)]
    index = Bm25Index()
    index.add([{"content": " ".join(tokens), "id": str(position)} for position, tokens in enumerate(corpus)])
    query = ["alpha", "beta", "gamma", "alpha"]
    expected = brute_force_scores(corpus, query)
    ranked = sorted((position for position in range(len(corpus)) if expected[position] > 0),
                    key=lambda position: (-expected[position], position))[:50]
    hits = index.search(" ".join(query), 50)
    assert [int(hit["id"]) for hit in hits] == ranked
    assert [hit["score"] for hit in hits] == [expected[position] for position in ranked]


def test_repr_floats_match_numpy_shortest_positional_for_float32():
    numpy = pytest.importorskip("numpy")
    from hypothesis import given, settings, strategies

    @settings(max_examples=500, deadline=None)
    @given(strategies.floats(width=32, allow_nan=False, allow_infinity=False))
    def check(value):
        expected = numpy.format_float_positional(numpy.float32(value), unique=True, trim="-")
        assert repr(HybridRetriever([Bm25Index(), Bm25Index()], rrf_k=value)) == (
            f"HybridRetriever(children=2, rrf_k={expected})")

    check()


# ---- fusion properties --------------------------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402
import numpy as np  # noqa: E402

FUSION_IDS = st.sampled_from("abcdefg")
RANKED_LISTS = st.lists(st.lists(FUSION_IDS, max_size=10), min_size=2, max_size=5)
WEIGHTS = st.one_of(st.sampled_from([0.0, -0.0, 1.0, 0.7, 0.3]),
                    st.floats(-4.0, 4.0, width=32, allow_subnormal=False))
RRF_KS = st.one_of(st.sampled_from([60.0, 0.0, 0.5]), st.floats(0.0, 1000.0, width=32, allow_subnormal=False))
EVERY_LIST = 64  # asked of each child: more than any list holds


def ranked_child(ids):
    """A BM25 index that answers `ids` in this order for the query "q": each
    document holds "q" once and one more filler word than the one before, so
    scores fall strictly with the position. Repeated ids stay repeated."""
    index = Bm25Index()
    index.add([{"content": "q" + " z" * position, "id": doc_id} for position, doc_id in enumerate(ids)])
    return index


def reference_fusion(lists, weights, rrf_k, k):
    """Reciprocal-rank fusion as a plain dict loop in single precision: equal
    scores keep first-seen order, the first copy met is kept."""
    fused = {}
    for ids, weight in zip(lists, weights):
        weight = np.float32(weight)
        if weight == 0:
            continue
        for position, doc_id in enumerate(ids):
            share = weight / ((np.float32(position) + np.float32(1)) + np.float32(rrf_k))
            if doc_id in fused:
                fused[doc_id][0] = np.float32(fused[doc_id][0] + share)
            else:
                fused[doc_id] = [share, "q" + " z" * position]
    ordered = sorted(fused.items(), key=lambda item: -item[1][0])
    return [(doc_id, float(score), content) for doc_id, (score, content) in ordered[:k]]


def fused(hits):
    return [(hit["id"], hit["score"], hit["content"]) for hit in hits]


@settings(max_examples=150, deadline=None)
@given(RANKED_LISTS, st.data(), RRF_KS, st.integers(0, 40))
def test_fusion_equals_the_single_precision_dict_loop(lists, data, rrf_k, k):
    weights = data.draw(st.lists(WEIGHTS, min_size=len(lists), max_size=len(lists)))
    children = [ranked_child(ids) for ids in lists]
    ensemble = EnsembleRetriever(children, weights=weights, rrf_k=rrf_k, per_child_k=EVERY_LIST)
    hits = fused(ensemble.retrieve("q", k))
    assert hits == reference_fusion(lists, weights, rrf_k, k)
    # The cut to k is a prefix of the whole fused order.
    assert hits == fused(ensemble.retrieve("q", 100))[:k]
    hybrid = HybridRetriever(children, rrf_k=rrf_k, per_child_k=EVERY_LIST)
    assert fused(hybrid.retrieve("q", k)) == reference_fusion(lists, [1.0] * len(lists), rrf_k, k)


@settings(max_examples=100, deadline=None)
@given(RANKED_LISTS, st.data(), RRF_KS)
def test_fusion_does_not_depend_on_the_order_of_children(lists, data, rrf_k):
    weights = data.draw(st.lists(st.floats(0.125, 4.0, width=32), min_size=len(lists), max_size=len(lists)))
    order = data.draw(st.permutations(range(len(lists))))
    first = EnsembleRetriever([ranked_child(ids) for ids in lists], weights=weights, rrf_k=rrf_k,
                              per_child_k=EVERY_LIST).retrieve("q", 100)
    second = EnsembleRetriever([ranked_child(lists[i]) for i in order], weights=[weights[i] for i in order],
                               rrf_k=rrf_k, per_child_k=EVERY_LIST).retrieve("q", 100)
    # The same documents with the same scores, up to the rounding of a sum
    # taken in another order.
    assert sorted(hit["id"] for hit in first) == sorted(hit["id"] for hit in second)
    scores = {hit["id"]: hit["score"] for hit in second}
    assert all(hit["score"] == pytest.approx(scores[hit["id"]], rel=1e-5) for hit in first)


@settings(max_examples=100, deadline=None)
@given(RANKED_LISTS, st.data(), RRF_KS)
def test_a_document_moved_up_never_loses_and_doubled_weights_double_every_score(lists, data, rrf_k):
    weights = data.draw(st.lists(st.floats(0.125, 4.0, width=32), min_size=len(lists), max_size=len(lists)))

    def scores(lists, weights):
        hits = EnsembleRetriever([ranked_child(ids) for ids in lists], weights=weights, rrf_k=rrf_k,
                                 per_child_k=EVERY_LIST).retrieve("q", 100)
        return {hit["id"]: hit["score"] for hit in hits}, [hit["id"] for hit in hits]

    before, order = scores(lists, weights)
    doubled, doubled_order = scores(lists, [2 * weight for weight in weights])
    assert doubled_order == order and doubled == {doc_id: 2 * score for doc_id, score in before.items()}
    candidates = [(list_idx, position) for list_idx, ids in enumerate(lists) for position in range(1, len(ids))
                  if ids[position] != ids[position - 1]]
    if candidates:
        list_idx, position = data.draw(st.sampled_from(candidates))
        moved = [list(ids) for ids in lists]
        ranked = moved[list_idx]
        ranked[position - 1], ranked[position] = ranked[position], ranked[position - 1]
        after, _ = scores(moved, weights)
        assert after[ranked[position - 1]] >= before[ranked[position - 1]]
