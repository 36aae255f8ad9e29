"""The blocking bridge and the shared runtime seen from Python, each against
a concurrent.futures equivalent measured in the same run:
- one blocking call whose native work is ready at once, against a
  concurrent.futures.Future completed and read on the calling thread;
- one blocking call that spawns a trivial task and waits for it, against
  ThreadPoolExecutor.submit(...).result();
- spawning and joining 10,000 trivial tasks, against submitting 10,000
  trivial functions to a ThreadPoolExecutor and waiting for them all.
The probes live in the test-only extension tarnwick_testing."""
import concurrent.futures
import os

from harness import Result, best_per_call, best_seconds

import tarnwick_testing as probes

CALLS = 100_000
TASKS = 10_000


def noop():
    return 1


def run() -> list[Result]:
    workers = max(2, len(os.sched_getaffinity(0)))
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    assert probes.block_on_noop() == 1 and probes.spawn_round_trip() == 1
    assert probes.spawn_and_join(TASKS) == TASKS * (TASKS - 1) // 2
    assert executor.submit(noop).result() == 1

    def bridge(calls: int) -> None:
        for _ in range(calls):
            probes.block_on_noop()

    def future_baseline(calls: int) -> None:
        for _ in range(calls):
            future = concurrent.futures.Future()
            future.set_result(1)
            future.result()

    def spawn_wait(calls: int) -> None:
        for _ in range(calls):
            probes.spawn_round_trip()

    def executor_wait(calls: int) -> None:
        for _ in range(calls):
            executor.submit(noop).result()

    def executor_fan_out() -> None:
        futures = [executor.submit(noop) for _ in range(TASKS)]
        for future in futures:
            future.result()

    results = [
        Result("block_on, ready native work", "ns/call", best_per_call(bridge, CALLS),
               "Future set_result + result", best_per_call(future_baseline, CALLS)),
        Result("block_on, spawn one task and wait", "ns/call", best_per_call(spawn_wait, CALLS // 10),
               "ThreadPoolExecutor submit + result", best_per_call(executor_wait, CALLS // 10)),
        Result(f"spawn + join {TASKS} tasks", "ms", 1e3 * best_seconds(lambda: probes.spawn_and_join(TASKS), 5),
               f"ThreadPoolExecutor {TASKS} tasks", 1e3 * best_seconds(executor_fan_out, 5)),
    ]
    executor.shutdown()
    return results
