"""A Postgres run's lease across fork(): the child of a process whose run
holds its thread has the run's token and count of puts but no renewal, and
its copies of the pool's connections are the parent's sessions. A run that
goes on in the child writes nothing ("lost its hold"); the parent's run,
awaited or threaded, goes on and ends as if there had been no fork; the
child's own work takes connections and leases of its own; and each process
exits of itself.

Each scenario runs in a process of its own (this file run as a script), so
that the child exits as a program does, through the interpreter's
finalisation, which drops the store and its pool."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from checkpoint_stores import chain_graph, fresh_location, open_store
from store_servers import postgres_server

# The parent waits this long at most for its child to exit: far above what
# the child needs, so that only a child that hangs meets it.
CHILD_EXIT_SECONDS = 60


def wait_for_exit(pid):
    """The child's exit status, or "hung" once it has not exited in time (it
    is killed then)."""
    deadline = time.monotonic() + CHILD_EXIT_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def run_continued_in_child(location, report):
    """A threaded run whose node 2 forks: the child goes on with the run;
    the parent's node waits until the child has exited (its interpreter
    finalised, its store and pool dropped), then the parent's run goes on
    on the same pooled connections."""
    store = open_store("postgres", location)
    forked = {}

    def fork_at_two(number, state):
        if number != 2:
            return
        pid = os.fork()
        if pid == 0:
            return
        forked["status"] = wait_for_exit(pid)

    outcome = {}
    try:
        outcome["seen"] = chain_graph(store, length=4, before=fork_at_two).invoke({"seen": []}, "t")["seen"]
    except RuntimeError as error:
        outcome["error"] = str(error)
    if "status" not in forked:  # the child: its outcome for the parent to read, then exit
        pathlib.Path(report).with_suffix(".child").write_text(json.dumps(outcome))
        return
    outcome["child"] = json.loads(pathlib.Path(report).with_suffix(".child").read_text())
    outcome["child_exit"] = forked["status"]
    outcome["steps"] = [checkpoint["step"] for checkpoint in store.list("t")]
    pathlib.Path(report).write_text(json.dumps(outcome))


def fork_beside_awaited_run(location, report):
    """An awaited run holds thread "t" (its node waits for a gate) while the
    main thread forks. The child runs a thread of its own whose node outlasts
    the lease, then finds "t" still held (the parent renewed it meanwhile),
    and exits; then the parent's run goes on to its end."""
    import asyncio
    import threading

    store = open_store("postgres", location, lease_seconds=4.0)
    entered, gate = threading.Event(), threading.Event()

    def gated(number, state):
        if number == 2:
            entered.set()
            gate.wait(120)

    app = chain_graph(store, length=4, before=gated)
    outcome = {}

    def awaited():
        try:
            outcome["seen"] = asyncio.run(app.ainvoke({"seen": []}, thread_id="t"))["seen"]
        except RuntimeError as error:
            outcome["error"] = str(error)

    running = threading.Thread(target=awaited)
    running.start()
    assert entered.wait(60)
    pid = os.fork()
    if pid == 0:
        child = {}
        child["own"] = chain_graph(store, length=3,
                                   before=lambda number, state: time.sleep(5.0 if number == 2 else 0)).invoke(
            {"seen": []}, "child")["seen"]
        # Well past the lease time since the fork: the parent renewed it.
        try:
            chain_graph(store).resume("t")
        except RuntimeError as error:
            child["held"] = str(error)
        child["parent_steps"] = [checkpoint["step"] for checkpoint in store.list("t")]
        pathlib.Path(report).with_suffix(".child").write_text(json.dumps(child))
        return
    outcome["child_exit"] = wait_for_exit(pid)
    gate.set()
    running.join(120)
    outcome["child"] = json.loads(pathlib.Path(report).with_suffix(".child").read_text())
    outcome["steps"] = [checkpoint["step"] for checkpoint in store.list("t")]
    pathlib.Path(report).write_text(json.dumps(outcome))


SCENARIOS = {"run_continued_in_child": run_continued_in_child, "fork_beside_awaited_run": fork_beside_awaited_run}


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield dsn


def run_scenario(name, location, tmp_path):
    import tarnwick

    report = tmp_path / f"{name}.json"
    env = dict(os.environ)
    here = str(pathlib.Path(__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(tarnwick.__file__).resolve().parent), here])
    parent = subprocess.run([sys.executable, __file__, name, location, str(report)], env=env, capture_output=True,
                            text=True, timeout=240)
    assert parent.returncode == 0, parent.stderr
    return json.loads(report.read_text())


def test_a_run_that_goes_on_in_a_forked_child_writes_nothing_and_the_parent_s_run_goes_on(server_dsn, tmp_path):
    location = fresh_location("postgres", tmp_path, server_dsn)
    outcome = run_scenario("run_continued_in_child", location, tmp_path)
    assert outcome == {
        "child": {"error": "checkpoint error: thread t lost its hold: the run went on in a child of fork(), "
                           "and the lease stays with the parent"},
        "child_exit": 0,
        "seen": [1, 2, 3, 4],
        "steps": [1, 2, 3, 4],
    }


def test_a_child_forked_beside_an_awaited_run_works_on_its_own_and_the_run_goes_on(server_dsn, tmp_path):
    location = fresh_location("postgres", tmp_path, server_dsn)
    outcome = run_scenario("fork_beside_awaited_run", location, tmp_path)
    assert outcome == {
        "child_exit": 0,
        "child": {"held": "checkpoint error: thread t is running elsewhere", "own": [1, 2, 3], "parent_steps": [1]},
        "seen": [1, 2, 3, 4],
        "steps": [1, 2, 3, 4],
    }


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2], sys.argv[3])
