"""Bm25Index search and build against bm25s (method "lucene", k1 1.5, b 0.75,
fed the same tokens: its scores are ours divided by k1 + 1) and rank-bm25
(BM25Okapi), in the same run, on two corpora:
- 20,000 synthetic passages of a Zipf-like vocabulary, 200 queries of three
  words;
- 200,000 real passages: the text of the Python 3.11 documentation (Debian's
  python3.11-doc, its reStructuredText sources) and the READMEs of the npm
  packages under build/deps/npm, cut into overlapping windows of 40 words
  (lower-cased runs of at least two ASCII letters or digits, so that our
  tokeniser and bm25s' give the same tokens), 300 queries of two to four
  words taken from the passages; skipped when the text is missing.
Top 10 each; bm25s is checked as the score oracle first. Skipped when the
peers are not installed (benchmark peers only)."""
from __future__ import annotations

import pathlib
import random
import re
import threading
import time

from harness import Result, best_seconds
from tarnwick.retrieval import Bm25Index

K = 10
ROOT = pathlib.Path(__file__).resolve().parents[2]
REAL_SOURCES = [(pathlib.Path("/usr/share/doc/python3.11/html/_sources"), "*.txt"),
                (ROOT / "build" / "deps" / "npm" / "node_modules", "README.md")]
REAL_PASSAGES, REAL_WINDOW = 200_000, 40
WORD = re.compile(r"[a-z0-9]{2,}")


def synthetic_corpus() -> tuple[list[list[str]], list[list[str]]]:
    rng = random.Random(3)
    vocabulary = [f"w{index}" for index in range(5_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    passages = [rng.choices(vocabulary, weights, k=rng.randint(20, 60)) for _ in range(20_000)]
    queries = [rng.choices(vocabulary[:2_000], k=3) for _ in range(200)]
    return passages, queries


def real_corpus() -> tuple[list[list[str]], list[list[str]]]:
    words: list[str] = []
    for folder, pattern in REAL_SOURCES:
        for path in sorted(folder.rglob(pattern)):
            words.extend(WORD.findall(path.read_text(errors="replace").lower()))
    if len(words) < 10 * REAL_WINDOW:
        return [], []
    stride = max(1, (len(words) - REAL_WINDOW) // REAL_PASSAGES)
    passages = [words[start:start + REAL_WINDOW] for start in range(0, stride * REAL_PASSAGES, stride)]
    passages = [passage for passage in passages if passage][:REAL_PASSAGES]
    rng = random.Random(11)
    queries = [rng.sample(rng.choice(passages), rng.randint(2, 4)) for _ in range(300)]
    return passages, queries


def search_on_threads(index: Bm25Index, query_texts: list[str], count: int) -> None:
    """Searches every query, split into `count` contiguous shares each run by
    a Python thread of its own (search releases the interpreter lock), as
    bm25s shares its queries among `count` threads."""
    if count == 1:
        for text in query_texts:
            index.search(text, K)
        return
    share = -(-len(query_texts) // count)
    workers = [threading.Thread(target=lambda part=query_texts[start:start + share]: [index.search(t, K) for t in part])
               for start in range(0, len(query_texts), share)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def compare(passages: list[list[str]], queries: list[list[str]], threads: tuple[int, ...],
            okapi_queries: int) -> tuple[Bm25Index, list[Result]]:
    """Builds our index and bm25s' on the passages, checks the scores, and
    times the searches against bm25s on each thread count and rank-bm25."""
    import bm25s
    from rank_bm25 import BM25Okapi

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
    del peer
    oracle = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    oracle.index(passages, show_progress=False)
    for words, text in zip(queries[:20], query_texts[:20]):
        _, scores = oracle.retrieve([words], k=3, show_progress=False)
        ours = [hit["score"] for hit in index.search(text, 3)]
        assert all(abs(a - 2.5 * float(b)) <= 1e-4 * a for a, b in zip(ours, scores[0])), (ours, scores)

    size = f"{len(passages) // 1000}k passages"
    results = []
    for count in threads:
        native = best_seconds(lambda: search_on_threads(index, query_texts, count), repeats=3)
        peer_search = best_seconds(lambda: oracle.retrieve(queries, k=K, show_progress=False, n_threads=count),
                                   repeats=3)
        plural = "s" if count > 1 else ""
        results.append(Result(f"Bm25Index.search, {size} top 10, {count} thread{plural}", "q/s",
                              len(queries) / native, f"bm25s retrieve (lucene, {count} thread{plural})",
                              len(queries) / peer_search))
    native = best_seconds(lambda: search_on_threads(index, query_texts, 1), repeats=3)
    okapi = BM25Okapi(passages, k1=1.5, b=0.75)
    okapi_search = best_seconds(lambda: [okapi.get_top_n(words, passages, n=K) for words in queries[:okapi_queries]],
                                repeats=1)
    results.append(Result(f"Bm25Index.search, {size} top 10", "q/s", len(queries) / native,
                          "rank-bm25 BM25Okapi.get_top_n", okapi_queries / okapi_search))
    results.append(Result(f"Bm25Index.add with tokenising, {size}", "ms", ours_build * 1e3,
                          "bm25s tokenize + index", peer_build * 1e3))
    return index, results


def run() -> list[Result]:
    try:
        import bm25s  # noqa: F401
        import rank_bm25  # noqa: F401
    except ImportError:
        return []
    passages, queries = synthetic_corpus()
    _, results = compare(passages, queries, threads=(1,), okapi_queries=10)
    texts = [" ".join(words) for words in passages]

    def single_adds(count: int) -> None:
        growing = Bm25Index()
        for text in texts[:count]:
            growing.add([{"content": text}])

    thousand = best_seconds(lambda: single_adds(1_000), repeats=3)
    ten_thousand = best_seconds(lambda: single_adds(10_000), repeats=1)
    results.insert(0, Result("Bm25Index: 10,000 one-document adds", "ms", ten_thousand * 1e3,
                             "10 x the time of 1,000 such adds", 10 * thousand * 1e3))
    passages, queries = real_corpus()
    if passages:
        results.extend(compare(passages, queries, threads=(1, 8), okapi_queries=3)[1])
    return results
