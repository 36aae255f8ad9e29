"""Shared timing helpers for the Python benchmarks.

Every benchmark measures its figure and a baseline in the same process, checks
that both compute the same result first, and reports the pair; run.py prints
them with their ratio."""
from __future__ import annotations

import dataclasses
import time
from typing import Callable


@dataclasses.dataclass
class Result:
    name: str
    unit: str  # "ns/call", "MB/s", ... ; "/s" units are better when larger
    figure: float
    baseline_name: str
    baseline: float

    @property
    def ratio(self) -> float:
        return self.figure / self.baseline if self.baseline else float("nan")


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
