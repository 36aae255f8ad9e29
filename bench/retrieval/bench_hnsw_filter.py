"""A filter that admits 1% of the documents: HnswVectorStore's filtered
search (top 10, ef_search 64) over clustered vectors of width 128, each
document's metadata {"group": position % 100}, the query's filter one group.
Goal: every search returns 10 documents, at recall@10 of at least 0.95
against the exact answer among the admitted documents (faiss IndexFlatIP).
Beside it in the same run: the recall of hnswlib's own filtered search over
the same vectors (a Python filter function, ef 64), and the rate of
MemoryVectorStore's exact filtered scan against ours.

Default: 10,000 points; full size (100,000): TARNWICK_BENCH_FULL=1, or
--full when run directly. Skipped when hnswlib is not installed."""
from __future__ import annotations

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result, paired_best_per_call_with_cpu  # noqa: E402
from hnsw_data import centres_of, clustered, exact_top, full_size, recall  # noqa: E402
from tarnwick.retrieval import HnswVectorStore, MemoryVectorStore  # noqa: E402

WIDTH, K, GROUPS, QUERIES, EF = 128, 10, 100, 100, 64


def run() -> list[Result]:
    try:
        import hnswlib
    except ImportError:
        return []
    count = 100_000 if full_size() else 10_000
    random = np.random.default_rng(31)
    centres = centres_of(random, WIDTH)
    data = clustered(random, count, WIDTH, centres)
    queries = clustered(random, QUERIES, WIDTH, centres)
    groups = [int(group) for group in random.integers(0, GROUPS, QUERIES)]
    query_lists = queries.tolist()

    # The exact answer within each query's group.
    members = {group: np.arange(group, count, GROUPS) for group in set(groups)}
    exact = np.stack([members[group][exact_top(data[members[group]], queries[index:index + 1], K)[0]]
                      for index, group in enumerate(groups)])

    documents = [{"content": "", "id": str(index), "metadata": {"group": index % GROUPS}} for index in range(count)]
    store = HnswVectorStore(ef_search=EF)
    store.add(documents, data.tolist())
    scan = MemoryVectorStore()
    scan.add(documents, data.tolist())

    def ours_search(index: int) -> list[dict]:
        return store.similarity_search(query_lists[index], k=K, filter={"group": groups[index]})

    found = [ours_search(index) for index in range(QUERIES)]
    assert all(len(hits) == K for hits in found), "a filtered search returned fewer than k"
    ours_recall = recall([[int(hit["id"]) for hit in hits] for hits in found], exact, K)

    index = hnswlib.Index(space="cosine", dim=WIDTH)
    index.init_index(max_elements=count, ef_construction=200, M=16)
    index.add_items(data, np.arange(count))
    index.set_ef(EF)
    theirs = []
    for position, group in enumerate(groups):
        labels, _ = index.knn_query(queries[position], k=K, num_threads=1,
                                    filter=lambda label, group=group: label % GROUPS == group)
        theirs.append(labels[0].tolist())
    theirs_recall = recall(theirs, exact, K)

    def ours(calls: int) -> None:
        for position in range(calls):
            ours_search(position)

    def exact_scan(calls: int) -> None:
        for position in range(calls):
            scan.similarity_search(query_lists[position], k=K, filter={"group": groups[position]})

    (ours_ns, _), (scan_ns, _) = paired_best_per_call_with_cpu(ours, exact_scan, QUERIES, repeats=3)
    size = f"{count // 1000}k x {WIDTH}"
    return [
        Result(f"HNSW 1%-selective filter recall@10, {size}", "recall", ours_recall,
               "hnswlib filtered knn_query recall@10", theirs_recall),
        Result(f"HNSW 1%-selective filtered search, {size}", "q/s", 1e9 / ours_ns,
               "MemoryVectorStore exact filtered scan", 1e9 / scan_ns),
    ]


if __name__ == "__main__":
    for result in run():
        print(f"{result.name:<50} {result.figure:>10.3f}  {result.baseline_name:<45} {result.baseline:>10.3f}"
              f"  {result.ratio:6.2f}  ({result.unit})")
