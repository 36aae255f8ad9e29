"""tarnwick.retrieval: retrieve_concurrent, rerank_concurrent, evaluate_retrieval
and evaluate_generation through the built module. Retrievers run over a
FunctionEmbeddings whose callable the tests steer (delays, failures, calls in
flight); rerankers and the judge are served by the fakes of tests/fakes."""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from fake_servers import FakeServer
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.providers import OpenAIChat
from tarnwick.retrieval import (Bm25Index, HybridRetriever, JinaReranker, MaxMarginalRelevanceRetriever,
                                MemoryVectorStore, RerankingRetriever, TimeWeightedRetriever, VectorRetriever,
                                evaluate_generation, evaluate_retrieval, rerank_concurrent, retrieve_concurrent)

U64_MAX = 2**64 - 1
EXTRACT_RETRIEVER_REFUSAL = ("retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, "
                             "EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever")


class Steered:
    """A FunctionEmbeddings callable for queries "name", "name@ms" (answer after
    ms milliseconds) or "fail..." (raise). A query's vector weights the documents
    of a Ranked store by the ids listed in `rankings[name]`, best first. A query
    listed in `order` answers only once those before it there have ended (a
    time window would not hold on a slow, busy machine). Records the order in
    which calls ended and the most calls in flight at once."""

    def __init__(self, ids, rankings=None, barrier=None, order=()):
        self.ids = ids
        self.rankings = rankings or {}
        self.barrier = barrier
        self.order = list(order)
        self.lock = threading.Lock()
        self.ended = threading.Condition(self.lock)
        self.in_flight = 0
        self.peak = 0
        self.finished = []

    def __call__(self, texts):
        return [self.vector(text) for text in texts]

    def vector(self, text):
        name, _, delay = text.partition("@")
        with self.lock:
            self.in_flight += 1
            self.peak = max(self.peak, self.in_flight)
        try:
            if self.barrier is not None:
                self.barrier.wait(timeout=10)
            if text in self.order:
                before = self.order[:self.order.index(text)]
                with self.ended:
                    self.ended.wait_for(lambda: all(other in self.finished for other in before), timeout=10)
            time.sleep(int(delay or 0) / 1000)
            if name.startswith("fail"):
                raise ValueError(f"no vector for {name}")
            ranked = self.rankings.get(name, [])
            return [float(len(ranked) - ranked.index(i)) if i in ranked else 0.0 for i in self.ids]
        finally:
            with self.lock:
                self.in_flight -= 1
                self.finished.append(text)
                self.ended.notify_all()


def ranked_retriever(ids, rankings=None, barrier=None, order=()):
    """A VectorRetriever over one document "doc {id}" per id, each on its own axis."""
    steered = Steered(ids, rankings, barrier, order)
    store = MemoryVectorStore()
    docs = [{"content": f"doc {i}", "id": i} for i in ids]
    store.add(docs, [[1.0 if row == column else 0.0 for column in range(len(ids))] for row in range(len(ids))])
    return VectorRetriever(FunctionEmbeddings(steered, dimensions=len(ids)), store), steered


# ---- retrieve_concurrent ----------------------------------------------------------------

def test_signatures_and_module_order():
    import tarnwick.retrieval as retrieval
    assert retrieve_concurrent.__text_signature__ == "(retriever, queries, k=10, max_concurrency=8, fail_fast=False)"
    assert rerank_concurrent.__text_signature__ == "(reranker, pairs, top_k=10, max_concurrency=8, fail_fast=False)"
    assert evaluate_retrieval.__text_signature__ == "(retriever, dataset, k=10, max_concurrency=8)"
    assert evaluate_generation.__text_signature__ == "(judge, cases, max_concurrency=8, skip_correctness=False)"
    names = [name for name in retrieval.__all__ if not name[0].isupper()]
    assert names[:4] == ["evaluate_retrieval", "evaluate_generation", "retrieve_concurrent", "rerank_concurrent"]
    assert evaluate_retrieval.__doc__.splitlines()[-4:] == [
        "Evaluate a retriever against a labeled dataset of (query, relevant_ids).",
        "Returns a dict with `recall_macro` / `mrr_macro` / `ndcg_macro` /",
        "`n_queries` / `k` and a `per_query` list. `dataset` items shape:",
        '`{"query": str, "relevant_ids": [str]}`.']


