"""MemoryVectorStore.add of 50,000 documents with vectors of width 128, the
vectors given in each form a caller has them in: lists of floats
(`matrix.tolist()`), NumPy rows (`list(matrix)`) and the float32 matrix
itself. The baseline is the add of a store written over NumPy, fed the
same: the vectors made one float32 matrix (`np.array`), their norms, the
documents kept by id, and their ids returned in order (as the store's add
returns them). Both are whole Python calls on the calling thread
(TARNWICK_PARALLEL_THREADS=1, NumPy's BLAS on one thread), taking turns,
best of five. Goal: at most 1.0 for every form."""
from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

from harness import Result

ENTRIES, WIDTH, REPEATS = 50_000, 128, 5


def forms(matrix):
    return {"lists": matrix.tolist(), "list(matrix)": list(matrix), "2-D array": matrix}


def measure() -> dict[str, list[float]]:
    import numpy as np

    from harness import best_seconds
    from tarnwick.retrieval import MemoryVectorStore

    matrix = np.random.default_rng(7).standard_normal((ENTRIES, WIDTH), dtype=np.float32)
    documents = [{"content": "", "id": str(index)} for index in range(ENTRIES)]

    def numpy_add(vectors) -> tuple[np.ndarray, np.ndarray, dict, list[str]]:
        stored = np.array(vectors, dtype=np.float32)
        kept = {document["id"]: document for document in documents}
        return stored, np.linalg.norm(stored, axis=1), kept, [document["id"] for document in documents]

    figures = {}
    for name, vectors in forms(matrix).items():
        store = MemoryVectorStore()
        store.add(documents[:1], vectors[:1])
        hit = store.similarity_search(matrix[0].tolist(), k=1)[0]
        assert hit["id"] == "0" and abs(hit["score"] - 1.0) < 1e-6, hit
        native, baseline = float("inf"), float("inf")
        for _ in range(REPEATS):
            native = min(native, best_seconds(lambda: MemoryVectorStore().add(documents, vectors), 1))
            baseline = min(baseline, best_seconds(lambda: numpy_add(vectors), 1))
        figures[name] = [native * 1e3, baseline * 1e3]
    return figures


def run() -> list[Result]:
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
                       TARNWICK_PARALLEL_THREADS="1")
    # The child imports what this process imports (the module under test, harness).
    environment["PYTHONPATH"] = os.pathsep.join(entry for entry in sys.path if entry)
    here = pathlib.Path(__file__).resolve().parent
    output = subprocess.run([sys.executable, __file__, "--measure"], env=environment, check=True,
                            stdout=subprocess.PIPE, text=True, cwd=here.parent).stdout
    figures = json.loads(output.splitlines()[-1])
    return [Result(f"MemoryVectorStore add {ENTRIES // 1000}k x {WIDTH}, vectors as {name}, one thread", "ms",
                   native, f"numpy store add fed the same ({name}), one thread", baseline)
            for name, (native, baseline) in figures.items()]


if __name__ == "__main__" and sys.argv[1:] == ["--measure"]:
    print(json.dumps(measure()))
