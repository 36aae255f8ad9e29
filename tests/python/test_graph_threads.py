"""tarnwick.graph from Python: reference cycles through graphs, state argument
errors, interrupts and resume, the thread operations, and drawings."""
import copy
import gc
import os
import threading
import weakref

import pytest

import tarnwick
from tarnwick.graph import END, START, CompiledGraph, Send, StateGraph
from graph_building import Mapping, chain, raises


# ---- reference cycles ---------------------------------------------------------------


class Owner:
    """An object that keeps a graph of its own bound methods: a cycle through
    the graph's native value."""

    def __init__(self, compile_it, subgraph=False):
        self.graph = StateGraph()
        self.graph.add_node("a", self.step)
        self.graph.add_conditional_edges("a", self.route)
        self.graph.set_entry("a")
        if compile_it:
            self.compiled = self.graph.compile()
        if subgraph:
            self.parent = StateGraph()
            self.parent.add_subgraph("sub", self.compiled)
            self.parent.set_entry("sub")
            self.send = Send("sub", self)

    def step(self, state):
        return {"n": state.get("n", 0) + 1}

    def route(self, state):
        return END


@pytest.mark.parametrize("compile_it, subgraph", [(False, False), (True, False), (True, True)])
def test_cycles_through_graphs_are_collected(compile_it, subgraph):
    owner = Owner(compile_it, subgraph)
    if compile_it:
        assert owner.compiled.invoke({}) == {"n": 1}
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


def test_a_collected_graph_lets_its_callables_go_at_once():
    class Node:
        def __call__(self, state):
            return None

    node = Node()
    graph = StateGraph()
    graph.add_node("a", node)
    graph.set_entry("a")
    compiled = graph.compile()
    node_alive = weakref.ref(node)
    cycle = [compiled]
    cycle.append(cycle)
    del node, graph, compiled, cycle
    gc.collect()
    assert node_alive() is None


def test_a_graph_shared_with_a_running_stream_is_kept_until_the_run_ends():
    gate = threading.Event()

    class Waiting(Owner):
        def step(self, state):
            gate.wait(10)
            return {"n": 1}

    owner = Waiting(True)
    stream = owner.compiled.stream({})
    assert next(stream)["type"] == "graph_start"
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is not None  # the run still holds the graph and calls the owner's method
    gate.set()
    assert [event["type"] for event in stream][-1] == "graph_end"
    del stream
    gc.collect()
    assert alive() is None


# ---- state argument errors --------------------------------------------------------


def test_states_must_be_dicts():
    compiled = chain("a").compile()
    raises(lambda: compiled.invoke([]), TypeError, "argument 'state': 'list' object cannot be converted to 'PyDict'")
    raises(lambda: compiled.invoke({}, 5), TypeError,
           "argument 'thread_id': 'int' object cannot be converted to 'PyString'")
    raises(lambda: compiled.stream(None), TypeError,
           "argument 'state': 'NoneType' object cannot be converted to 'PyDict'")
    raises(lambda: compiled.resume("t", []), TypeError,
           "argument 'update': 'list' object cannot be converted to 'PyDict'")
    raises(lambda: compiled.invoke({1: "a"}), TypeError, "'int' object cannot be converted to 'PyString'")

    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        compiled.invoke({"a": [Broken()]})
    assert compiled.invoke(Mapping(k=1)) == {"k": 1, "seen": ["a"]}
    assert compiled.invoke({}) == {"seen": ["a"]}
    raises(lambda: compiled.invoke(), TypeError, "CompiledGraph.invoke() missing 1 required positional argument: 'state'")


def test_recursion_limit():
    raises(lambda: chain("a", "b", "c", recursion_limit=3).compile().invoke({}), RuntimeError,
           "recursion limit (3) reached")
    assert chain("a", "b", recursion_limit=3).compile().invoke({}) == {"seen": ["a", "b"]}
    raises(lambda: chain("a", recursion_limit=0).compile().invoke({}), RuntimeError, "recursion limit (0) reached")

    looping = StateGraph()
    looping.add_node("spin", lambda state: {"n": state["n"] + 1})
    looping.set_entry("spin")
    looping.add_edge("spin", "spin")
    raises(lambda: looping.compile().invoke({"n": 0}), RuntimeError, "recursion limit (25) reached")


# ---- interrupts, resume and the thread operations ------------------------------------


def interrupted_chain(before=(), after=()):
    graph = chain("a", "b", "c")
    for node in before:
        graph.interrupt_before(node)
    for node in after:
        graph.interrupt_after(node)
    return graph.compile()