def test_results_keep_input_order_when_the_last_input_finishes_first():
    queries = ["first@3", "fail-second@2", "second@1", "first@0"]
    retriever, steered = ranked_retriever(["a", "b"], {"first": ["a"], "second": ["b"]},
                                          order=list(reversed(queries)))
    results = retrieve_concurrent(retriever, queries, k=1)
    assert steered.finished == list(reversed(queries))
    assert [result if isinstance(result, dict) else [hit["id"] for hit in result] for result in results] == [
        ["a"], {"error": "other: embed_query: ValueError: no vector for fail-second"}, ["b"], ["a"]]
    assert results[0][0] == {"content": "doc a", "id": "a", "score": 1.0, "metadata": {}}
    assert retrieve_concurrent(retriever, []) == [] and retrieve_concurrent(retriever, (), fail_fast=True) == []
    assert len(steered.finished) == 4


def test_a_failed_slot_holds_the_whole_error_text_past_a_nul():
    retriever, _ = ranked_retriever(["a"])
    text = "other: embed_query: ValueError: no vector for fail\0after"
    assert retrieve_concurrent(retriever, ["fail\0after"], k=1) == [{"error": text}]
    with pytest.raises(RuntimeError) as raised:
        retrieve_concurrent(retriever, ["fail\0after"], k=1, fail_fast=True)
    assert str(raised.value) == text


def test_fail_fast_raises_the_first_failure_in_input_order_after_every_input_ran():
    retriever, steered = ranked_retriever(["a"], {"ok": ["a"]}, order=["fail-early", "fail-late"])
    queries = ["ok", "fail-late", "ok", "fail-early", "ok"]
    with pytest.raises(RuntimeError, match="no vector for fail-late") as raised:
        retrieve_concurrent(retriever, queries, k=1, fail_fast=True)
    assert "fail-early" not in str(raised.value)
    assert sorted(steered.finished) == sorted(queries)
    assert steered.finished.index("fail-early") < steered.finished.index("fail-late")


@pytest.mark.parametrize("bound, peak", [(0, 1), (1, 1), (3, 3), (U64_MAX, 6)])
def test_max_concurrency_bounds_the_calls_in_flight(bound, peak):
    # The barrier lets calls through only `peak` at a time: it proves that many
    # run together, and the recorded peak that no more do.
    retriever, steered = ranked_retriever(["a"], {"q": ["a"]}, barrier=threading.Barrier(peak))
    results = retrieve_concurrent(retriever, ["q"] * 6, k=1, max_concurrency=bound)
    assert [[hit["id"] for hit in result] for result in results] == [["a"]] * 6
    assert steered.peak == peak


def test_many_queries_keep_the_thread_count_bounded():
    index = Bm25Index()
    index.add([{"content": f"word{i} common", "id": str(i)} for i in range(50)])
    threads_before = len(os.listdir("/proc/self/task"))
    most = threads_before
    done = threading.Event()

    def sample():
        nonlocal most
        while not done.is_set():
            most = max(most, len(os.listdir("/proc/self/task")))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        results = retrieve_concurrent(index, [f"word{i % 50}" for i in range(100_000)], k=1, max_concurrency=8)
    finally:
        done.set()
        sampler.join()
    assert len(results) == 100_000 and results[99_999][0]["id"] == "49"
    # The runtime's own workers and a spare or two, never a thread per query.
    assert most - threads_before <= os.cpu_count() + 8


