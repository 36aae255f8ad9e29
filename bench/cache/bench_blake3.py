"""BLAKE3 of 100 MB in memory on one thread: the cache keys' hasher (through
blake3_probe, a native executable) beside PyPI `blake3` (the Rust crate's
kernels, single-threaded by default) on the same bytes in the same run. Both
digests are compared first. The two sides take turns, so that a machine
busy with other work slows both alike."""
from __future__ import annotations

import os
import pathlib
import subprocess
import tempfile

import blake3

from harness import Result, best_seconds

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 100 * 1000 * 1000


def probe_path() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("TARNWICK_BENCH_BUILD", HERE.parent.parent / "build" / "release"))
    for candidate in (build / "bench" / "blake3_probe", HERE.parent.parent / "build" / "dev" / "bench" / "blake3_probe"):
        if candidate.exists():
            return candidate
    raise FileNotFoundError("blake3_probe is not built")


def run() -> list[Result]:
    data = os.urandom(SIZE)
    ours = theirs = float("inf")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "input.bin")
        with open(path, "wb") as file:
            file.write(data)
        for _ in range(3):
            digest, seconds = subprocess.run([str(probe_path()), path, "3"], check=True, capture_output=True,
                                             text=True).stdout.split()
            assert digest == blake3.blake3(data).hexdigest()
            ours = min(ours, float(seconds))
            theirs = min(theirs, best_seconds(lambda: blake3.blake3(data).digest(), repeats=3))
    return [Result("BLAKE3 of 100 MB, one thread", "ms", ours * 1e3, "PyPI blake3, one thread", theirs * 1e3)]
