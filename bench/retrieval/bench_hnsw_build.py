"""A bulk build: HnswVectorStore taking 50,000 clustered vectors of width 128
(the add, then the first search, which builds the graph on every data-parallel
thread) against hnswlib's add_items over the same float32 matrix on all
threads, both M 16 and ef_construction 200, in the same run. Ours is timed
from the Python call, so it also pays for reading the documents and the
vectors out of Python lists; hnswlib reads the matrix where it lies. The
sides take turns, best of three each; the processor time of every thread
of that build is shown beside it. Each side's recall@10 at ef 64 on the
same 200 queries is measured against the exact answer and ours must be at
least hnswlib's less 0.01: the same work, not a shallower graph. Two more
rows feed both sides the same vectors in the other forms callers have them
in: NumPy rows (`list(matrix)`, which hnswlib makes a matrix of) and the
matrix itself. Goal: at most 1.0 in every row.

Default: 50,000 points; any size with --points N when run directly. Skipped
when hnswlib is not installed (it is a benchmark peer only)."""
from __future__ import annotations

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result  # noqa: E402
from hnsw_data import centres_of, clustered, exact_top, recall  # noqa: E402
from tarnwick.retrieval import HnswVectorStore  # noqa: E402

WIDTH, K, QUERIES, EF, EF_CONSTRUCTION, LINKS, REPEATS = 128, 10, 200, 64, 200, 16, 3


def point_count() -> int:
    if "--points" in sys.argv:
        return int(sys.argv[sys.argv.index("--points") + 1])
    return 50_000


def run() -> list[Result]:
    try:
        import hnswlib
    except ImportError:
        return []
    count = point_count()
    random = np.random.default_rng(41)
    centres = centres_of(random, WIDTH)
    data = clustered(random, count, WIDTH, centres)
    queries = clustered(random, QUERIES, WIDTH, centres)
    exact = exact_top(data, queries, K)
    documents = [{"content": "", "id": str(index)} for index in range(count)]
    data_lists, query_lists = data.tolist(), queries.tolist()

    def ours(vectors) -> tuple[float, float, HnswVectorStore]:
        started, cpu_started = time.perf_counter(), time.process_time()
        store = HnswVectorStore(ef_search=EF, ef_construction=EF_CONSTRUCTION)
        store.add(documents, vectors)
        store.similarity_search(query_lists[0], k=K)  # the first search builds the graph
        return time.perf_counter() - started, time.process_time() - cpu_started, store

    def theirs(vectors) -> tuple[float, float, object]:
        started, cpu_started = time.perf_counter(), time.process_time()
        index = hnswlib.Index(space="cosine", dim=WIDTH)
        index.init_index(max_elements=count, ef_construction=EF_CONSTRUCTION, M=LINKS)
        index.add_items(vectors, np.arange(count))
        return time.perf_counter() - started, time.process_time() - cpu_started, index

    results = []
    # (what ours is fed, what hnswlib is fed, how the row names them)
    for ours_fed, theirs_fed, form in ((data_lists, data, None), (list(data), list(data), "list(matrix)"),
                                       (data, data, "the float32 matrix")):
        # (wall, processor time of every thread) of each side's fastest build.
        ours_best, theirs_best = (float("inf"), 0.0), (float("inf"), 0.0)
        for _ in range(REPEATS):
            ours_seconds, ours_cpu, store = ours(ours_fed)
            theirs_seconds, theirs_cpu, index = theirs(theirs_fed)
            ours_best = min(ours_best, (ours_seconds, ours_cpu))
            theirs_best = min(theirs_best, (theirs_seconds, theirs_cpu))

        found_ours = [[int(hit["id"]) for hit in store.similarity_search(query, k=K)] for query in query_lists]
        index.set_ef(EF)
        found_theirs = [labels.tolist() for labels in index.knn_query(queries, k=K)[0]]
        ours_recall, theirs_recall = recall(found_ours, exact, K), recall(found_theirs, exact, K)
        assert ours_recall >= theirs_recall - 0.01, (ours_recall, theirs_recall)
        fed = f", both fed {form}" if form else ""
        results.append(Result(f"HNSW bulk build {count // 1000}k x {WIDTH}, every thread{fed} "
                              f"(recall@10 {ours_recall:.3f})", "ms", ours_best[0] * 1e3,
                              f"hnswlib add_items, every thread (recall@10 {theirs_recall:.3f})",
                              theirs_best[0] * 1e3, ours_best[1] * 1e3, theirs_best[1] * 1e3))
    return results

if __name__ == "__main__":
    for result in run():
        print(f"{result.name:<60} {result.figure:>10.1f}  {result.baseline_name:<50} {result.baseline:>10.1f}"
              f"  {result.ratio:5.2f}  ({result.unit}; processor time {result.cpu:.0f} vs {result.baseline_cpu:.0f})")