def test_retrieve_concurrent_takes_every_general_retriever_and_refuses_the_rest():
    retriever, _ = ranked_retriever(["a"], {"q": ["a"]})
    index = Bm25Index()
    index.add([{"content": "q", "id": "b"}])
    assert retrieve_concurrent(HybridRetriever([retriever, index]), ["q"], k=2)[0][0]["id"] in ("a", "b")
    embedder = FunctionEmbeddings(lambda texts: [[1.0] for _ in texts], dimensions=1)
    for refused in (MaxMarginalRelevanceRetriever(index, embedder), TimeWeightedRetriever(embedder, MemoryVectorStore()),
                    "q", None):
        with pytest.raises(TypeError, match=f"^{EXTRACT_RETRIEVER_REFUSAL}$"):
            retrieve_concurrent(refused, ["q"])
    with pytest.raises(TypeError, match="^argument 'queries': Can't extract `str` to `Vec`$"):
        retrieve_concurrent(index, "abc")
    with pytest.raises(TypeError, match="^argument 'fail_fast': 'int' object cannot be converted to 'PyBool'$"):
        retrieve_concurrent(index, ["q"], fail_fast=1)
    with pytest.raises(OverflowError):
        retrieve_concurrent(index, ["q"], max_concurrency=-1)


# ---- rerank_concurrent ------------------------------------------------------------------

@pytest.fixture(scope="module")
def rerank_server():
    fake = FakeServer("embed_rerank_server.py")
    yield fake
    fake.close()


@pytest.fixture
def reranker(rerank_server):
    rerank_server.reset()
    return JinaReranker("sk-test", base_url=rerank_server.url + "/v1/")


CANDIDATES = [{"content": "red apple", "id": "a"}, {"content": "green pear", "id": "p"},
              {"content": "red pear", "id": "rp"}]


def test_rerank_pairs_as_tuples_and_dicts_keep_their_order_and_their_failures(reranker, rerank_server):
    pairs = [("red pear", CANDIDATES), {"query": "fault:503", "candidates": CANDIDATES, "other": 1},
             {"query": "green", "candidates": CANDIDATES[:2]}, ("anything", [])]
    results = rerank_concurrent(reranker, pairs, top_k=2)
    assert [hit["id"] for hit in results[0]] == ["rp", "a"]
    assert results[1] == {"error": "other: jina rerank 503 Service Unavailable: upstream overloaded"}
    assert [hit["id"] for hit in results[2]] == ["p", "a"]
    assert results[3] == []
    assert sorted(body["query"] for body in rerank_server.bodies()) == ["fault:503", "green", "red pear"]
    assert all(body["top_n"] == 2 for body in rerank_server.bodies())
    with pytest.raises(RuntimeError, match="^other: jina rerank 503 Service Unavailable: upstream overloaded$"):
        rerank_concurrent(reranker, pairs, max_concurrency=0, fail_fast=True)


@pytest.mark.parametrize("pairs, exception, message", [
    ([("q", CANDIDATES, 1)], ValueError, r"^tuple pair must be \(query, candidates\)$"),
    ([["q", CANDIDATES]], ValueError, r"^each pair must be a dict \{query, candidates\} or a tuple$"),
    ([{"candidates": CANDIDATES}], ValueError, "^missing 'query'$"),
    ([{"query": "q"}], ValueError, "^missing 'candidates'$"),
    ([{"query": "q", "candidates": tuple(CANDIDATES)}], ValueError, "^'candidates' must be a list of doc dicts$"),
    ([("q", CANDIDATES), ("q", ["not a doc"])], ValueError, "^doc must be dict$"),
    ([(1, CANDIDATES)], TypeError, "^'int' object cannot be converted to 'PyString'$"),
    ((("q", CANDIDATES),), TypeError, "^argument 'pairs': 'tuple' object cannot be converted to 'PyList'$"),
])
def test_rerank_refuses_malformed_pairs_before_any_call(reranker, rerank_server, pairs, exception, message):
    with pytest.raises(exception, match=message):
        rerank_concurrent(reranker, pairs)
    assert rerank_server.requests() == []


