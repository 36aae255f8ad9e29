"""retrieve_concurrent of 10,000 queries over a Bm25Index, 8 in flight,
beside ThreadPoolExecutor(8) mapping the index's own search over the same
queries. No goal: the figure is kept to catch regressions of the fan-out."""
from concurrent.futures import ThreadPoolExecutor

from harness import Result, best_seconds

from tarnwick.retrieval import Bm25Index, retrieve_concurrent

QUERIES = 10_000
WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"]


def run() -> list[Result]:
    index = Bm25Index()
    index.add([{"content": f"{WORDS[i % 10]} {WORDS[i // 10 % 10]} passage {i}", "id": str(i)}
               for i in range(2_000)])
    queries = [f"{WORDS[i % 10]} {WORDS[i // 7 % 10]}" for i in range(QUERIES)]

    def ours() -> list:
        return retrieve_concurrent(index, queries, k=10, max_concurrency=8)

    def theirs() -> list:
        with ThreadPoolExecutor(8) as pool:
            return list(pool.map(lambda query: index.search(query, 10), queries))

    assert ours() == theirs()
    return [Result("retrieve_concurrent, 10,000 Bm25Index queries, 8 in flight", "us/query",
                   best_seconds(ours, repeats=5) * 1e6 / QUERIES, "ThreadPoolExecutor(8) over search",
                   best_seconds(theirs, repeats=5) * 1e6 / QUERIES)]
