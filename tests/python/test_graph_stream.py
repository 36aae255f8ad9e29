"""GraphStream: the events of a streamed run as dicts, in the run's order,
the end of the stream, failed and interrupted runs, a reader that holds the
run back, a reader that goes away, and borrow conflicts between threads."""
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarnwick.graph import END, StateGraph

EXHAUSTED = "graph stream exhausted"


def chain(names, record=None, **options):
    graph = StateGraph(**options)
    for name in names:
        def node(state, name=name):
            if record is not None:
                record.append(name)
            return {"seen": [name]}
        graph.add_node(name, node)
    graph.set_entry(names[0])
    for source, target in zip(names, names[1:]):
        graph.add_edge(source, target)
    graph.add_edge(names[-1], END)
    return graph.compile()


def test_events_of_a_run_in_order_then_the_end():
    stream = chain(["a", "b"]).stream({"seen": []}, "t")
    assert iter(stream) is stream
    events = list(stream)
    assert events == [
        {"type": "graph_start", "thread_id": "t"},
        {"type": "node_start", "node": "a", "step": 1},
        {"type": "node_end", "node": "a", "step": 1, "update": {"seen": ["a"]}},
        {"type": "node_start", "node": "b", "step": 2},
        {"type": "node_end", "node": "b", "step": 2, "update": {"seen": ["b"]}},
        {"type": "graph_end", "thread_id": "t", "steps": 2},
    ]
    # Keys come in their fixed order, "type" first.
    assert [list(event) for event in events[:3]] == [
        ["type", "thread_id"], ["type", "node", "step"], ["type", "node", "step", "update"]]
    for _ in range(3):
        with pytest.raises(StopIteration) as raised:
            next(stream)
        assert raised.value.args == (EXHAUSTED,)


def test_generated_thread_ids_and_sorted_update_keys():
    graph = StateGraph()
    graph.add_node("n", lambda state: {"zeta": 1, "alpha": {"y": 1, "x": 2}})
    graph.set_entry("n")
    events = list(graph.compile().stream({}))
    assert re.fullmatch(r"t\d+", events[0]["thread_id"])
    assert events[-1] == {"type": "graph_end", "thread_id": events[0]["thread_id"], "steps": 1}
    update = events[2]["update"]
    assert list(update) == ["alpha", "zeta"] and list(update["alpha"]) == ["x", "y"]


def read_until_failure(stream):
    """The events a stream yields before it raises, and what it raised; then
    the stream is exhausted."""
    events = []
    with pytest.raises(Exception) as failure:
        for event in stream:
            events.append(event)
    with pytest.raises(StopIteration, match="graph stream exhausted"):
        next(stream)
    return events, failure.value


def failure_of(call):
    with pytest.raises(Exception) as failure:
        call()
    return failure.value


def test_a_failing_run_ends_the_stream_with_the_failure_invoke_raises():
    def boom(state):
        raise ValueError("boom")

    graph = StateGraph()
    graph.add_node("n", boom)
    graph.set_entry("n")
    compiled = graph.compile()
    events, failure = read_until_failure(compiled.stream({}))
    assert events == [
        {"type": "graph_start", "thread_id": events[0]["thread_id"]},
        {"type": "node_start", "node": "n", "step": 1},
        {"type": "node_error", "node": "n", "step": 1, "error": "node `n` failed: ValueError: boom"},
    ]
    invoked = failure_of(lambda: compiled.invoke({}))
    assert (type(failure), str(failure)) == (type(invoked), str(invoked)) == (RuntimeError,
                                                                              "node `n` failed: ValueError: boom")


# Failures of the run itself send no event of their own: the failure alone ends the stream.
@pytest.mark.parametrize("recursion_limit, goto, message", [
    (0, None, "recursion limit (0) reached"),
    (25, "ghost", "unknown node `ghost`"),
])
def test_run_level_failures_end_the_stream(recursion_limit, goto, message):
    graph = StateGraph(recursion_limit=recursion_limit)
    graph.add_node("a", lambda state: {"__goto__": goto} if goto else {})
    graph.set_entry("a")
    compiled = graph.compile()
    events, failure = read_until_failure(compiled.stream({}))
    assert (type(failure), str(failure)) == (RuntimeError, message)
    assert str(failure_of(lambda: compiled.invoke({}))) == message
    assert events[-1]["type"] != "graph_end"


def test_parallel_failure_reports_the_cancelled_siblings():
    graph = StateGraph(max_parallel=1)
    graph.add_node("fails", lambda state: {"__goto__": None})
    graph.add_node("later", lambda state: {})
    graph.set_entry("fails")
    graph.set_entry("later")
    events, failure = read_until_failure(graph.compile().stream({}))
    assert [event["type"] for event in events] == ["graph_start", "node_start", "node_error", "node_start",
                                                   "node_error"]
    assert events[-1] == {"type": "node_error", "node": "later", "step": 1, "error": "cancelled"}
    assert str(failure) == "node `fails` failed: __goto__ must be a str or list[str]"