def test_rerank_concurrent_takes_the_reranker_classes_only(reranker):
    with pytest.raises(TypeError, match="^reranker must be CohereReranker, VoyageReranker, JinaReranker, "
                                        "or EnsembleReranker$"):
        rerank_concurrent(Bm25Index(), [])
    assert rerank_concurrent(reranker, []) == []
    results = rerank_concurrent(reranker, [("red pear", CANDIDATES)] * 3, top_k=1, max_concurrency=U64_MAX)
    assert [[hit["id"] for hit in result] for result in results] == [["rp"]] * 3


# ---- evaluate_retrieval -----------------------------------------------------------------

def test_retrieval_metrics_per_query_and_their_means():
    ids = ["a", "b", "c", "d", "x", "none"]
    rankings = {"abc": ["a", "b", "c"], "xa": ["x", "a"], "ca": ["c", "a"], "anon": ["none", "a"]}
    retriever, _ = ranked_retriever(ids, rankings)
    dataset = [
        {"query": "abc", "relevant_ids": ["b", "d"]},
        {"query": "xa", "relevant_ids": ("a", "a")},  # a tuple, and a repeated id counting once
        {"query": "ca", "relevant_ids": ["a", "b"], "ignored": True},
        {"query": "anon", "relevant_ids": ["none", "A", " a"]},  # ids match byte for byte
        {"query": "abc", "relevant_ids": []},
    ]
    report = evaluate_retrieval(retriever, dataset, k=2)
    assert list(report) == ["k", "n_queries", "recall_macro", "mrr_macro", "ndcg_macro", "per_query"]
    rows = report["per_query"]
    assert [list(row) for row in rows] == [["query", "recall", "mrr", "ndcg", "returned_ids"]] * 5
    assert [(row["query"], row["recall"], row["mrr"], row["ndcg"]) for row in rows] == [
        ("abc", 0.5, 0.5, 0.38685280723454163),
        ("xa", 1.0, 0.5, 0.6309297535714575),
        ("ca", 0.5, 0.5, 0.38685280723454163),
        ("anon", 1 / 3, 1.0, 1.0 / (1.0 + 1.0 / math.log2(3))),
        ("abc", 1.0, 0.0, 1.0),
    ]
    assert [row["returned_ids"] for row in rows] == [["a", "b"], ["x", "a"], ["c", "a"], ["none", "a"], ["a", "b"]]
    assert report["k"] == 2 and report["n_queries"] == 5
    assert report["recall_macro"] == sum(row["recall"] for row in rows) / 5
    assert report["mrr_macro"] == sum(row["mrr"] for row in rows) / 5
    assert report["ndcg_macro"] == sum(row["ndcg"] for row in rows) / 5
    zero = evaluate_retrieval(retriever, [{"query": "abc", "relevant_ids": ["a"]}], k=0, max_concurrency=0)
    assert zero["k"] == 0 and [(row["recall"], row["mrr"], row["ndcg"]) for row in zero["per_query"]] == [
        (0.0, 0.0, 1.0)]
    nothing = VectorRetriever(FunctionEmbeddings(lambda texts: [[1.0] for _ in texts], dimensions=1),
                              MemoryVectorStore())
    empty = evaluate_retrieval(nothing, [{"query": "q", "relevant_ids": ["a"]}], 3)["per_query"][0]
    assert (empty["recall"], empty["mrr"], empty["ndcg"], empty["returned_ids"]) == (0.0, 0.0, 0.0, [])


def test_repeated_queries_come_back_in_input_order_whatever_finished_first():
    retriever, steered = ranked_retriever(["a", "b"], {"A": ["a"], "B": ["b"]}, order=["A@0", "B@1", "A@2"])
    dataset = [{"query": "A@2", "relevant_ids": ["a"]}, {"query": "B@1", "relevant_ids": ["a"]},
               {"query": "A@0", "relevant_ids": ["b"]}]
    report = evaluate_retrieval(retriever, dataset, k=1, max_concurrency=U64_MAX)
    assert steered.finished == ["A@0", "B@1", "A@2"]
    assert [(row["query"], row["recall"]) for row in report["per_query"]] == [("A@2", 1.0), ("B@1", 0.0),
                                                                              ("A@0", 0.0)]
    assert report["n_queries"] == 3


