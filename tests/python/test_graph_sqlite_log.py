"""The write-ahead log of SqliteCheckpointer's file, whose checkpoints run
in the background: the store's puts go on while one runs, and so do other
connections and processes on the file; a forked child, a closed store and
an interpreter that exits meanwhile neither hang nor lose a checkpoint.
Cases that could hang run in a subprocess, so that a hang is a timeout."""
import gc
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarnwick.graph import SqliteCheckpointer

STATE = bytes(range(256)) * 40  # 10 KB: some four pages of log a put
# Puts that take the log past the 1000 pages at which a checkpoint is asked for.
PAST_THRESHOLD = 400


def put(store, thread, step):
    store.put(thread, step, STATE)


def count(path, thread):
    with sqlite3.connect(path) as connection:
        return connection.execute("SELECT COUNT(*) FROM tarnwick_checkpoints WHERE thread_id = ?",
                                  (thread,)).fetchone()[0]


def descriptors_on(path):
    names = []
    for entry in os.listdir("/proc/self/fd"):
        try:
            names.append(os.readlink(f"/proc/self/fd/{entry}"))
        except OSError:
            pass
    return [name for name in names if name.startswith(path)]


def run_script(body, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    prelude = textwrap.dedent("""
        import os, sys
        from tarnwick.graph import SqliteCheckpointer
        STATE = bytes(range(256)) * 40
        path = sys.argv[1]
    """)
    # A session of its own: a hung forked child goes with the script.
    script = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(body), *args], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = script.communicate(timeout=120)
    finally:
        try:
            os.killpg(script.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        script.wait()
    assert script.returncode == 0, out + err
    return out


def test_a_closed_store_lets_go_of_the_file_once_its_checkpoint_ends(tmp_path):
    path = str(tmp_path / "c.db")
    store = SqliteCheckpointer(path)
    for step in range(2 * PAST_THRESHOLD):
        put(store, "t", step)
    del store
    gc.collect()
    deadline = time.monotonic() + 30
    while descriptors_on(path):
        assert time.monotonic() < deadline, descriptors_on(path)
        time.sleep(0.01)
    # The last of the store's two connections to close copied the log back
    # and removed it, whichever of them that was (looked at before the
    # count's own connection opens the file).
    assert not os.path.exists(path + "-wal")
    assert count(path, "t") == 2 * PAST_THRESHOLD


@pytest.mark.parametrize("ending", ["store kept", "store dropped", "sys.exit"])
def test_an_interpreter_that_exits_while_a_checkpoint_runs_keeps_every_put(tmp_path, ending):
    path = str(tmp_path / "c.db")
    run_script(f"""
        store = SqliteCheckpointer(path)
        for step in range({PAST_THRESHOLD}):
            store.put("t", step, STATE)
        ending = {ending!r}
        if ending == "store dropped":
            del store
        elif ending == "sys.exit":
            sys.exit(0)
    """, path)
    assert count(path, "t") == PAST_THRESHOLD
    assert SqliteCheckpointer(path).latest("t")["step"] == PAST_THRESHOLD - 1


def test_forked_children_put_while_and_after_the_parent_checkpoints(tmp_path):
    """Forks every few puts, some of them while a checkpoint of the parent's
    runs: each child puts and lists, the last one far past the threshold."""
    path = str(tmp_path / "c.db")
    out = run_script(f"""
        store = SqliteCheckpointer(path)
        children = []
        for step in range({3 * PAST_THRESHOLD}):
            store.put("parent", step, STATE)
            if step % 25 == 24:
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        puts = {4 * PAST_THRESHOLD} if step == {3 * PAST_THRESHOLD - 1} else 1
                        for child_step in range(puts):
                            store.put(f"child{{step}}", child_step, STATE)
                        code = 0 if len(store.list(f"child{{step}}")) == puts else 2
                    finally:
                        os._exit(code)
                children.append(pid)
        codes = {{os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children}}
        store.put("parent", {3 * PAST_THRESHOLD}, STATE)
        print(codes, len(children), len(store.list("parent")), len(store.list("child{3 * PAST_THRESHOLD - 1}")))
    """, path)
    assert out.split() == ["{0}", str(3 * PAST_THRESHOLD // 25), str(3 * PAST_THRESHOLD + 1), str(4 * PAST_THRESHOLD)]


def test_other_connections_write_and_checkpoint_the_file_meanwhile(tmp_path):
    """Another connection's checkpoints take the file's checkpoint lock from
    the store's now and then, and another writer's commits interleave with
    the store's: no put fails and nothing is lost."""
    path = str(tmp_path / "c.db")
    store = SqliteCheckpointer(path)
    done, failures, theirs = threading.Event(), [], []

    def checkpoint_often():
        with sqlite3.connect(path, isolation_level=None, check_same_thread=False) as connection:
            while not done.is_set():
                connection.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()

    def write_too():
        with sqlite3.connect(path, isolation_level=None, timeout=30) as connection:
            step = 0
            while not done.is_set():
                connection.execute("INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, "
                                   "ts_ms) VALUES ('default', 'theirs', ?, ?, x'9290', 0)", (step, STATE))
                step += 1
                # Paced: a writer that takes the lock again the moment it lets
                # go starves any other's busy wait, SQLite's locks being unfair.
                time.sleep(0.001)
            theirs.append(step)

    others = [threading.Thread(target=checkpoint_often), threading.Thread(target=write_too)]
    for other in others:
        other.start()
    try:
        for step in range(5 * PAST_THRESHOLD):
            put(store, "ours", step)
    except Exception as error:
        failures.append(error)
    finally:
        done.set()
        for other in others:
            other.join(timeout=60)
    assert failures == []
    assert len(store.list("ours")) == 5 * PAST_THRESHOLD
    assert count(path, "theirs") == theirs[0]
