"""Shared timing helpers for the Python benchmarks.

Every benchmark measures its figure and a baseline in the same process, checks
that both compute the same result first, and reports the pair; run.py prints
them with their ratio."""
from __future__ import annotations

import contextlib
import dataclasses
import os
import subprocess
import sys
import time
from typing import Callable, Iterator


@dataclasses.dataclass
class Result:
    name: str
    unit: str  # "ns/call", "MB/s", ... ; "/s" units are better when larger
    figure: float
    baseline_name: str
    baseline: float
    # CPU time of the whole process (every thread) per operation, in the
    # figure's time unit, when the benchmark measured it: a waiter that spins
    # or a pool that wakes threads shows here, not in the wall time.
    cpu: float | None = None
    baseline_cpu: float | None = None

    @property
    def ratio(self) -> float:
        return self.figure / self.baseline if self.baseline else float("nan")


def fnv1a(data: bytes) -> int:
    """The 64-bit FNV-1a hash of `data`: the checksum native benchmarks and
    their Python baselines compare their outputs by."""
    state = 0xCBF29CE484222325
    for byte in data:
        state = ((state ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def best_seconds(function: Callable[[], object], repeats: int = 7) -> float:
    """Runs function() once as a warm-up, then `repeats` times, and returns
    the least disturbed run's time in seconds."""
    function()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def best_per_call(function: Callable[[int], None], calls: int, repeats: int = 7) -> float:
    """Runs function(calls) after a shorter warm-up and returns the best time
    per call in nanoseconds."""
    function(max(1, calls // 10))
    return best_seconds(lambda: function(calls), repeats) * 1e9 / calls


def best_per_call_with_cpu(function: Callable[[int], None], calls: int, repeats: int = 7) -> tuple[float, float]:
    """As best_per_call, also returning the process CPU time per call (all
    threads) of the same best run, both in nanoseconds."""
    function(max(1, calls // 10))
    best_wall, best_cpu = float("inf"), float("inf")
    for _ in range(repeats):
        cpu_start, start = time.process_time(), time.perf_counter()
        function(calls)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        if wall < best_wall:
            best_wall, best_cpu = wall, cpu
    return best_wall * 1e9 / calls, best_cpu * 1e9 / calls


def paired_best_per_call_with_cpu(ours: Callable[[int], None], theirs: Callable[[int], None], calls: int,
                                  repeats: int = 9, before_each: Callable[[], None] | None = None
                                  ) -> tuple[tuple[float, float], tuple[float, float]]:
    """As best_per_call_with_cpu for two functions at once, their runs taking
    turns: on a loaded machine the load changes from one moment to the next,
    and the two sides should meet the same moments. `before_each`, when
    given, is called before every timed run of either side, outside the
    timing: to start both from the same state of something a run leaves
    behind. Returns ((wall, cpu) of ours, (wall, cpu) of theirs), in
    nanoseconds per call."""
    ours(max(1, calls // 10))
    theirs(max(1, calls // 10))
    best = {ours: (float("inf"), float("inf")), theirs: (float("inf"), float("inf"))}
    for _ in range(repeats):
        for function in (ours, theirs):
            if before_each is not None:
                before_each()
            cpu_start, start = time.process_time(), time.perf_counter()
            function(calls)
            wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
            if wall < best[function][0]:
                best[function] = (wall, cpu)
    return tuple((wall * 1e9 / calls, cpu * 1e9 / calls) for wall, cpu in (best[ours], best[theirs]))


def processor_count() -> int:
    return len(os.sched_getaffinity(0))


@contextlib.contextmanager
def background_load(processes: int | None = None) -> Iterator[None]:
    """Keeps every processor busy with one spinning process each while the
    block runs: what a benchmark meets on a machine that does other work.
    The processes are this function's own and end with the block."""
    count = processor_count() if processes is None else processes
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.2)  # let them reach their loops
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def with_local_server(command: list[str], measure: Callable[[int], list[Result]]) -> list[Result]:
    """Starts a local bench server (it prints "listening PORT" on its first
    line and ends when its standard input closes) and measures against it."""
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        return measure(port)
    finally:
        server.stdin.close()
        server.wait(timeout=10)
