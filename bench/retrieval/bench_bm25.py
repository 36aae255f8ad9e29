"""Bm25Index search and build against bm25s (method "lucene", k1 1.5, b 0.75,
fed the same tokens: its scores are ours divided by k1 + 1) and rank-bm25
(BM25Okapi), in the same run: 20,000 synthetic passages of a Zipf-like
vocabulary, 200 queries of three words, top 10. bm25s is checked as the
score oracle first. Skipped when the peers are not installed (benchmark
peers only)."""
from __future__ import annotations

import random
import time

from harness import Result, best_seconds
from tarnwick.retrieval import Bm25Index

PASSAGES, QUERIES, K = 20_000, 200, 10


def run() -> list[Result]:
    try:
        import bm25s
        from rank_bm25 import BM25Okapi
    except ImportError:
        return []
    rng = random.Random(3)
    vocabulary = [f"w{index}" for index in range(5_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    passages = [rng.choices(vocabulary, weights, k=rng.randint(20, 60)) for _ in range(PASSAGES)]
    queries = [rng.choices(vocabulary[:2_000], k=3) for _ in range(QUERIES)]
    texts = [" ".join(words) for words in passages]
    query_texts = [" ".join(words) for words in queries]

    started = time.perf_counter()
    index = Bm25Index()
    index.add([{"content": text, "id": str(position)} for position, text in enumerate(texts)])
    ours_build = time.perf_counter() - started
    started = time.perf_counter()
    peer = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    peer.index(bm25s.tokenize(texts, stopwords=None, show_progress=False), show_progress=False)
    peer_build = time.perf_counter() - started
    oracle = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    oracle.index(passages, show_progress=False)
    for words, text in zip(queries[:10], query_texts[:10]):
        _, scores = oracle.retrieve([words], k=3, show_progress=False)
        ours = [hit["score"] for hit in index.search(text, 3)]
        assert all(abs(a - 2.5 * float(b)) <= 1e-5 * a for a, b in zip(ours, scores[0])), (ours, scores)

    native = best_seconds(lambda: [index.search(text, K) for text in query_texts], repeats=3)
    peer_search = best_seconds(lambda: oracle.retrieve(queries, k=K, show_progress=False, n_threads=1), repeats=3)
    okapi = BM25Okapi(passages, k1=1.5, b=0.75)
    okapi_search = best_seconds(lambda: [okapi.get_top_n(words, passages, n=K) for words in queries[:10]], repeats=1)
    def single_adds(count: int) -> None:
        growing = Bm25Index()
        for text in texts[:count]:
            growing.add([{"content": text}])

    thousand = best_seconds(lambda: single_adds(1_000), repeats=3)
    ten_thousand = best_seconds(lambda: single_adds(10_000), repeats=1)
    return [
        Result("Bm25Index: 10,000 one-document adds", "ms", ten_thousand * 1e3,
               "10 x the time of 1,000 such adds", 10 * thousand * 1e3),
        Result("Bm25Index.search, 20k passages top 10", "q/s", QUERIES / native,
               "bm25s retrieve (lucene, one thread)", QUERIES / peer_search),
        Result("Bm25Index.search, 20k passages top 10", "q/s", QUERIES / native,
               "rank-bm25 BM25Okapi.get_top_n", 10 / okapi_search),
        Result("Bm25Index.add with tokenising, 20k passages", "ms", ours_build * 1e3,
               "bm25s tokenize + index", peer_build * 1e3),
    ]
