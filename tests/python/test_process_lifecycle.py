"""The process around blocking calls: leaving while daemon threads wait in
native work, and signals that arrive while the main thread waits."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tarnwick  # noqa: F401  (the subprocesses import it by the same path)


def start_python(code: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})


EXIT_WHILE_THREADS_WAIT = """
    import threading, time
    from tarnwick.graph import StateGraph

    graph = StateGraph()
    graph.add_node("a", lambda state: {"n": state["n"] + 1})
    graph.set_entry("a")
    compiled = graph.compile()
    state = {"items": list(range(20_000)), "n": 0}

    def invoke_forever():
        while True:
            compiled.invoke(state)

    def stream_forever():
        while True:
            for _ in compiled.stream(state):
                pass

    for target in (invoke_forever,) * 4 + (stream_forever,) * 2:
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.5)
    print("leaving")
"""


def test_leaving_while_daemon_threads_wait_in_runs_never_aborts():
    # The abort came in about half the runs; 30 runs, six at a time.
    failures = []
    for _ in range(5):
        processes = [start_python(EXIT_WHILE_THREADS_WAIT) for _ in range(6)]
        for process in processes:
            out, err = process.communicate(timeout=60)
            if process.returncode != 0 or out.strip() != "leaving":
                failures.append((process.returncode, err[-500:]))
    assert failures == []


LOOPING_GRAPH = """
    import sys, time
    from tarnwick.graph import StateGraph
    sys.setrecursionlimit(10**9)
    graph = StateGraph(recursion_limit=10**9)
    graph.add_node("a", lambda state: {"n": state["n"] + 1})
    graph.add_edge("a", "a")
    graph.set_entry("a")
    compiled = graph.compile()
    print("ready", flush=True)
    try:
        compiled.invoke({"n": 0})
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""

SLOW_NODE = """
    import time
    from tarnwick.graph import StateGraph
    graph = StateGraph()
    graph.add_node("a", lambda state: time.sleep(20))
    graph.set_entry("a")
    compiled = graph.compile()
    print("ready", flush=True)
    started = time.monotonic()
    try:
        compiled.invoke({})
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started < 10, flush=True)
"""

SLOW_STREAM = """
    import time
    from tarnwick.graph import StateGraph
    graph = StateGraph()
    graph.add_node("a", lambda state: time.sleep(20))
    graph.set_entry("a")
    stream = graph.compile().stream({})
    next(stream)  # graph_start
    next(stream)  # node_start
    print("ready", flush=True)
    started = time.monotonic()
    try:
        next(stream)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started < 10, flush=True)
"""


@pytest.mark.parametrize("code, expected", [
    (LOOPING_GRAPH, "interrupted"),
    (SLOW_NODE, "interrupted True"),
    (SLOW_STREAM, "interrupted True"),
])
def test_ctrl_c_interrupts_a_blocking_call(code, expected):
    process = start_python(code)
    assert process.stdout.readline().strip() == "ready"
    time.sleep(0.3)  # well inside the call
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert out.strip() == expected, err
    assert process.returncode == 0, err


def test_a_signal_handler_that_does_not_raise_lets_the_call_finish():
    process = start_python("""
        import signal, time
        from tarnwick.graph import StateGraph
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
        graph = StateGraph()
        graph.add_node("a", lambda state: time.sleep(1.0) or {"done": True})
        graph.set_entry("a")
        compiled = graph.compile()
        print("ready", flush=True)
        print(compiled.invoke({}), seen, flush=True)
    """)
    assert process.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    process.send_signal(signal.SIGUSR1)
    out, err = process.communicate(timeout=30)
    assert out.strip() == "{'done': True} [1]", err


@pytest.mark.parametrize("raised, expected", [
    ("KeyboardInterrupt()", "KeyboardInterrupt"),
    ("SystemExit(3)", "SystemExit 3"),
])
def test_keyboard_interrupt_and_system_exit_raised_in_a_node_propagate_as_themselves(raised, expected):
    process = start_python(f"""
        from tarnwick.graph import StateGraph
        def node(state):
            raise {raised}
        graph = StateGraph()
        graph.add_node("a", node)
        graph.set_entry("a")
        try:
            graph.compile().invoke({{}})
        except BaseException as error:
            print(type(error).__name__, *error.args, flush=True)
    """)
    out, err = process.communicate(timeout=30)
    assert out.strip() == expected, err


CHILD_OF_A_HOST_THAT_DIES = """
    import sys, threading, time
    from tarnwick.mcp import McpClient

    pidfile = sys.argv[1]
    server = ["-c", f"echo $$ > {pidfile}.tmp && mv {pidfile}.tmp {pidfile} && exec sleep 120"]
    # The server never answers: the connect waits while the host is killed.
    threading.Thread(target=lambda: McpClient.connect_stdio("/bin/sh", server, timeout_s=300), daemon=True).start()
    time.sleep(300)
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer's build starts children with posix_spawn, without the parent-death signal")
def test_children_end_when_their_host_is_killed(tmp_path):
    pidfile = tmp_path / "child.pid"
    host = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD_OF_A_HOST_THAT_DIES), str(pidfile)],
                            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    try:
        for _ in range(1000):
            if pidfile.exists() or host.poll() is not None:
                break
            time.sleep(0.01)
        child = int(pidfile.read_text())
        assert is_running(child)
        host.send_signal(signal.SIGKILL)
        host.wait(timeout=30)
        for _ in range(500):
            if not is_running(child):
                break
            time.sleep(0.02)
        assert not is_running(child)
    finally:
        host.kill()
        host.wait()
        if pidfile.exists() and is_running(int(pidfile.read_text())):
            os.kill(int(pidfile.read_text()), signal.SIGKILL)


def is_running(pid: int) -> bool:
    try:
        text = open(f"/proc/{pid}/stat").read()
    except FileNotFoundError:
        return False
    return text[text.rindex(")") + 2] != "Z"
