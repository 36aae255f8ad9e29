"""Searches while a batch is added: HnswVectorStore holding clustered vectors
of width 128 (its graph built), searched top 10 from one thread while another
thread adds a batch of 10,000 documents, beside the same searches with no
writer in the same round (half just before the add, half just after, so
that both halves meet the machine as the add did). The figure is the 99th
percentile of a search's time during the add, the baseline the idle one, in
the worst of five rounds (each on a store of its own); goal: at most 3 times
in every round. Every search during the add must return 10 hits, and the
batch's last document must be found once the add returned.

On a machine whose other work takes processors from the searching thread,
the idle percentile takes those preemptions too; the figure counts what
the add itself costs a search: a lock it waits for, an insert it waits
behind.

Default: 20,000 stored points; full size (50,000): TARNWICK_BENCH_FULL=1,
or --full when run directly."""
from __future__ import annotations

import pathlib
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result  # noqa: E402
from hnsw_data import centres_of, clustered, full_size  # noqa: E402
from tarnwick.retrieval import HnswVectorStore  # noqa: E402

WIDTH, K, BATCH, IDLE_SEARCHES, ROUNDS = 128, 10, 10_000, 2_000, 5


def p99(seconds: list[float]) -> float:
    return float(np.percentile(np.array(seconds), 99))


def measure_round(count: int, seed: int) -> tuple[float, float, int]:
    """(p99 during the add, idle p99, searches during the add), in seconds."""
    random = np.random.default_rng(seed)
    centres = centres_of(random, WIDTH)
    data = clustered(random, count + BATCH, WIDTH, centres)
    query_lists = clustered(random, 256, WIDTH, centres).tolist()
    store = HnswVectorStore()
    store.add([{"content": "", "id": str(index)} for index in range(count)], data[:count].tolist())
    store.similarity_search(query_lists[0], k=K)  # the first search builds the graph

    def timed_search(index: int) -> float:
        started = time.perf_counter()
        hits = store.similarity_search(query_lists[index % len(query_lists)], k=K)
        elapsed = time.perf_counter() - started
        assert len(hits) == K
        return elapsed

    idle = [timed_search(index) for index in range(IDLE_SEARCHES // 2)]
    # Converted before the writer starts: the figure is the store's, not the
    # interpreter lock's while Python lists are read.
    documents = [{"content": "", "id": str(index)} for index in range(count, count + BATCH)]
    vectors = data[count:].tolist()
    adding = threading.Thread(target=store.add, args=(documents, vectors))
    during: list[float] = []
    adding.start()
    while adding.is_alive():
        during.append(timed_search(len(during)))
    adding.join()
    assert store.similarity_search(data[-1].tolist(), k=1)[0]["id"] == str(count + BATCH - 1)
    idle += [timed_search(index) for index in range(IDLE_SEARCHES // 2)]
    return p99(during), p99(idle), len(during)


def run() -> list[Result]:
    count = 50_000 if full_size() else 20_000
    rounds = [measure_round(count, 31 + round_idx) for round_idx in range(ROUNDS)]
    ratios = ", ".join(f"{during / idle:.2f}" for during, idle, _ in rounds)
    during, idle, searches = max(rounds, key=lambda measured: measured[0] / measured[1])
    return [Result(f"HNSW search p99 during a {BATCH // 1000}k add, {count // 1000}k x {WIDTH}, worst of {ROUNDS} "
                   f"rounds ({searches} searches; each round {ratios})", "ms", during * 1e3,
                   "the same searches, no writer", idle * 1e3)]


if __name__ == "__main__":
    for result in run():
        print(f"{result.name}\n  {result.figure:8.3f}  {result.baseline_name:<30} {result.baseline:>8.3f}"
              f"  {result.ratio:6.2f}  ({result.unit})")
