"""Baseline of the fusion benchmark: reciprocal-rank fusion written as the
plain Python dict loop a user would write, over the same lists of document
dicts (the first copy of each id kept, equal scores in first-seen order).

    python3 baseline_rrf_dict.py <lists file> <rrf_k> <k>

The file holds one list per line: its weight, then its ids in rank order.
Prints the fusions per second on the first line, then "<id> <score>" for
every document of the whole fused order, the check the native side makes."""
from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import best_seconds  # noqa: E402


def rrf_fuse(lists, rrf_k, k):
    scores = {}
    first = {}
    for weight, docs in lists:
        if weight == 0:
            continue
        for rank, doc in enumerate(docs):
            key = doc["id"]
            share = weight / (rank + 1 + rrf_k)
            if key in scores:
                scores[key] += share
            else:
                scores[key] = share
                first[key] = doc
    ordered = sorted(scores, key=scores.__getitem__, reverse=True)[:k]
    return [dict(first[key], score=scores[key]) for key in ordered]


def main() -> None:
    path, rrf_k, k = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    lists = []
    for line in pathlib.Path(path).read_text().splitlines():
        weight, *ids = line.split()
        lists.append((float(weight), [{"content": f"passage {doc_id} " * 8, "id": doc_id,
                                       "metadata": {"source": f"corpus/{doc_id}.txt"}} for doc_id in ids]))
    repeats = 200
    seconds = best_seconds(lambda: [rrf_fuse(lists, rrf_k, k) for _ in range(repeats)], repeats=5)
    print(f"{repeats / seconds:.3f}")
    for doc in rrf_fuse(lists, rrf_k, len(lists) * max(len(docs) for _, docs in lists)):
        print(doc["id"], repr(doc["score"]))


if __name__ == "__main__":
    main()
