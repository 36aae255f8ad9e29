"""1,000 runs of /bin/true through the "shell" tool (a child in a session of
its own, a cleared environment, both pipes read without blocking a runtime
worker, the group killed and reaped at the end, the result built as the
model reads it) beside 1,000 subprocess.run calls of the same program with
both streams captured."""
import json
import subprocess
import tempfile

from harness import Result, best_seconds

import tarnwick_testing as probes

RUNS = 1_000
PROGRAM = "/bin/true"


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as working_dir:
        assert json.loads(probes.run_shell_tool(working_dir, PROGRAM, 1))["exit_code"] == 0

        def baseline() -> int:
            code = -1
            for _ in range(RUNS):
                code = subprocess.run([PROGRAM], cwd=working_dir, capture_output=True,
                                      stdin=subprocess.DEVNULL).returncode
            return code

        assert baseline() == 0
        baseline_us = best_seconds(baseline, repeats=3) * 1e6 / RUNS
        ours_us = best_seconds(lambda: probes.run_shell_tool(working_dir, PROGRAM, RUNS), repeats=3) * 1e6 / RUNS
    return [Result("ShellTool runs of /bin/true", "us/run", ours_us, "subprocess.run, both streams captured",
                   baseline_us)]
