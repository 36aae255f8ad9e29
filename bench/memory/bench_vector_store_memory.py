"""VectorStoreMemory.retrieve_for (k 5) over 10,000 embedded messages of 384
components: the query embedded by a FunctionEmbeddings that returns a
stored vector, every message scored, the best five copied out.

Baseline, same run and same result (checked first: the same five messages in
the same order): numpy over the stored rows as a float32 matrix, the usual
way, a matrix-vector product, the row norms computed per query, and
argpartition for the best five, on one thread (set before numpy loads, and
by threadpoolctl around each call, as numpy may have loaded before;
numpy's BLAS otherwise spreads the product over every core).

A second baseline keeps the row norms from one query to the next, as the
memory keeps each message's sum of squares from when it was embedded: per
query the same matrix-vector product over every stored vector, a division
by the norms, and argpartition. The memory scans the stored vectors on
every core (each vector's sum in index order, so scores do not depend on
how the scan is cut), picks the best five and copies their messages out;
its scores equal numpy's to rounding (numpy's BLAS sums in its own order)."""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

from threadpoolctl import threadpool_limits  # noqa: E402

from harness import Result, paired_best_per_call_with_cpu  # noqa: E402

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

    def ours_scored():
        return [item["score"] for item in memory.retrieve_for("query", K)]

    stored_norms = np.linalg.norm(rows, axis=1)

    def numpy_stored_norms():
        vector = np.asarray(query_list, dtype=np.float32)
        scores = (rows @ vector) / (stored_norms * np.linalg.norm(vector))
        best = np.argpartition(-scores, K)[:K]
        best = best[np.argsort(-scores[best], kind="stable")]
        return [f"m{index}" for index in best], scores[best]

    def numpy_top_k():
        vector = np.asarray(query_list, dtype=np.float32)
        scores = (rows @ vector) / (np.linalg.norm(rows, axis=1) * np.linalg.norm(vector))
        best = np.argpartition(-scores, K)[:K]
        best = best[np.argsort(-scores[best], kind="stable")]
        return [f"m{index}" for index in best]

    with threadpool_limits(limits=1, user_api="blas"):
        assert ours() == numpy_top_k() == numpy_stored_norms()[0], "results differ"
        assert np.allclose(ours_scored(), numpy_stored_norms()[1], rtol=1e-5, atol=0), "scores differ"

        def loop(function):
            def calls(count):
                for _ in range(count):
                    function()
            return calls

        results = []
        for baseline_name, baseline in [("numpy matrix-vector + norms + argpartition", numpy_top_k),
                                        ("numpy, one thread, norms kept: matrix-vector + argpartition",
                                         numpy_stored_norms)]:
            (figure, cpu), (base, base_cpu) = paired_best_per_call_with_cpu(loop(ours), loop(baseline), CALLS)
            results.append(Result(f"VectorStoreMemory.retrieve_for, {MESSAGES} x {WIDTH}, k {K}", "us/call",
                                  figure / 1e3, baseline_name, base / 1e3, cpu / 1e3, base_cpu / 1e3))
    return results
