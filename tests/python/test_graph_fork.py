"""A process that forks after using the module: the child has none of the
parent's native threads and must build its own on first use. Each case runs
in a subprocess, so that a hang is a timeout and not a stuck test run."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import os, sys, time
    from tarnwick.graph import StateGraph

    def build():
        graph = StateGraph()
        graph.add_node("a", lambda state: {"seen": ["a"]})
        # Two nodes that sleep side by side: runners on several threads.
        graph.add_node("b", lambda state: time.sleep(0.01) or {"seen": ["b"]})
        graph.add_node("c", lambda state: time.sleep(0.01) or {"seen": ["c"]})
        graph.set_entry("a")
        graph.add_edge("a", "b")
        graph.add_edge("a", "c")
        return graph.compile()

    def run(compiled, thread_id=None):
        return sorted(compiled.invoke({"seen": []}, thread_id)["seen"])

    compiled = build()
    # The parent's runtime is up, its threads busy a moment ago.
    assert run(compiled, "parent") == ["a", "b", "c"]
""")


def run_script(body):
    script = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_a_forked_child_runs_graphs_and_streams():
    out = run_script("""
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                ok = run(compiled) == ["a", "b", "c"] and run(build(), "child") == ["a", "b", "c"]
                events = [event["type"] for event in compiled.stream({"seen": []})]
                ok = ok and events[0] == "graph_start" and events[-1] == "graph_end"
                # The parent's threads are the parent's: its history is the child's copy.
                ok = ok and len(compiled.state_history("parent")) == 2
                # Forked while the parent's graphs were being watched: nodes
                # that wait for each other still get runners side by side.
                import threading
                barrier = threading.Barrier(2, timeout=20)
                meet = StateGraph()
                meet.add_node("a", lambda state: {})
                for name in ("b", "c"):
                    meet.add_node(name, lambda state: (barrier.wait(), {"met": [1]})[1])
                    meet.add_edge("a", name)
                meet.set_entry("a")
                ok = ok and meet.compile().invoke({"met": []})["met"] == [1, 1]
                code = 0 if ok else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        # The parent goes on as before.
        assert run(compiled) == ["a", "b", "c"]
        print("ok")
    """)
    assert out.strip() == "ok"


def test_a_fork_based_pool_runs_graphs_in_its_workers():
    out = run_script("""
        import multiprocessing

        def work(index):
            return run(compiled) + [index]

        context = multiprocessing.get_context("fork")
        with context.Pool(2) as pool:
            results = pool.map_async(work, range(6)).get(timeout=60)
        assert results == [["a", "b", "c", index] for index in range(6)]
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize("forks", [3])
def test_a_child_of_a_child_forks_again(forks):
    out = run_script(f"""
        depth = 0
        for _ in range({forks}):
            pid = os.fork()
            if pid != 0:
                _, status = os.waitpid(pid, 0)
                code = os.waitstatus_to_exitcode(status)
                if depth == 0:
                    assert code == 0
                    print("ok")
                    sys.exit(0)
                os._exit(code)
            depth += 1
            if run(compiled) != ["a", "b", "c"]:
                os._exit(1)
        os._exit(0)
    """)
    assert out.strip() == "ok"