def test_a_failed_retrieval_fails_the_evaluation():
    retriever, _ = ranked_retriever(["a"], {"q": ["a"]})
    with pytest.raises(RuntimeError, match="^other: eval task: other: embed_query: ValueError: no vector for fail$"):
        evaluate_retrieval(retriever, [{"query": "q", "relevant_ids": []}, {"query": "fail", "relevant_ids": []}])
    with pytest.raises(RuntimeError, match="^other: evaluate_retrieval: empty dataset$"):
        evaluate_retrieval(retriever, [])


def test_reranking_retriever_is_evaluated(reranker):
    ids = ["red apple", "green pear", "red pear"]
    retriever, _ = ranked_retriever(ids, {"red pear": ids})
    report = evaluate_retrieval(RerankingRetriever(retriever, reranker),
                                [{"query": "red pear", "relevant_ids": ["red pear"]}], k=1)
    assert report["per_query"][0]["returned_ids"] == ["red pear"] and report["mrr_macro"] == 1.0


@pytest.mark.parametrize("retriever, dataset, exception, message", [
    ("bm25", [{"query": "q", "relevant_ids": []}], TypeError,
     "^retriever must be VectorRetriever or RerankingRetriever$"),
    ("hybrid", ["not even looked at"], TypeError, "^retriever must be VectorRetriever or RerankingRetriever$"),
    ("vector", ({"query": "q", "relevant_ids": []},), TypeError,
     "^argument 'dataset': 'tuple' object cannot be converted to 'PyList'$"),
    ("vector", [("q", [])], ValueError, "^each dataset entry must be a dict$"),
    ("vector", [{"query": "q", "relevant_ids": []}, {"relevant_ids": []}], ValueError, "^missing 'query'$"),
    ("vector", [{"query": "q"}], ValueError, "^missing 'relevant_ids'$"),
    ("vector", [{"query": "q", "relevant_ids": "abc"}], TypeError, "^Can't extract `str` to `Vec`$"),
    ("vector", [{"query": 1, "relevant_ids": []}], TypeError, "^'int' object cannot be converted to 'PyString'$"),
    ("vector", [{"query": "q", "relevant_ids": [1]}], TypeError, "^'int' object cannot be converted to 'PyString'$"),
])
def test_evaluate_retrieval_refuses_bad_input_before_any_retrieval(retriever, dataset, exception, message):
    vector, steered = ranked_retriever(["a"], {"q": ["a"]})
    index = Bm25Index()
    chosen = {"bm25": index, "hybrid": HybridRetriever([vector, index]), "vector": vector}[retriever]
    with pytest.raises(exception, match=message):
        evaluate_retrieval(chosen, dataset)
    assert steered.finished == []


# ---- evaluate_generation ------------------------------------------------------------------

JUDGE_SYSTEM = ("You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is not. "
                "No explanation. No punctuation.")
FAITHFULNESS = ("CONTEXTS:\n{}\n\nANSWER:\n{}\n\nCriterion: every factual claim in the ANSWER is supported by the "
                "CONTEXTS. Reply 1 if supported, 0 if any claim is unsupported or contradicted.")
RELEVANCE = ("QUERY:\n{}\n\nANSWER:\n{}\n\nCriterion: the ANSWER directly addresses the QUERY (not off-topic, not "
             "evasive). Reply 1 if it does, 0 otherwise.")
CORRECTNESS = ("QUERY:\n{}\n\nREFERENCE ANSWER:\n{}\n\nCANDIDATE ANSWER:\n{}\n\nCriterion: the CANDIDATE conveys "
               "the same essential information as the REFERENCE (paraphrase + extra detail OK; missing or wrong "
               "information NOT ok). Reply 1 if equivalent, 0 otherwise.")


