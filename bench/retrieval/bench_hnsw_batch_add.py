"""Searches while a batch is added: HnswVectorStore holding clustered vectors
of width 128 (its graph built), searched top 10 from one thread while another
thread adds a batch of 10,000 documents. The baseline is the same searches
on a twin store that no one writes to (the same documents, its own graph),
taking turns with them on the same thread while the add runs, so that both
meet the same moments of the machine: on a busy one, a time slice lost to
another program lands in both, and the ratio counts what the add itself
costs a search (a lock it waits for, an insert it waits behind). The figure
is the 99th percentile of a search's time on the written store, the
baseline that of the twin's, in the worst of five rounds (each on stores of
its own); goal: at most 3 times in every round. Every search must return 10
hits, and the batch's last document must be found once the add returned.
With every processor busy, about one search in a hundred loses its processor
for a scheduler tick (4 ms) on either store; the written store's searches
take a little longer, so its share can cross the percentile when the twin's
does not: the counts of searches over 10 ms show which waits were the add's.
Beside them, the longest a pure-Python thread ticking every millisecond went
without running during an add (the interpreter lock held while the add reads
its lists), in the worst round.

Default: 20,000 stored points; full size (50,000): TARNWICK_BENCH_FULL=1,
or --full when run directly."""
from __future__ import annotations

import pathlib
import sys
import threading
import time
import typing

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result  # noqa: E402
from hnsw_data import centres_of, clustered, full_size  # noqa: E402
from tarnwick.retrieval import HnswVectorStore  # noqa: E402

WIDTH, K, BATCH, IDLE_SEARCHES, ROUNDS = 128, 10, 10_000, 500, 5
# A search this long waited for something other than its own work: counted
# on both sides beside the percentiles.
SLOW = 0.010


def p99(seconds: list[float]) -> float:
    return float(np.percentile(np.array(seconds), 99))


class Round(typing.NamedTuple):
    during: float  # p99 of the written store's searches, seconds
    idle: float    # p99 of the twin's meanwhile
    searches: int  # on each store during the add
    slow_during: int  # searches longer than SLOW on the written store
    slow_idle: int    # and on the twin
    ticker_gap: float  # the longest a ticking Python thread waited meanwhile, seconds

    @property
    def ratio(self) -> float:
        return self.during / self.idle


def measure_round(count: int, seed: int) -> Round:
    random = np.random.default_rng(seed)
    centres = centres_of(random, WIDTH)
    data = clustered(random, count + BATCH, WIDTH, centres)
    query_lists = clustered(random, 256, WIDTH, centres).tolist()
    written, twin = HnswVectorStore(), HnswVectorStore()
    for store in (written, twin):
        store.add([{"content": "", "id": str(index)} for index in range(count)], data[:count].tolist())
        store.similarity_search(query_lists[0], k=K)  # the first search builds the graph

    def timed_search(store: HnswVectorStore, index: int) -> float:
        started = time.perf_counter()
        hits = store.similarity_search(query_lists[index % len(query_lists)], k=K)
        elapsed = time.perf_counter() - started
        assert len(hits) == K
        return elapsed

    for index in range(IDLE_SEARCHES):  # warm both
        timed_search(written, index)
        timed_search(twin, index)
    # Made before the writer starts; the add reads the lists itself, a slice
    # at a time with the interpreter lock let go between slices.
    documents = [{"content": "", "id": str(index)} for index in range(count, count + BATCH)]
    vectors = data[count:].tolist()
    adding = threading.Thread(target=written.add, args=(documents, vectors))
    during: list[float] = []
    idle: list[float] = []
    ticks: list[float] = []
    ticking = threading.Event()

    def tick() -> None:
        while not ticking.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    adding.start()
    while adding.is_alive():
        during.append(timed_search(written, len(during)))
        idle.append(timed_search(twin, len(idle)))
    adding.join()
    ticking.set()
    ticker.join()
    assert written.similarity_search(data[-1].tolist(), k=1)[0]["id"] == str(count + BATCH - 1)
    return Round(p99(during), p99(idle), len(during), sum(elapsed > SLOW for elapsed in during),
                 sum(elapsed > SLOW for elapsed in idle), float(np.max(np.diff(ticks), initial=0.0)))


def run() -> list[Result]:
    count = 50_000 if full_size() else 20_000
    rounds = [measure_round(count, 31 + round_idx) for round_idx in range(ROUNDS)]
    ratios = ", ".join(f"{measured.ratio:.2f}" for measured in rounds)
    worst = max(rounds, key=lambda measured: measured.ratio)
    slow = f"{sum(m.slow_during for m in rounds)} vs {sum(m.slow_idle for m in rounds)}"
    gap = max(measured.ticker_gap for measured in rounds)
    return [Result(f"HNSW search p99 during a {BATCH // 1000}k add, {count // 1000}k x {WIDTH}, worst of {ROUNDS} "
                   f"rounds ({worst.searches} searches; each round {ratios}; over {SLOW * 1e3:.0f} ms: {slow}; "
                   f"longest ticker gap {gap * 1e3:.1f} ms)", "ms",
                   worst.during * 1e3, "the same searches meanwhile, a twin store no one writes", worst.idle * 1e3)]


if __name__ == "__main__":
    for result in run():
        print(f"{result.name}\n  {result.figure:8.3f}  {result.baseline_name:<30} {result.baseline:>8.3f}"
              f"  {result.ratio:6.2f}  ({result.unit})")
