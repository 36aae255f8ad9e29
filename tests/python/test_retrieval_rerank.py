"""tarnwick.retrieval: the hosted rerankers against the fake of their
services, the ensemble reranker, the reranking and race retrievers and the
retriever extractor, through the built module."""

import struct
import threading
import time

import pytest

from fake_servers import FakeServer
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import (Bm25Index, CohereReranker, EnsembleReranker, EnsembleRetriever, HybridRetriever,
                                JinaReranker, MemoryVectorStore, RaceRetriever, RerankingRetriever,
                                VectorRetriever, VoyageReranker)

KEY = "sk-test"


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.fixture(scope="module")
def server():
    fake = FakeServer("embed_rerank_server.py")
    yield fake
    fake.close()


@pytest.fixture
def fake(server):
    server.reset()
    return server


def build(reranker_class, fake, **kwargs):
    suffix = "" if reranker_class is CohereReranker else "/v1"
    return reranker_class(KEY, base_url=fake.url + suffix + "/", **kwargs)


RERANKERS = [(JinaReranker, "top_n", "/v1/rerank", "jina rerank"), (CohereReranker, "top_n", "/v2/rerank", "cohere"),
             (VoyageReranker, "top_k", "/v1/rerank", "voyage rerank")]
CANDIDATES = [{"content": "red apple", "id": "a", "metadata": {"n": 1}}, {"content": "green pear", "id": "p"},
              {"content": "red pear", "id": "rp"}]


@pytest.mark.parametrize("reranker_class, count_key, path, _", RERANKERS)
def test_rerank_sends_contents_and_returns_the_services_order(fake, reranker_class, count_key, path, _):
    reranker = build(reranker_class, fake)
    hits = reranker.rerank("red pear", CANDIDATES, 10)
    assert [hit["id"] for hit in hits] == ["rp", "a", "p"]
    assert hits[0] == {"content": "red pear", "id": "rp", "score": 1.0, "metadata": {}}
    assert hits[1]["metadata"] == {"n": "1"} and isinstance(hits[2]["score"], float)
    request = fake.requests()[0]
    body = fake.bodies()[0]
    assert request["path"] == path
    assert body["documents"] == ["red apple", "green pear", "red pear"] and body[count_key] == 3
    assert body["return_documents"] is False
    assert reranker.rerank("q", [], 0) == [] and len(fake.requests()) == 1


def test_defaults_and_voyage_truncation(fake):
    VoyageReranker(KEY, base_url=fake.url + "/v1", truncation=False).rerank("x", [{"content": "x"}], 0)
    assert fake.bodies()[0]["truncation"] is False and fake.bodies()[0]["top_k"] == 0
    assert fake.bodies()[0]["model"] == "rerank-2"
    JinaReranker(KEY, base_url=fake.url + "/v1").rerank("x", [{"content": "x"}], 1)
    assert fake.bodies()[1]["model"] == "jina-reranker-v2-base-multilingual"
    CohereReranker(KEY, base_url=fake.url).rerank("x", [{"content": "x"}], 1)
    assert fake.bodies()[2]["model"] == "rerank-english-v3.0"
    # Built without a base URL: nothing is sent before the first call.
    JinaReranker(KEY)
    signatures = {cls: cls.__text_signature__ for cls in (JinaReranker, CohereReranker, VoyageReranker)}
    assert signatures == {
        JinaReranker: '(api_key, model="jina-reranker-v2-base-multilingual", base_url=None, timeout_s=60)',
        CohereReranker: '(api_key, model="rerank-english-v3.0", base_url=None, timeout_s=60)',
        VoyageReranker: '(api_key, model="rerank-2", base_url=None, timeout_s=60, truncation=True)',
    }
    assert CohereReranker.rerank.__text_signature__ == "($self, query, docs, top_k)"


