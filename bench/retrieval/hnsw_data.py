"""What the HNSW benchmarks share: clustered Gaussian vectors, exact cosine
answers (faiss's IndexFlatIP over unit vectors, else numpy), recall@k, and
the size switch: each benchmark runs a short default and its full size when
TARNWICK_BENCH_FULL=1 (or --full when the file is run directly)."""
from __future__ import annotations

import os
import sys

import numpy as np

CLUSTERS = 64


def full_size() -> bool:
    return os.environ.get("TARNWICK_BENCH_FULL") == "1" or "--full" in sys.argv


def clustered(random: np.random.Generator, count: int, width: int, centres: np.ndarray | None = None) -> np.ndarray:
    """Points around CLUSTERS centres; pass the data's centres to draw queries from the same clusters."""
    if centres is None:
        centres = random.standard_normal((CLUSTERS, width), dtype=np.float32)
    # As wide as the centres themselves: clusters overlap, so that at 100,000
    # points ef 64 finds about 96% of the true ten, as real embeddings do.
    spread = random.standard_normal((count, width), dtype=np.float32)
    return (centres[random.integers(0, len(centres), count)] + spread).astype(np.float32)


def centres_of(random: np.random.Generator, width: int) -> np.ndarray:
    return random.standard_normal((CLUSTERS, width), dtype=np.float32)


def unit(vectors: np.ndarray) -> np.ndarray:
    return (vectors / np.linalg.norm(vectors, axis=1, keepdims=True)).astype(np.float32)


def exact_top(data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Row i: the positions of the k stored vectors nearest query i by cosine."""
    data_unit, query_unit = unit(data), unit(queries)
    try:
        import faiss
    except ImportError:
        scores = query_unit @ data_unit.T
        best = np.argpartition(-scores, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, best, axis=1), axis=1)
        return np.take_along_axis(best, order, axis=1)
    index = faiss.IndexFlatIP(data.shape[1])
    index.add(data_unit)
    return index.search(query_unit, k)[1]


def recall(found: list[list[int]], exact: np.ndarray, k: int) -> float:
    return float(np.mean([len(set(ids) & set(row[:k].tolist())) / k for ids, row in zip(found, exact)]))
