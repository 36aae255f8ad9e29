"""VectorStoreMemory.retrieve_for (k 5) over 10,000 embedded messages of 384
components: the query embedded by a FunctionEmbeddings that returns a
stored vector, every message scored, the best five copied out.

Baseline, same run and same result (checked first: the same five messages in
the same order): numpy over the stored rows as a float32 matrix, the usual
way, a matrix-vector product, the row norms computed per query, and
argpartition for the best five, on one thread (set before numpy loads;
numpy's BLAS otherwise spreads the product over every core)."""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

from harness import Result, best_per_call  # noqa: E402

MESSAGES = 10_000
WIDTH = 384
K = 5
CALLS = 50


def run():
    import numpy as np

    from tarnwick.embeddings import FunctionEmbeddings
    from tarnwick.memory import VectorStoreMemory

    rng = np.random.default_rng(85)
    rows = rng.standard_normal((MESSAGES, WIDTH), dtype=np.float32)
    query = rng.standard_normal(WIDTH, dtype=np.float32)
    query_list = query.tolist()
    by_text = {f"m{index}": rows[index].tolist() for index in range(MESSAGES)}

    def embed(texts):
        return [by_text[text] if text in by_text else query_list for text in texts]

    memory = VectorStoreMemory(FunctionEmbeddings(embed, WIDTH))
    for index in range(MESSAGES):
        memory.append({"role": "user", "content": f"m{index}"})
    memory.flush()

    def ours():
        return [item["message"]["content"] for item in memory.retrieve_for("query", K)]

    def numpy_top_k():
        vector = np.asarray(query_list, dtype=np.float32)
        scores = (rows @ vector) / (np.linalg.norm(rows, axis=1) * np.linalg.norm(vector))
        best = np.argpartition(-scores, K)[:K]
        best = best[np.argsort(-scores[best], kind="stable")]
        return [f"m{index}" for index in best]

    assert ours() == numpy_top_k(), "results differ"

    def loop(function):
        def calls(count):
            for _ in range(count):
                function()
        return calls

    figure = best_per_call(loop(ours), CALLS) / 1e3
    baseline = best_per_call(loop(numpy_top_k), CALLS) / 1e3
    return [Result(f"VectorStoreMemory.retrieve_for, {MESSAGES} x {WIDTH}, k {K}", "us/call", figure,
                   "numpy matrix-vector + norms + argpartition", baseline)]