def test_interrupt_before_and_resume():
    compiled = interrupted_chain(before=["b"])
    raises(lambda: compiled.invoke({"seen": []}, "t"), RuntimeError, "interrupted at node `b`")
    history = compiled.state_history("t")
    assert [(entry["step"], entry["next_nodes"], entry["pending_interrupt"]) for entry in history] == [
        (1, ["b"], None), (1, ["b"], {"node": "b", "payload": None})]
    assert all(list(entry) == ["thread_id", "step", "state", "next_nodes", "pending_interrupt", "ts_ms"]
               for entry in history)
    assert history[1]["state"] == {"seen": ["a"]} and history[1]["thread_id"] == "t"
    assert isinstance(history[0]["ts_ms"], int) and history[0]["ts_ms"] > 1_600_000_000_000
    # None behaves like no update at all; the resumed run numbers on from the thread.
    assert compiled.resume("t", None) == {"seen": ["a", "b", "c"]}
    history = compiled.state_history("t")
    assert [entry["step"] for entry in history] == [1, 1, 2, 3]
    assert history[-1]["next_nodes"] == ["__end__"]
    # A finished thread resumes to its state again and stores nothing.
    assert compiled.resume("t") == {"seen": ["a", "b", "c"]}
    assert len(compiled.state_history("t")) == 4


def test_interrupt_after_and_resume_with_an_update():
    compiled = interrupted_chain(after=["a"])
    raises(lambda: compiled.invoke({"seen": [], "k": 1}, "t"), RuntimeError, "interrupted at node `a`")
    latest = compiled.state_history("t")[-1]
    assert (latest["state"], latest["next_nodes"], latest["pending_interrupt"]) == (
        {"k": 1, "seen": ["a"]}, ["b"], {"node": "a", "payload": None})
    assert compiled.resume("t", {"seen": ["edited"], "k": 5}) == {"k": 5, "seen": ["a", "edited", "b", "c"]}


def test_a_node_in_both_interrupt_sets():
    compiled = interrupted_chain(before=["b"], after=["b"])
    raises(lambda: compiled.invoke({"seen": []}, "t"), RuntimeError, "interrupted at node `b`")
    raises(lambda: compiled.resume("t"), RuntimeError, "interrupted at node `b`")
    assert compiled.resume("t") == {"seen": ["a", "b", "c"]}


def test_resume_failures():
    compiled = interrupted_chain()
    raises(lambda: compiled.resume("nope"), RuntimeError, "checkpoint error: no checkpoint for nope")
    raises(lambda: compiled.resume(5), TypeError, "argument 'thread_id': 'int' object cannot be converted to 'PyString'")
    raises(lambda: compiled.resume(), TypeError, "CompiledGraph.resume() missing 1 required positional argument: 'thread_id'")


def test_a_failed_run_resumes_from_its_last_completed_superstep():
    attempts = []

    def flaky(state):
        attempts.append(1)
        if len(attempts) == 1:
            raise ConnectionError("down")
        return {"seen": ["flaky"]}

    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.add_node("flaky", flaky)
    graph.set_entry("a")
    graph.add_edge("a", "flaky")
    compiled = graph.compile()
    raises(lambda: compiled.invoke({"seen": []}, "t"), RuntimeError, "node `flaky` failed: ConnectionError: down")
    assert [entry["next_nodes"] for entry in compiled.state_history("t")] == [["flaky"]]
    assert compiled.resume("t") == {"seen": ["a", "flaky"]}


def test_history_fork_rewind_and_clear():
    compiled = chain("a", "b", "c").compile()
    assert compiled.state_history("t") == []
    compiled.invoke({"seen": []}, "t")
    history = compiled.state_history("t")
    assert [(entry["step"], entry["state"]["seen"], entry["next_nodes"]) for entry in history] == [
        (1, ["a"], ["b"]), (2, ["a", "b"], ["c"]), (3, ["a", "b", "c"], ["__end__"])]

    # Fork at step 1: an independent timeline that resumes from there.
    assert compiled.fork_at("t", 1, "fork") == 1
    assert [entry["thread_id"] for entry in compiled.state_history("fork")] == ["fork"]
    assert compiled.state_history("fork")[0]["ts_ms"] == history[0]["ts_ms"]
    assert compiled.resume("fork", {"seen": ["edited"]}) == {"seen": ["a", "edited", "b", "c"]}
    assert len(compiled.state_history("t")) == 3
    raises(lambda: compiled.fork_at("t", 1, "fork"), ValueError,
           "checkpoint error: fork_at: target thread `fork` already has checkpoints")
    raises(lambda: compiled.fork_at("t", 9, "other"), ValueError,
           "checkpoint error: fork_at: thread `t` has no checkpoint at step 9")
    raises(lambda: compiled.fork_at("t", -1, "other"), OverflowError, "can't convert negative int to unsigned")
    raises(lambda: compiled.fork_at("t", "1", "other"), TypeError,
           "argument 'source_step': 'str' object cannot be interpreted as an integer")

    # Rewind to step 2: step 3 is dropped, and resume runs c again.
    assert compiled.rewind_to("t", 2) == 1
    assert [entry["step"] for entry in compiled.state_history("t")] == [1, 2]
    assert compiled.resume("t") == {"seen": ["a", "b", "c"]}
    raises(lambda: compiled.rewind_to("t", 7), ValueError,
           "checkpoint error: rewind_to: thread `t` has no checkpoint at step 7")
    raises(lambda: compiled.rewind_to("t", 2**64), OverflowError, "int too big to convert")

    assert compiled.clear_thread("t") is None
    assert compiled.clear_thread("never") is None
    assert compiled.state_history("t") == []
    raises(lambda: compiled.resume("t"), RuntimeError, "checkpoint error: no checkpoint for t")
    assert len(compiled.state_history("fork")) == 3


