"""HnswVectorStore against hnswlib (M 16, ef_construction 200, cosine) over
the same clustered vectors, widths 128 and 384, in the same run: the build
time (goal: at most 1.2 times hnswlib's), and for ef 16 to 256 each side's
recall@10 against the exact answer (faiss IndexFlatIP over unit vectors) and
its queries per second, one query per call on one thread, the sides taking
turns. The goal figure is the queries per second at equal recall: ours at
each ef beside hnswlib's read off its own recall curve at our recall
(linear between its measured points; goal: at least 0.9).

Default: 10,000 points and 200 queries per width; full size (100,000 points,
1,000 queries): TARNWICK_BENCH_FULL=1, or --full when run directly; any
size with --points N (and one width with --width W) when run directly. Skipped
when hnswlib is not installed (it is a benchmark peer only)."""
from __future__ import annotations

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result, paired_best_per_call_with_cpu  # noqa: E402
from hnsw_data import centres_of, clustered, exact_top, full_size, recall  # noqa: E402
from tarnwick.retrieval import HnswVectorStore  # noqa: E402

K = 10
EFS = (16, 32, 64, 128, 256)
WIDTHS = (128, 384)


def interpolated(curve: list[tuple[float, float]], at_recall: float) -> float:
    """The best rate a (recall, rate) curve reaches at `at_recall` or more:
    the curve is first made its frontier (each recall gets the best rate of
    any point at that recall or above), then read linearly between the two
    points around `at_recall`; beyond its ends it keeps the end's rate."""
    frontier: list[tuple[float, float]] = []
    for point_recall, point_rate in sorted(curve, reverse=True):
        best = max(point_rate, frontier[-1][1]) if frontier else point_rate
        frontier.append((point_recall, best))
    frontier.reverse()  # ascending recall, falling rate
    if at_recall <= frontier[0][0]:
        return frontier[0][1]
    for (low_recall, low_rate), (high_recall, high_rate) in zip(frontier, frontier[1:]):
        if at_recall <= high_recall:
            if high_recall == low_recall:
                return high_rate
            share = (at_recall - low_recall) / (high_recall - low_recall)
            return low_rate + share * (high_rate - low_rate)
    return frontier[-1][1]


def measure_width(hnswlib, width: int, count: int, query_count: int) -> list[Result]:
    random = np.random.default_rng(width)
    centres = centres_of(random, width)
    data = clustered(random, count, width, centres)
    queries = clustered(random, query_count, width, centres)
    exact = exact_top(data, queries, K)
    data_lists, query_lists = data.tolist(), queries.tolist()
    documents = [{"content": "", "id": str(index)} for index in range(count)]

    started = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=width)
    index.init_index(max_elements=count, ef_construction=200, M=16)
    index.add_items(data, np.arange(count))
    theirs_build = time.perf_counter() - started
    index.set_num_threads(1)

    # The vectors arrive as Python lists either way; ours converts them in
    # add, and the first search builds the graph.
    stores = {}
    started = time.perf_counter()
    stores[EFS[0]] = HnswVectorStore(ef_search=EFS[0])
    stores[EFS[0]].add(documents, data_lists)
    stores[EFS[0]].similarity_search(query_lists[0], k=K)
    ours_build = time.perf_counter() - started

    results = [Result(f"HNSW build {count // 1000}k x {width}", "ms", ours_build * 1e3,
                      "hnswlib add_items, all threads", theirs_build * 1e3)]
    ours_curve, theirs_curve = [], []
    for ef in EFS:
        # ef_search is fixed at construction: one store per ef, each built
        # like the first (their graphs differ only by chance).
        if ef not in stores:
            stores[ef] = HnswVectorStore(ef_search=ef)
            stores[ef].add(documents, data_lists)
            stores[ef].similarity_search(query_lists[0], k=K)
        store = stores.pop(ef)
        index.set_ef(ef)
        ours_ids = [[int(hit["id"]) for hit in store.similarity_search(query, k=K)] for query in query_lists]
        theirs_ids = [labels.tolist() for labels in index.knn_query(queries, k=K, num_threads=1)[0]]
        # Rounded: a difference below one hit in a thousand is no difference.
        ours_recall = round(recall(ours_ids, exact, K), 3)
        theirs_recall = round(recall(theirs_ids, exact, K), 3)

        def ours(calls: int) -> None:
            for query in query_lists[:calls]:
                store.similarity_search(query, k=K)

        def theirs(calls: int) -> None:
            for query in queries[:calls]:
                index.knn_query(query, k=K)

        (ours_ns, _), (theirs_ns, _) = paired_best_per_call_with_cpu(ours, theirs, query_count, repeats=5)
        ours_rate, theirs_rate = 1e9 / ours_ns, 1e9 / theirs_ns
        ours_curve.append((ours_recall, ours_rate))
        theirs_curve.append((theirs_recall, theirs_rate))
        results.append(Result(f"HNSW {width}d ef {ef}: q/s (recall@10 {ours_recall:.3f})", "q/s", ours_rate,
                              f"hnswlib, one thread (recall@10 {theirs_recall:.3f})", theirs_rate))
        del store
    reported: set[float] = set()
    for ours_recall, ours_rate in ours_curve:
        # Once recall stops rising, a larger ef only costs: compare the
        # first ef at each recall.
        if ours_recall in reported:
            continue
        reported.add(ours_recall)
        results.append(Result(f"HNSW {width}d q/s at equal recall {ours_recall:.3f}", "q/s", ours_rate,
                              "hnswlib at that recall (interpolated)", interpolated(theirs_curve, ours_recall)))
    return results


def run(count: int | None = None, widths: tuple[int, ...] = WIDTHS) -> list[Result]:
    try:
        import hnswlib
    except ImportError:
        return []
    if count is None:
        count, query_count = (100_000, 1_000) if full_size() else (10_000, 200)
    else:
        query_count = 1_000
    results: list[Result] = []
    for width in widths:
        results.extend(measure_width(hnswlib, width, count, query_count))
    return results


if __name__ == "__main__":
    # --points N [--width W]: one size of your choice (1,000 queries), e.g. 50000 at width 128.
    arguments = sys.argv[1:]
    points = int(arguments[arguments.index("--points") + 1]) if "--points" in arguments else None
    chosen = (int(arguments[arguments.index("--width") + 1]),) if "--width" in arguments else WIDTHS
    for result in run(points, chosen):
        print(f"{result.name:<55} {result.figure:>12.2f}  {result.baseline_name:<45} {result.baseline:>12.2f}"
              f"  {result.ratio:5.2f}  ({result.unit})")
