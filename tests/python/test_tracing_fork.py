"""A process that sets tracing up and then forks: the child has no export
task of its own, and `tracing.shutdown()` there (as the documented
atexit.register(tracing.shutdown) does at the child's exit) returns at once
instead of waiting for a task that does not exist. Each case runs in a
subprocess, so that a hang is a timeout and not a stuck test run."""
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick  # noqa: F401  (the subprocess imports it by the same path)

CHILD = """
    import atexit, os, sys, time
    from tarnwick import tracing
    from tarnwick.graph import StateGraph

    {setup}
    atexit.register(tracing.shutdown)
    graph = StateGraph()
    graph.add_node("n", lambda state: {{"done": True}})
    graph.set_entry("n")
    compiled = graph.compile()
    compiled.invoke({{}})  # spans queued for the parent's export task

    child = os.fork()
    if child == 0:
        compiled.invoke({{}})  # spans ended in the child are dropped
        started = time.monotonic()
        tracing.shutdown()
        print("child shutdown", round(time.monotonic() - started, 3), flush=True)
        sys.exit(0)  # and the atexit shutdown returns too
    _, status = os.waitpid(child, 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.parametrize("setup", [
    'tracing.init_otlp("http://127.0.0.1:1", "svc")',
    'tracing.init_otlp_http("http://127.0.0.1:1/v1/traces", "svc", {})',
])
def test_shutdown_in_a_child_of_fork_returns(setup):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    # The export time-out is 30 s by default: waiting for it would be a hang.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(setup=setup))], capture_output=True,
                          text=True, timeout=25, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "child status 0"
    assert lines[0].startswith("child shutdown ")
    # Only tells a prompt return from a wait for the export time-out.
    assert float(lines[0].split()[-1]) < 5