def test_an_interrupted_run_streams_its_interrupt_and_can_be_resumed():
    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.add_node("b", lambda state: {"seen": ["b"]})
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.interrupt_before("b")
    compiled = graph.compile()
    events, failure = read_until_failure(compiled.stream({"seen": []}, "t"))
    assert str(failure) == "interrupted at node `b`"
    assert events[-1] == {"type": "interrupt", "node": "b", "step": 1, "payload": None}
    assert "graph_end" not in [event["type"] for event in events]
    assert compiled.resume("t") == {"seen": ["a", "b"]}


def test_the_stream_keeps_its_graph_alive():
    stream = chain(["a", "b", "c"]).stream({"seen": []})
    assert [event["type"] for event in stream][-1] == "graph_end"


def test_an_unread_stream_holds_the_run_back():
    ran = []
    names = [f"n{index}" for index in range(40)]
    stream = chain(names, ran, recursion_limit=100).stream({"seen": []})
    time.sleep(0.3)
    # Two events per node and a bounded channel of 64: the run waits.
    assert 0 < len(ran) < 40
    events = list(stream)
    assert len(ran) == 40 and len(events) == 82


def test_a_dropped_stream_cancels_its_run():
    entered = threading.Event()
    release = threading.Event()
    seen = []
    # A node that waits in the module: a run of another graph, whose loop
    # waits for two slow parallel nodes.
    inner = StateGraph()
    inner.add_node("s", lambda state: None)
    inner.add_node("x", lambda state: release.wait(20) and None)
    inner.add_node("y", lambda state: release.wait(20) and None)
    inner.set_entry("s")
    inner.add_edge("s", "x")
    inner.add_edge("s", "y")
    inner = inner.compile()

    def waits(state):
        entered.set()
        started = time.monotonic()
        try:
            inner.invoke({})
        except RuntimeError as error:
            seen.append((str(error), time.monotonic() - started < 10))
        return {}

    graph = StateGraph()
    graph.add_node("waits", waits)
    graph.add_node("after", lambda state: seen.append("after ran"))
    graph.set_entry("waits")
    graph.add_edge("waits", "after")
    stream = graph.compile().stream({})
    assert next(stream)["type"] == "graph_start"
    assert entered.wait(10)
    del stream
    deadline = time.monotonic() + 10
    while not seen and time.monotonic() < deadline:
        time.sleep(0.01)
    release.set()
    time.sleep(0.1)
    # The running node's wait ends with the cancellation; the run goes no further.
    assert seen == [("cancelled", True)]


def test_a_second_reader_gets_the_borrow_error_instead_of_waiting():
    release = threading.Event()
    graph = StateGraph()
    graph.add_node("slow", lambda state: release.wait(10) and {})
    graph.set_entry("slow")
    stream = graph.compile().stream({})
    assert next(stream)["type"] == "graph_start"
    assert next(stream)["type"] == "node_start"
    waited = []
    reader = threading.Thread(target=lambda: waited.append(next(stream)))
    reader.start()
    time.sleep(0.1)  # the reader now waits inside __next__
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        next(stream)
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        iter(stream)
    release.set()
    reader.join(10)
    assert waited[0]["type"] == "node_end"
    assert [event["type"] for event in stream] == ["graph_end"]


def test_reading_a_stream_releases_the_lock():
    # The node waits for an event set by another Python thread while the main
    # thread waits in __next__.
    ready = threading.Event()
    graph = StateGraph()
    graph.add_node("wait", lambda state: {"ok": ready.wait(5)})
    graph.set_entry("wait")
    setter = threading.Timer(0.05, ready.set)
    setter.start()
    events = list(graph.compile().stream({}))
    setter.join()
    assert events[2]["update"] == {"ok": True}


# Torn down with the script's globals, once the interpreter has begun to
# finalise: its sleep gives the lock up, so every node thread that wakes in
# that time asks for the lock back and is ended by the interpreter.
SLOW_TEARDOWN = """
class SlowToGo:
    def __del__(self):
        time.sleep(0.3)
keeper = SlowToGo()
"""


@pytest.mark.parametrize("teardown", ["", SLOW_TEARDOWN], ids=["prompt", "slow"])
@pytest.mark.parametrize("node", [
    "lambda state: time.sleep(0.002) or {'count': state['count'] + 1}",
    "step",
])
def test_exit_while_a_streamed_run_calls_python_nodes(node, teardown):
    # The nodes give the lock up (to sleep) when the interpreter exits: their
    # threads end without it and the process exits cleanly.
    code = textwrap.dedent(
        f"""
        import asyncio, time
        from tarnwick.graph import StateGraph, END
        async def step(state):
            await asyncio.sleep(0.002)
            return {{"count": state["count"] + 1}}
        graph = StateGraph(recursion_limit=1000)
        names = [f"n{{index}}" for index in range(200)]
        for name in names:
            graph.add_node(name, {node})
        graph.set_entry(names[0])
        for source, target in zip(names, names[1:]):
            graph.add_edge(source, target)
        compiled = graph.compile()
        streams = [compiled.stream({{"count": 0}}) for _ in range(4)]
        next(streams[0]); next(streams[0])
        print("leaving")
        """) + teardown
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30,
                            env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\n", "")