@pytest.mark.parametrize("reranker_class, _, __, status_word", RERANKERS)
def test_service_failures(fake, reranker_class, _, __, status_word):
    reranker = build(reranker_class, fake)
    cases = [
        ("fault:429", "rate limited (retry after 0ms)"),
        ("fault:503", f"other: {status_word} 503 Service Unavailable: upstream overloaded"),
    ]
    for query, text in cases:
        with pytest.raises(RuntimeError) as raised:
            reranker.rerank(query, CANDIDATES, 3)
        assert str(raised.value) == text
    service = status_word.split()[0]
    for fault, text in [("fault:out-of-range", "result index 5 out of range for 3 documents"),
                        ("fault:duplicate", "given twice")]:
        with pytest.raises(RuntimeError) as raised:
            reranker.rerank(fault, CANDIDATES, 3)
        assert str(raised.value).startswith(f"other: {service} decode: ") and text in str(raised.value)


@pytest.mark.parametrize("call, error, text", [
    (lambda: JinaReranker(KEY, model=None), TypeError, "argument 'model': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: JinaReranker(None), TypeError, "argument 'api_key': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: VoyageReranker(KEY, truncation=1), TypeError, "argument 'truncation': 'int' object cannot be converted to 'PyBool'"),
    (lambda: CohereReranker(KEY, timeout_s=-1), OverflowError, None),
    (lambda: CohereReranker(KEY, timeout_s=2.5), TypeError, "argument 'timeout_s': "),
    (lambda: CohereReranker(KEY).rerank("q", tuple(CANDIDATES), 1), TypeError,
     "argument 'docs': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: CohereReranker(KEY).rerank("q", [], -1), OverflowError, None),
    (lambda: CohereReranker(KEY).rerank("q", [], None), TypeError, "argument 'top_k': "),
    (lambda: CohereReranker(KEY).rerank(1, [], 1), TypeError, "argument 'query': 'int' object cannot be converted to 'PyString'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text or (text.endswith(": ") and str(raised.value).startswith(text))


# ---- the ensemble reranker -------------------------------------------------

def test_ensemble_reranker_fuses_the_childrens_orders(fake):
    jina, cohere = build(JinaReranker, fake), build(CohereReranker, fake)
    ensemble = EnsembleReranker([jina, cohere])
    assert repr(ensemble) == "EnsembleReranker(children=2, rrf_k=60)"
    hits = ensemble.rerank("red pear", CANDIDATES, 2)
    assert [hit["id"] for hit in hits] == ["rp", "a"]
    assert hits[0]["score"] == f32(f32(1 / f32(61)) + f32(1 / f32(61)))
    # Each child ranks every candidate, whatever top_k is.
    assert [body["top_n"] for body in fake.bodies()] == [3, 3]
    fake.reset()
    assert ensemble.rerank("q", CANDIDATES, 0) == [] and ensemble.rerank("q", [], 5) == []
    assert fake.requests() == []
    assert repr(EnsembleReranker([jina, cohere, jina], rrf_k=0.5)) == "EnsembleReranker(children=3, rrf_k=0.5)"
    assert repr(EnsembleReranker([jina, cohere], weights=(0.6, 0.4), rrf_k=10)) == "EnsembleReranker(children=2, rrf_k=10)"


def test_ensemble_reranker_failure_is_the_first_childs_in_order(fake):
    good = build(JinaReranker, fake)
    limited = build(CohereReranker, fake)
    # A scripted 429 for whichever child asks first; the other child succeeds.
    fake.script([{"status": 429, "body": "slow down"}])
    with pytest.raises(RuntimeError, match=r"^rate limited \(retry after 0ms\)$"):
        EnsembleReranker([good, limited], weights=[1.0, 0.0]).rerank("red", CANDIDATES, 2)
    assert len(fake.requests()) == 2


@pytest.mark.parametrize("build_ensemble, error, text", [
    (lambda r: EnsembleReranker([r]), ValueError, "EnsembleReranker needs at least 2 children"),
    (lambda r: EnsembleReranker([]), ValueError, "EnsembleReranker needs at least 2 children"),
    (lambda r: EnsembleReranker((r, r)), TypeError, "argument 'children': 'tuple' object cannot be converted to 'PyList'"),
    (lambda r: EnsembleReranker([r], weights="ab"), TypeError, "argument 'weights': Can't extract `str` to `Vec`"),
    (lambda r: EnsembleReranker([r, EnsembleReranker([r, r])]), TypeError,
     "each child must be CohereReranker, VoyageReranker, or JinaReranker"),
    (lambda r: EnsembleReranker([r, r, r], weights=[1, 2]), ValueError,
     "invalid input: EnsembleReranker: children (3) and weights (2) length mismatch"),
    (lambda r: EnsembleReranker([r, r], rrf_k=None), TypeError, "argument 'rrf_k': "),
])
def test_ensemble_reranker_constructor_errors(build_ensemble, error, text):
    with pytest.raises(error) as raised:
        build_ensemble(CohereReranker(KEY))
    assert str(raised.value) == text or (text.endswith(": ") and str(raised.value).startswith(text))


# ---- the reranking retriever ----------------------------------------------

def dense_over(contents):
    store = MemoryVectorStore()
    if contents:
        store.add([{"content": content, "id": content} for content in contents],
                  [[1.0, float(position)] for position in range(len(contents))])
    return VectorRetriever(FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2), store)


@pytest.mark.parametrize("k, over_fetch_k, asked", [(5, None, 20), (6, None, 24), (0, None, 20), (10, 3, 3)])
def test_reranking_retriever_candidate_counts(fake, k, over_fetch_k, asked):
    base = dense_over([f"doc {index}" for index in range(30)])
    retriever = RerankingRetriever(base, build(CohereReranker, fake), over_fetch_k=over_fetch_k)
    retriever.retrieve("doc 7", k)
    body = fake.bodies()[0]
    assert len(body["documents"]) == asked and body["top_n"] == min(k, asked)


def test_reranking_retriever_skips_the_reranker_for_nothing(fake):
    assert RerankingRetriever(dense_over([]), build(JinaReranker, fake)).retrieve("q", 5) == []
    assert RerankingRetriever(dense_over(["a"]), build(JinaReranker, fake), over_fetch_k=0).retrieve("q", 5) == []
    assert fake.requests() == []
    hits = RerankingRetriever(dense_over(["red pear", "blue"]), build(JinaReranker, fake)).retrieve("red pear", 1)
    assert [hit["id"] for hit in hits] == ["red pear"]


def test_reranking_retriever_arguments():
    reranker = CohereReranker(KEY)
    with pytest.raises(TypeError) as raised:
        RerankingRetriever(Bm25Index(), reranker)
    assert str(raised.value) == "argument 'base': 'Bm25Index' object cannot be converted to 'VectorRetriever'"
    with pytest.raises(TypeError, match="^reranker must be CohereReranker, VoyageReranker, JinaReranker, or "
                                        "EnsembleReranker$"):
        RerankingRetriever(dense_over([]), "reranker")
    # over_fetch_k is checked before the reranker.
    with pytest.raises(OverflowError):
        RerankingRetriever(dense_over([]), "reranker", over_fetch_k=-1)
    with pytest.raises(TypeError, match="^argument 'over_fetch_k': "):
        RerankingRetriever(dense_over([]), "reranker", over_fetch_k="x")
    with pytest.raises(TypeError):
        RerankingRetriever(dense_over([]), reranker).retrieve("q")
    RerankingRetriever(dense_over([]), EnsembleReranker([reranker, reranker]))


def test_reranking_retriever_is_a_child_of_the_composites(fake):
    reranking = RerankingRetriever(dense_over(["red pear", "blue"]), build(JinaReranker, fake))
    index = Bm25Index()
    index.add([{"content": "red pear", "id": "red pear"}])
    hits = HybridRetriever([reranking, index]).retrieve("red pear", 2)
    assert hits[0]["id"] == "red pear" and hits[0]["score"] == f32(f32(1 / f32(61)) + f32(1 / f32(61)))


# ---- the race retriever and the retriever extractor ------------------------

class Slow:
    def __init__(self, delay, fail=None):
        self.delay, self.fail = delay, fail
        self.started = threading.Event()
        self.ended = threading.Event()

    def __call__(self, texts):
        self.started.set()
        time.sleep(self.delay)
        self.ended.set()
        if self.fail:
            raise ValueError(self.fail)
        return [[1.0, 0.0] for _ in texts]


def retriever_over(embed, contents=("x",)):
    store = MemoryVectorStore()
    store.add([{"content": content, "id": content} for content in contents], [[1.0, 0.0] for _ in contents])
    return VectorRetriever(FunctionEmbeddings(embed, dimensions=2), store)


def test_race_returns_the_first_success_and_stops_the_losers_first():
    fast_failure = Slow(0.0, fail="fast failure")
    winner = Slow(0.05)
    loser = Slow(0.6)
    race = RaceRetriever([retriever_over(fast_failure, ["fail"]), retriever_over(winner, ["win"]),
                          retriever_over(loser, ["lose"])])
    assert repr(race) == "RaceRetriever(children=3)"
    hits = race.retrieve("q", 1)
    assert [hit["id"] for hit in hits] == ["win"]
    # The loser was joined before retrieve returned: it is not running now.
    assert not loser.started.is_set() or loser.ended.is_set()


def test_race_lists_every_failure_in_completion_order():
    race = RaceRetriever([retriever_over(Slow(0.3, fail="late")), retriever_over(Slow(0.0, fail="early"))])
    with pytest.raises(RuntimeError) as raised:
        race.retrieve("q", 1)
    message = str(raised.value)
    assert message.startswith("other: RaceRetriever: all 2 inners failed:\n  - ")
    lines = message.split("\n  - ")[1:]
    assert "early" in lines[0] and "late" in lines[1]


def test_race_of_one_passes_its_error_and_an_empty_list_wins():
    with pytest.raises(RuntimeError) as raised:
        RaceRetriever([retriever_over(Slow(0.0, fail="alone"))]).retrieve("q", 1)
    assert "alone" in str(raised.value) and "RaceRetriever" not in str(raised.value)
    empty = Bm25Index()
    slow_full = retriever_over(Slow(0.3), ["full"])
    assert RaceRetriever([empty, slow_full]).retrieve("q", 3) == []


def test_race_constructor_and_extractor():
    with pytest.raises(ValueError, match="^RaceRetriever needs at least one child$"):
        RaceRetriever([])
    refusal = ("^retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, "
               "ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever$")
    with pytest.raises(TypeError, match=refusal):
        RaceRetriever([Bm25Index(), 5])
    with pytest.raises(TypeError, match=refusal):
        RaceRetriever(["a string"])
    with pytest.raises(TypeError, match="^argument 'children': 'tuple' object cannot be converted to 'PyList'$"):
        RaceRetriever((Bm25Index(),))
    index = Bm25Index()
    every_kind = [dense_over(["a"]), index, RerankingRetriever(dense_over([]), CohereReranker(KEY)),
                  HybridRetriever([index, index]), EnsembleRetriever([index, index]), RaceRetriever([index])]
    nested = RaceRetriever([RaceRetriever(every_kind)])
    # The race shares the index: documents added later are found through it.
    index.add([{"content": "late", "id": "late"}])
    assert [hit["id"] for hit in RaceRetriever([index, index]).retrieve("late", 1)] == ["late"]
    assert repr(nested) == "RaceRetriever(children=1)"


# ---- reference cycles through an embedder's callable -----------------------

class Holder:
    """The Python object a callable refers back to."""


def held_vector_retriever(holder):
    embedder = FunctionEmbeddings(lambda texts, holder=holder: [[1.0, 0.0] for _ in texts], dimensions=2)
    return VectorRetriever(embedder, MemoryVectorStore())


CYCLES = {
    "VectorRetriever": held_vector_retriever,
    "HybridRetriever": lambda h: HybridRetriever([held_vector_retriever(h), Bm25Index()]),
    "EnsembleRetriever": lambda h: EnsembleRetriever([HybridRetriever([held_vector_retriever(h), Bm25Index()]),
                                                      Bm25Index()]),
    "RaceRetriever": lambda h: RaceRetriever([held_vector_retriever(h)]),
    "RerankingRetriever": lambda h: RerankingRetriever(held_vector_retriever(h), CohereReranker(KEY)),
}


@pytest.mark.parametrize("build_cycle", CYCLES.values(), ids=CYCLES.keys())
def test_a_cycle_through_a_retrievers_embedder_is_collected(build_cycle):
    import gc
    import weakref
    holder = Holder()
    holder.kept = build_cycle(holder)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_a_retriever_outliving_its_embedder_object_keeps_working():
    import gc
    holder = Holder()
    inner = held_vector_retriever(holder)
    holder.inner = inner
    outer = HybridRetriever([inner, Bm25Index()])
    del holder, inner
    gc.collect()
    assert outer.retrieve("q", 1) == []
