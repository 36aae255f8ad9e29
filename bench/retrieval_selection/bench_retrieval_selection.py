"""Document selection on 1,000 candidates of 768 dimensions.

- mmr_select picking k = 20 beside a numpy greedy MMR (normalise, one
  matrix-vector product for relevance, then per pick a similarity of every
  candidate to the picked set and an argmax), both from the same Python
  lists, in the same run, the sides taking turns; and both from the same
  numpy float32 arrays (read as buffers, without an object per number).
  Goal: at least 5x.
- embedding_redundant_filter at threshold 0.95 beside a numpy loop over the
  kept set, numpy's BLAS pinned to one thread (threadpoolctl). The two must
  agree on the picks before anything is timed. Both start from the same
  Python lists and compare each candidate with every vector kept before it
  (about 490,000 dot products of 768): numpy normalises the rows once and
  takes one matrix-vector product per candidate over the kept rows; ours
  takes each vector's sum of squares once and the dot products of a group
  of 64 candidates with the kept vectors, tile by tile, on every core.

Run with OPENBLAS_* unset so numpy uses its normal thread count for MMR."""
import numpy as np
from threadpoolctl import threadpool_limits

from harness import Result, best_seconds

from tarnwick.retrieval import embedding_redundant_filter, mmr_select

COUNT, DIMENSIONS, K = 1000, 768, 20


def inputs(seed=11):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((COUNT, DIMENSIONS)).astype(np.float32)
    vectors[500:520] = vectors[3] + 0.001  # near duplicates for the filter
    query = rng.standard_normal(DIMENSIONS).astype(np.float32)
    docs = [{"content": str(i), "id": str(i)} for i in range(COUNT)]
    return query.tolist(), docs, vectors.tolist()


def numpy_mmr(query, vectors, k, lambda_mult=0.5):
    matrix = np.asarray(vectors, dtype=np.float32)
    query = np.asarray(query, dtype=np.float32)
    matrix = matrix / np.maximum(np.linalg.norm(matrix, axis=1, keepdims=True), 1e-12)
    relevance = matrix @ (query / max(np.linalg.norm(query), 1e-12))
    picked = []
    redundancy = np.full(len(matrix), -np.inf, dtype=np.float32)
    available = np.ones(len(matrix), dtype=bool)
    for _ in range(min(k, len(matrix))):
        current = redundancy if picked else np.zeros_like(relevance)
        scores = lambda_mult * relevance - (1 - lambda_mult) * current
        scores[~available] = -np.inf
        best = int(np.argmax(scores))
        picked.append(best)
        available[best] = False
        redundancy = np.maximum(redundancy, matrix @ matrix[best])
    return picked


def numpy_filter(vectors, threshold=0.95):
    matrix = np.asarray(vectors, dtype=np.float32)
    matrix = matrix / np.maximum(np.linalg.norm(matrix, axis=1, keepdims=True), 1e-12)
    kept_rows = np.empty_like(matrix)  # the kept vectors, packed, so no row is gathered twice
    kept = []
    for index in range(len(matrix)):
        if not kept or not (kept_rows[:len(kept)] @ matrix[index] >= threshold).any():
            kept_rows[len(kept)] = matrix[index]
            kept.append(index)
    return kept


def one_thread(function, *arguments):
    with threadpool_limits(limits=1, user_api="blas"):
        return function(*arguments)


def run() -> list[Result]:
    query, docs, vectors = inputs()
    ours = [int(doc["id"]) for doc in mmr_select(query, docs, vectors, K, 0.5)]
    theirs = numpy_mmr(query, vectors, K)
    assert ours == theirs, (ours, theirs)
    kept = [int(doc["id"]) for doc in embedding_redundant_filter(docs, vectors, 0.95)]
    assert kept == numpy_filter(vectors) == one_thread(numpy_filter, vectors), "redundancy filters disagree"

    query_array = np.asarray(query, dtype=np.float32)
    vector_array = np.asarray(vectors, dtype=np.float32)
    assert [int(doc["id"]) for doc in mmr_select(query_array, docs, vector_array, K, 0.5)] == theirs

    results = []
    for name, ours_call, baseline_name, theirs_call in [
        ("mmr_select k=20 of 1000x768", lambda: mmr_select(query, docs, vectors, K, 0.5),
         "numpy greedy MMR", lambda: numpy_mmr(query, vectors, K)),
        ("mmr_select k=20 of 1000x768, numpy arrays", lambda: mmr_select(query_array, docs, vector_array, K, 0.5),
         "numpy greedy MMR, numpy arrays", lambda: numpy_mmr(query_array, vector_array, K)),
        ("embedding_redundant_filter 1000x768", lambda: embedding_redundant_filter(docs, vectors, 0.95),
         "numpy redundancy loop, one thread", lambda: one_thread(numpy_filter, vectors)),
    ]:
        best_ours = best_theirs = float("inf")
        for _ in range(4):
            best_ours = min(best_ours, best_seconds(ours_call, repeats=3))
            best_theirs = min(best_theirs, best_seconds(theirs_call, repeats=3))
        results.append(Result(name, "calls/s", 1 / best_ours, baseline_name, 1 / best_theirs))
    return results


if __name__ == "__main__":
    for result in run():
        print(f"{result.name}\t{result.unit}\t{result.figure:.1f}\t{result.baseline_name}\t{result.baseline:.1f}"
              f"\tratio {result.ratio:.2f}")