def test_fork_count_matches_the_new_history():
    compiled = interrupted_chain(before=["c"])
    raises(lambda: compiled.invoke({"seen": []}, "t"), RuntimeError, "interrupted at node `c`")
    copied = compiled.fork_at("t", 2, "copy")
    assert copied == 3 == len(compiled.state_history("copy"))
    assert compiled.resume("copy") == {"seen": ["a", "b", "c"]}


def test_runs_without_thread_id_leave_named_threads_alone():
    compiled = chain("a").compile()
    compiled.invoke({"seen": []}, "mine")
    for _ in range(3):
        compiled.invoke({"seen": []})
    assert len(compiled.state_history("mine")) == 1


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# A run without a thread id keeps its checkpoints only while it runs: nobody
# could name its thread afterwards. Each of these runs would otherwise leave
# two checkpoints of a 2 KB state behind (about 80 MB for the lot).
def test_runs_without_thread_id_leave_no_checkpoint_behind():
    compiled = chain("a", "b").compile()
    state = {"seen": [], "payload": "x" * 2048}
    for _ in range(2000):
        compiled.invoke(state)
    before = rss_bytes()
    for _ in range(20000):
        compiled.invoke(state)
    assert rss_bytes() - before < 16 * 2**20
    # Even the id a stream shows names no thread afterwards.
    events = list(compiled.stream(state))
    thread_id = events[0]["thread_id"]
    assert compiled.state_history(thread_id) == []
    raises(lambda: compiled.resume(thread_id), RuntimeError, f"checkpoint error: no checkpoint for {thread_id}")


def test_index_objects_as_steps():
    class Two:
        def __index__(self):
            return 2

    compiled = chain("a", "b", "c").compile()
    compiled.invoke({"seen": []}, "t")
    assert compiled.rewind_to(thread_id="t", target_step=Two()) == 1


# ---- drawings ---------------------------------------------------------------------

# A router and a static edge from one node, an entry routed from START, and a
# static edge to a node that was never registered.
ASCII = (
    "tarnwick StateGraph\n"
    "  nodes (5):\n"
    "    - End\n"
    "    - Start\n"
    "    - draft\n"
    "    - ghost\n"
    "    - review\n"
    "  edges:\n"
    "    draft -> review\n"
    "    review -> End\n"
    "    review -> ghost\n"
    "    Start -> ? (conditional)\n"
    "    review -> ? (conditional)\n")

MERMAID = (
    "graph TD\n"
    "    __end__(((End)))\n"
    "    __start__((Start))\n"
    "    draft[draft]\n"
    "    ghost[ghost]\n"
    "    review[review]\n"
    "    draft --> review\n"
    "    review --> __end__\n"
    "    review --> ghost\n"
    "    __start___q{?}\n"
    "    __start__ -.-> __start___q\n"
    "    review_q{?}\n"
    "    review -.-> review_q\n")


def drawn_graph():
    graph = StateGraph()
    graph.add_node("draft", print)
    graph.add_node("review", print)
    graph.add_conditional_edges(START, lambda state: "draft")
    graph.add_edge("draft", "review")
    graph.add_edge("review", END)
    graph.add_conditional_edges("review", lambda state: "draft")
    graph.add_edge("review", "ghost")
    return graph


def test_drawings_before_and_after_compile():
    graph = drawn_graph()
    assert graph.to_ascii() == ASCII
    assert graph.to_mermaid() == MERMAID
    graph.add_node("ghost", print)
    compiled = graph.compile()
    assert compiled.to_ascii() == ASCII
    assert compiled.to_mermaid() == MERMAID


def test_drawings_of_an_empty_graph_and_odd_names():
    assert StateGraph().to_ascii() == "tarnwick StateGraph\n  nodes (0):\n  edges:\n"
    assert StateGraph().to_mermaid() == "graph TD\n"
    graph = StateGraph()
    graph.add_node("my node", print)
    graph.add_node("1st", print)
    graph.add_node("\u00e9", print)
    graph.add_edge("my node", "1st")
    assert graph.to_mermaid() == (
        "graph TD\n"
        "    n1st[1st]\n"
        "    my_node[my node]\n"
        "    _[\u00e9]\n"
        "    my_node --> n1st\n")
