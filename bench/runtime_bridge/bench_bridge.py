"""The blocking bridge and the shared runtime seen from Python, each against
a concurrent.futures equivalent measured in the same run:
- one blocking call whose native work is ready at once, against a
  concurrent.futures.Future completed and read on the calling thread;
- one blocking call that spawns a trivial task and waits for it, against
  ThreadPoolExecutor.submit(...).result();
- spawning and joining 10,000 trivial tasks, against submitting 10,000
  trivial functions to a ThreadPoolExecutor and waiting for them all;
- the same with tasks that each call a Python no-op (taking the interpreter
  lock, as a Python node or callback does), against the same executor
  calling it: like with like. Its name says how many threads the runtime
  had afterwards; a pool that starts spares for threads waiting for the lock
  would show it there.
Figures carry the process CPU time per operation beside the wall time.
The probes live in the test-only extension tarnwick_testing."""
import concurrent.futures
import os

from harness import Result, best_per_call_with_cpu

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
    assert probes.call_from_many_tasks(noop, 3) == ["1"] * 3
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

    def spawn_fan_out(runs: int) -> None:
        for _ in range(runs):
            probes.spawn_and_join(TASKS)

    def python_fan_out(runs: int) -> None:
        for _ in range(runs):
            probes.call_from_many_tasks(noop, TASKS)

    def executor_fan_outs(runs: int) -> None:
        for _ in range(runs):
            executor_fan_out()

    def result(name, unit, scale, ours, baseline_name, theirs, calls):
        figure, cpu = best_per_call_with_cpu(ours, calls)
        base, base_cpu = best_per_call_with_cpu(theirs, calls)
        return Result(name, unit, figure * scale, baseline_name, base * scale, cpu * scale, base_cpu * scale)

    results = [
        result("block_on, ready native work", "ns/call", 1, bridge, "Future set_result + result",
               future_baseline, CALLS),
        result("block_on, spawn one task and wait", "ns/call", 1, spawn_wait, "ThreadPoolExecutor submit + result",
               executor_wait, CALLS // 10),
        result(f"spawn + join {TASKS} tasks", "ms", 1e-6, spawn_fan_out, f"ThreadPoolExecutor {TASKS} tasks",
               executor_fan_outs, 5),
    ]
    python_calls = result(f"spawn + join {TASKS} tasks calling Python", "ms", 1e-6, python_fan_out,
                          f"ThreadPoolExecutor {TASKS} tasks", executor_fan_outs, 5)
    python_calls.name += f" ({probes.runtime_threads()[2]} threads, {probes.runtime_threads()[1]} workers)"
    results.append(python_calls)
    executor.shutdown()
    return results
