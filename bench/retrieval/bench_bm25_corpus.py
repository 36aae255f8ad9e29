"""Bm25Index on a real corpus of 200,000 passages against bm25s (method
"lucene", k1 1.5, b 0.75) and rank-bm25, in the same run: the text of the
Python 3.11 documentation (Debian's python3.11-doc, its reStructuredText
sources) and the READMEs of the npm packages under build/deps/npm, cut into
overlapping windows of 40 words. The words are lower-cased runs of at least
two ASCII letters or digits, so that our tokeniser and bm25s' give the same
tokens; bm25s is checked as the score oracle first. 300 queries of two to
four words taken from the passages, top 10. Skipped when the corpus or the
peers are missing (benchmark peers only)."""
from __future__ import annotations

import pathlib
import random
import re
import time

from harness import Result, best_seconds
from tarnwick.retrieval import Bm25Index

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [(pathlib.Path("/usr/share/doc/python3.11/html/_sources"), "*.txt"),
           (ROOT / "build" / "deps" / "npm" / "node_modules", "README.md")]
PASSAGES, WINDOW, QUERIES, K = 200_000, 40, 300, 10
WORD = re.compile(r"[a-z0-9]{2,}")


def corpus_words() -> list[str]:
    words: list[str] = []
    for folder, pattern in SOURCES:
        for path in sorted(folder.rglob(pattern)):
            words.extend(WORD.findall(path.read_text(errors="replace").lower()))
    return words


def run() -> list[Result]:
    try:
        import bm25s
        from rank_bm25 import BM25Okapi
    except ImportError:
        return []
    words = corpus_words()
    if len(words) < 10 * WINDOW:
        return []
    stride = max(1, (len(words) - WINDOW) // PASSAGES)
    passages = [words[start:start + WINDOW] for start in range(0, stride * PASSAGES, stride)]
    passages = [passage for passage in passages if passage][:PASSAGES]
    rng = random.Random(11)
    queries = [rng.sample(rng.choice(passages), rng.randint(2, 4)) for _ in range(QUERIES)]
    texts = [" ".join(passage) for passage in passages]
    query_texts = [" ".join(query) for query in queries]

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
    for query, text in zip(queries[:20], query_texts[:20]):
        _, scores = oracle.retrieve([query], k=3, show_progress=False)
        ours = [hit["score"] for hit in index.search(text, 3)]
        assert all(abs(a - 2.5 * float(b)) <= 1e-4 * a for a, b in zip(ours, scores[0])), (ours, scores)

    native = best_seconds(lambda: [index.search(text, K) for text in query_texts], repeats=3)
    single = best_seconds(lambda: oracle.retrieve(queries, k=K, show_progress=False, n_threads=1), repeats=3)
    eight = best_seconds(lambda: oracle.retrieve(queries, k=K, show_progress=False, n_threads=8), repeats=3)
    okapi = BM25Okapi(passages[:PASSAGES], k1=1.5, b=0.75)
    okapi_search = best_seconds(lambda: [okapi.get_top_n(query, passages, n=K) for query in queries[:3]], repeats=1)
    name = f"Bm25Index.search, {len(passages) // 1000}k real passages top 10"
    return [
        Result(name, "q/s", QUERIES / native, "bm25s retrieve (lucene, one thread)", QUERIES / single),
        Result(name, "q/s", QUERIES / native, "bm25s retrieve (lucene, 8 threads)", QUERIES / eight),
        Result(name, "q/s", QUERIES / native, "rank-bm25 BM25Okapi.get_top_n", 3 / okapi_search),
        Result(f"Bm25Index.add with tokenising, {len(passages) // 1000}k real passages", "ms", ours_build * 1e3,
               "bm25s tokenize + index", peer_build * 1e3),
    ]