@pytest.fixture(scope="module")
def judge_server():
    fake = FakeServer("judge_server.py")
    yield fake
    fake.close()


@pytest.fixture
def judge(judge_server):
    judge_server.reset()
    return OpenAIChat(api_key="sk-test", model="judge-model", base_url=judge_server.url + "/v1")


def directive(**replies):
    return "#judge" + json.dumps(replies) + "#"


def test_judge_questions_byte_for_byte(judge, judge_server):
    cases = [{"query": "q1", "answer": "ans", "contexts": ["alpha", "beta"], "reference_answer": "ref"},
             {"query": "q2", "answer": "", "contexts": []}]
    report = evaluate_generation(judge, cases, max_concurrency=1)
    bodies = judge_server.bodies()
    assert [body["messages"][1]["content"] for body in bodies] == [
        FAITHFULNESS.format("[1] alpha\n\n[2] beta", "ans"), RELEVANCE.format("q1", "ans"),
        CORRECTNESS.format("q1", "ref", "ans"),
        "CONTEXTS:\n\n\nANSWER:\n\n\n" + FAITHFULNESS.split("\n\n", 2)[2], RELEVANCE.format("q2", "")]
    for body in bodies:
        assert body["messages"][0] == {"role": "system", "content": JUDGE_SYSTEM}
        assert [message["role"] for message in body["messages"]] == ["system", "user"]
        assert body["temperature"] == 0 and body["max_tokens"] == 8
        assert not {"top_p", "stop", "seed", "tools", "tool_choice", "response_format"} & set(body)
    assert report == {"n_cases": 2, "faithfulness_macro": 1.0, "answer_relevance_macro": 1.0,
                      "correctness_macro": 1.0, "per_case": [
                          {"query": "q1", "faithfulness": 1.0, "answer_relevance": 1.0, "correctness": 1.0},
                          {"query": "q2", "faithfulness": 1.0, "answer_relevance": 1.0, "correctness": None}]}
    assert list(report["per_case"][0]) == ["query", "faithfulness", "answer_relevance", "correctness"]


VERDICTS = [("1", 1.0), (" 1 \n", 1.0), ("\n1", 1.0), ("Yes.", 1.0), ("YES", 1.0), ("yes, it is", 1.0),
            ("yesterday", 1.0), ("10", 1.0), ("1.0", 1.0), ("0", 0.0), ("0.9", 0.0), ("No", 0.0), ("true", 0.0),
            ("Y", 0.0), ("", 0.0), ("  \n ", 0.0), ('"1"', 0.0), ("*yes*", 0.0), ("\u00a0yes\u2003", 1.0)]


def test_judge_replies_become_verdicts(judge):
    cases = [{"query": f"q{index}", "answer": directive(faithfulness=reply, relevance="0", correctness=reply),
              "contexts": ["c"], "reference_answer": "r"} for index, (reply, _) in enumerate(VERDICTS)]
    report = evaluate_generation(judge, cases)
    assert [(row["faithfulness"], row["correctness"]) for row in report["per_case"]] == [
        (verdict, verdict) for _, verdict in VERDICTS]
    assert report["answer_relevance_macro"] == 0.0
    assert report["faithfulness_macro"] == sum(verdict for _, verdict in VERDICTS) / len(VERDICTS)


def test_correctness_only_where_a_reference_is_given_and_not_skipped(judge, judge_server):
    cases = [{"query": "with", "answer": directive(correctness="0"), "contexts": [], "reference_answer": "r"},
             {"query": "empty reference", "answer": "a", "contexts": [], "reference_answer": ""},
             {"query": "without", "answer": "a", "contexts": []}]
    report = evaluate_generation(judge, cases)
    assert [row["correctness"] for row in report["per_case"]] == [0.0, 1.0, None]
    assert report["correctness_macro"] == 0.5 and len(judge_server.requests()) == 8
    judge_server.reset()
    skipped = evaluate_generation(judge, cases, skip_correctness=True)
    assert [row["correctness"] for row in skipped["per_case"]] == [None] * 3
    assert skipped["correctness_macro"] is None and len(judge_server.requests()) == 6


