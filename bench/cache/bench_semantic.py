"""Semantic-cache lookup over 10,000 entries of dimension 1536, beside numpy's
matrix-vector product over the same float32 data in the same run.

The native figure is one whole lookup after the embedding: a snapshot of the
store (shared blocks, nothing copied), the in-order float32 dot product of
the query with every entry (entry norms are kept from insertion), the
similarities and the choice of the best, spread over the runtime's workers.
The baseline is `entries @ query` alone (BLAS sgemv, no norms, no choice).
Both pick the same entries for the queries first (cosine argmax in numpy)."""
from __future__ import annotations

import os
import pathlib
import subprocess
import tempfile

import numpy as np

from harness import Result, best_seconds

HERE = pathlib.Path(__file__).resolve().parent
ENTRIES, DIM, QUERIES = 10_000, 1536, 20


def probe_path() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("TARNWICK_BENCH_BUILD", HERE.parent.parent / "build" / "release"))
    for candidate in (build / "bench" / "semantic_scan_probe",
                      HERE.parent.parent / "build" / "dev" / "bench" / "semantic_scan_probe"):
        if candidate.exists():
            return candidate
    raise FileNotFoundError("semantic_scan_probe is not built")


def run() -> list[Result]:
    random = np.random.default_rng(11)
    entries = random.standard_normal((ENTRIES, DIM), dtype=np.float32)
    queries = random.standard_normal((QUERIES, DIM), dtype=np.float32)
    queries[0] = entries[4321]
    with tempfile.TemporaryDirectory() as directory:
        entries_path = os.path.join(directory, "entries.f32")
        queries_path = os.path.join(directory, "queries.f32")
        entries.tofile(entries_path)
        queries.tofile(queries_path)
        output = subprocess.run([str(probe_path()), entries_path, queries_path, str(DIM)], check=True,
                                capture_output=True, text=True).stdout.split("\n")
    chosen = [int(line.split()[0]) for line in output[:QUERIES]]
    native_ns = float(output[QUERIES])

    norms = np.linalg.norm(entries, axis=1)
    expected = [int(np.argmax((entries @ query) / (norms * np.linalg.norm(query)))) for query in queries]
    assert chosen == expected, (chosen, expected)

    def numpy_pass() -> None:
        for query in queries:
            entries @ query

    numpy_ns = best_seconds(numpy_pass) * 1e9 / QUERIES
    return [Result("semantic lookup, 10k x 1536", "ns/lookup", native_ns, "numpy entries @ query", numpy_ns)]