def test_failed_judgements_score_zero_but_a_judge_that_never_answers_raises(judge, judge_server):
    cases = [{"query": "q", "answer": directive(fail=["faithfulness"]), "contexts": []},
             {"query": "r", "answer": "a", "contexts": []}]
    report = evaluate_generation(judge, cases)
    assert [(row["faithfulness"], row["answer_relevance"]) for row in report["per_case"]] == [(0.0, 1.0), (1.0, 1.0)]
    down = [{"query": "q", "answer": directive(fail=["faithfulness", "relevance", "correctness"]), "contexts": [],
             "reference_answer": "r"}] * 2
    with pytest.raises(RuntimeError, match=r"^other: evaluate_generation: all 6 judge calls failed \(first: "
                                           r"provider error: 500 Internal Server Error: .*judge down \(faithfulness\)"):
        evaluate_generation(judge, down)
    unreachable = OpenAIChat(api_key="sk-test", model="m", base_url="http://127.0.0.1:9/v1")
    with pytest.raises(RuntimeError, match=r"^other: evaluate_generation: all 2 judge calls failed \(first: provider error: send: "):
        evaluate_generation(unreachable, [{"query": "q", "answer": "a", "contexts": []}])


def test_cases_come_back_in_input_order_whatever_finished_first(judge):
    cases = [{"query": "A", "answer": directive(delay_ms=300, faithfulness="0"), "contexts": []},
             {"query": "B", "answer": directive(delay_ms=150), "contexts": []},
             {"query": "A", "answer": "now", "contexts": []}]
    report = evaluate_generation(judge, cases, max_concurrency=U64_MAX)
    assert [(row["query"], row["faithfulness"]) for row in report["per_case"]] == [("A", 0.0), ("B", 1.0),
                                                                                  ("A", 1.0)]
    assert report["n_cases"] == 3 and report["faithfulness_macro"] == 2 / 3


def test_the_judge_is_asked_one_case_at_a_time_with_max_concurrency_zero(judge, judge_server):
    cases = [{"query": f"q{index}", "answer": directive(delay_ms=20), "contexts": []} for index in range(4)]
    evaluate_generation(judge, cases, max_concurrency=0)
    assert judge_server.peak_overlap() == 1


@pytest.mark.parametrize("judge_argument, cases, kwargs, exception, message", [
    ("judge", ({"query": "q", "answer": "a", "contexts": []},), {}, TypeError,
     "^argument 'cases': 'tuple' object cannot be converted to 'PyList'$"),
    ("judge", [], {"skip_correctness": 0}, TypeError,
     "^argument 'skip_correctness': 'int' object cannot be converted to 'PyBool'$"),
    ("not a model", [], {}, ValueError, "^model must be OpenAIChat, "),
    ("judge", ["q"], {}, ValueError, "^each case must be a dict$"),
    ("judge", [{"answer": "a", "contexts": []}], {}, ValueError, "^missing 'query'$"),
    ("judge", [{"query": "q", "contexts": []}], {}, ValueError, "^missing 'answer'$"),
    ("judge", [{"query": "q", "answer": "a"}], {}, ValueError, "^missing 'contexts'$"),
    ("judge", [{"query": "q", "answer": "a", "contexts": "c"}], {}, TypeError, "^Can't extract `str` to `Vec`$"),
    ("judge", [{"query": "q", "answer": "a", "contexts": [], "reference_answer": "r"},
               {"query": "q", "answer": "a", "contexts": [], "reference_answer": None}], {}, TypeError,
     "^'NoneType' object cannot be converted to 'PyString'$"),
    ("judge", [], {}, RuntimeError, "^other: evaluate_generation: empty cases$"),
])
def test_evaluate_generation_refuses_bad_input_before_any_judge_call(judge, judge_server, judge_argument, cases,
                                                                      kwargs, exception, message):
    with pytest.raises(exception, match=message):
        evaluate_generation(judge if judge_argument == "judge" else judge_argument, cases, **kwargs)
    assert judge_server.requests() == []


# ---- the metrics against reference implementations --------------------------------------

POOL = list("abcdefgh")


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_metrics_agree_with_ranx_and_trec_eval(data):
    ranx = pytest.importorskip("ranx")
    pytrec_eval = pytest.importorskip("pytrec_eval")
    k = data.draw(st.integers(1, 9), label="k")
    queries = [f"q{index}" for index in range(data.draw(st.integers(1, 4), label="queries"))]
    rankings = {query: data.draw(st.permutations(POOL), label="ranking")[:data.draw(st.integers(0, 8))]
                for query in queries}
    relevant = {query: data.draw(st.sets(st.sampled_from(POOL), min_size=1), label="relevant") for query in queries}
    retriever, _ = ranked_retriever(POOL, rankings)
    report = evaluate_retrieval(retriever, [{"query": query, "relevant_ids": sorted(relevant[query])}
                                            for query in queries], k=k)
    # The oracles rank by score: the returned order as descending scores (ids never repeat here).
    run = {row["query"]: {doc_id: float(len(POOL) - position) for position, doc_id in enumerate(row["returned_ids"])}
           for row in report["per_query"]}
    qrels = {query: {doc_id: 1 for doc_id in relevant[query]} for query in queries}
    trec = pytrec_eval.RelevanceEvaluator(qrels, {f"recall.{k}", f"ndcg_cut.{k}", "recip_rank"}).evaluate(run)
    for row in report["per_query"]:
        expected = trec[row["query"]]
        assert row["recall"] == pytest.approx(expected[f"recall_{k}"], rel=1e-12)
        assert row["ndcg"] == pytest.approx(expected[f"ndcg_cut_{k}"], rel=1e-12)
        assert row["mrr"] == pytest.approx(expected["recip_rank"], rel=1e-12)  # the run holds k ids at most
    means = ranx.evaluate(ranx.Qrels(qrels), ranx.Run(run), [f"recall@{k}", f"mrr@{k}", f"ndcg@{k}"])
    assert report["recall_macro"] == pytest.approx(means[f"recall@{k}"], rel=1e-12)
    assert report["mrr_macro"] == pytest.approx(means[f"mrr@{k}"], rel=1e-12)
    assert report["ndcg_macro"] == pytest.approx(means[f"ndcg@{k}"], rel=1e-12)
    for row in report["per_query"]:
        assert 0.0 <= row["recall"] <= 1.0 and 0.0 <= row["mrr"] <= 1.0 and 0.0 <= row["ndcg"] <= 1.0


# ---- Ctrl-C -------------------------------------------------------------------------------

INTERRUPTED_CHILD = """
import sys, time
from tarnwick.providers import OpenAIChat
from tarnwick.retrieval import evaluate_generation
judge = OpenAIChat(api_key="sk-test", model="judge-model", base_url=sys.argv[1] + "/v1")
cases = [{"query": f"q{index}", "answer": sys.argv[2], "contexts": []} for index in range(3)]
print("ready", flush=True)
try:
    evaluate_generation(judge, cases, max_concurrency=2)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.read()
"""


def test_ctrl_c_stops_an_evaluation_and_the_judge_calls_it_started(judge_server):
    judge_server.reset()
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, judge_server.url, directive(delay_ms=600_000)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 30
        while len(judge_server.requests()) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(judge_server.requests()) == 2  # the two cases in flight, each at its first question
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"

        used = {request["connection"] for request in judge_server.requests()}

        def all_closed():
            return all(item["closed_at"] is not None for item in judge_server.control("GET", "/_fake/connections")
                       if item["id"] in used)

        while not all_closed() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert all_closed(), "a judge call outlived the interrupted evaluation"
        assert len(judge_server.requests()) == 2 and child.poll() is None
    finally:
        child.stdin.close()
        child.wait(timeout=30)
        child.stdout.close()
