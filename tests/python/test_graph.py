"""tarnwick.graph from Python: the classes' surface, routers, building graphs,
parallel nodes with the interpreter lock released, and values crossing the
boundary."""
import math
import sys
import threading
import time

import pytest

import tarnwick
import tarnwick.graph as graph_module
from tarnwick.graph import END, START, CompiledGraph, GraphStream, Send, StateGraph
from graph_building import chain, raises, run_b_after, sends_graph, single


# ---- the submodule -------------------------------------------------------------


def test_submodule_names():
    assert (START, END) == ("__start__", "__end__")
    assert graph_module.__all__ == ["START", "END", "StateGraph", "CompiledGraph", "GraphStream", "Send",
                                    "InMemoryCheckpointer", "SqliteCheckpointer", "PostgresCheckpointer"]
    assert tarnwick.graph is graph_module
    namespace = {}
    exec("from tarnwick.graph import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(graph_module.__all__)


@pytest.mark.parametrize("cls", [CompiledGraph, GraphStream])
def test_classes_without_constructor(cls):
    raises(cls, TypeError, f"No constructor defined for {cls.__name__}")


@pytest.mark.parametrize("cls", [StateGraph, CompiledGraph, GraphStream, Send])
def test_classes_cannot_be_subclassed(cls):
    assert cls.__module__ == "tarnwick.graph"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_class_docstrings():
    assert StateGraph.__text_signature__ == "(max_parallel=16, recursion_limit=25)"
    assert "JSON object (a `dict`)" in StateGraph.__doc__
    assert "shared across threads" in StateGraph.__doc__
    assert Send.__text_signature__ == "(goto, update)"
    assert "__sends__" in Send.__doc__ and "__update__" in Send.__doc__
    assert CompiledGraph.__doc__ is None
    assert GraphStream.__doc__ == (
        "Python-facing graph event stream: an iterator over the events of one run.\n"
        "Each `__next__` blocks on the receiver with the GIL released, then converts\n"
        "one `GraphEvent` to a dict.")


METHOD_DOCS = {
    (StateGraph, "add_node"): ("($self, name, func)", None),
    (StateGraph, "add_edge"): ("($self, from, to)", None),
    (StateGraph, "add_subgraph"): ("($self, name, sub)", None),
    (StateGraph, "add_conditional_edges"): (
        "($self, from, router)", "Conditional edges: `router` is a Python callable `dict -> str | list[str]`."),
    (StateGraph, "interrupt_before"): ("($self, node)", None),
    (StateGraph, "interrupt_after"): ("($self, node)", None),
    (StateGraph, "set_entry"): ("($self, node)", None),
    (StateGraph, "compile"): ("($self, checkpointer=None)", (
        "Compile the graph. Moves ownership \u2014 subsequent `add_*` calls raise.\n"
        "`checkpointer` is where its threads' checkpoints go: None attaches a new\n"
        "in-memory store of its own; an `InMemoryCheckpointer`, `SqliteCheckpointer`\n"
        "or `PostgresCheckpointer` is used as given, and may be shared.")),
    (StateGraph, "to_mermaid"): (
        "($self)", "Render the graph as a Mermaid `graph TD` flowchart string. Conditional\n"
                   "edges appear as dashed arrows to a `{?}` diamond \u2014 concrete targets\n"
                   "only known at runtime."),
    (StateGraph, "to_ascii"): ("($self)", "Render the graph as a plain-text adjacency listing."),
    (CompiledGraph, "invoke"): (
        "($self, state, thread_id=None)", "Synchronously run the graph. Releases the GIL for the duration."),
    (CompiledGraph, "resume"): (
        "($self, thread_id, update=None)",
        "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
        "via the reducer before execution continues."),
    (CompiledGraph, "stream"): (
        "($self, state, thread_id=None)",
        "Start streaming graph execution. Returns a `GraphStream` that is both an\n"
        "iterator (`for ev in compiled.stream(state)`) and iterable. Each yielded\n"
        "item is a `dict` describing one `GraphEvent`."),
    (CompiledGraph, "state_history"): ("($self, thread_id)", None),
    (CompiledGraph, "rewind_to"): (
        "($self, thread_id, target_step)",
        "Drop checkpoints with `step > target_step`. The retained checkpoint\n"
        "at `target_step` becomes the new latest; next `resume()` picks up\n"
        "from there. Returns the number of checkpoints dropped. Raises\n"
        "`ValueError` if `thread_id` has no checkpoint at `target_step`."),
    (CompiledGraph, "fork_at"): (
        "($self, thread_id, source_step, new_thread_id)",
        "Copy `thread_id` checkpoints with `step <= source_step` into\n"
        "`new_thread_id`. The new thread becomes an independent timeline\n"
        "branching off the original at `source_step`. Returns the number\n"
        "of checkpoints copied. Raises `ValueError` if `thread_id` has no\n"
        "checkpoint at `source_step` OR `new_thread_id` already has checkpoints."),
    (CompiledGraph, "clear_thread"): ("($self, thread_id)", None),
    (CompiledGraph, "to_mermaid"): ("($self)", "Render the compiled graph as Mermaid `graph TD`."),
    (CompiledGraph, "to_ascii"): ("($self)", "Plain-text adjacency listing of the compiled graph."),
}


def test_method_table_order_and_docstrings():
    for cls in (StateGraph, CompiledGraph):
        names = [name for (owner, name) in METHOD_DOCS if owner is cls]
        assert [name for name in vars(cls) if name in names] == names
    for (cls, name), (signature, doc) in METHOD_DOCS.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        if doc is not None:
            assert method.__doc__ == doc, name
    assert StateGraph.add_edge.__doc__ is None
    assert StateGraph.add_node.__doc__.startswith("Register a node.")
    assert "\"team\"" in StateGraph.add_subgraph.__doc__
    assert CompiledGraph.state_history.__doc__.startswith(
        "List every checkpoint for `thread_id` in step order. Each entry is\n"
        "a dict: `{step, state, next_nodes, pending_interrupt, ts_ms}`.\n")
    assert CompiledGraph.clear_thread.__doc__.startswith("Drop ALL checkpoints for `thread_id`.")


# ---- routers -------------------------------------------------------------------


def routed(router):
    graph = StateGraph()
    graph.add_node("a", lambda state: {})
    graph.add_node("b", lambda state: {"seen": ["b"]})
    graph.add_node("c", lambda state: {"seen": ["c"]})
    graph.set_entry("a")
    graph.add_conditional_edges("a", router)
    return graph.compile()


@pytest.mark.parametrize("router, seen", [
    (lambda state: "b", ["b"]),
    (lambda state: ["c", "b"], ["c", "b"]),
    (lambda state: ["b", 7, None, "c"], ["b", "c"]),
    (lambda state: None, []),
    (lambda state: [], []),
    (lambda state: state["route"], ["c"]),
    (lambda state: END, []),
])
def test_routers(router, seen):
    result = routed(router).invoke({"seen": [], "route": "c"})
    assert sorted(result["seen"]) == sorted(seen)


async def async_router(state):
    return "b"


def raising_router(state):
    raise ValueError("lost")


ROUTER_SEND = 'a router cannot send; to send, return {"__sends__": [Send(node, update), ...]} from a node'


# A router that cannot name its targets fails the run, as a failing node does,
# whether the run is invoked or streamed; nothing is stored for its superstep.
@pytest.mark.parametrize("router, detail", [
    (raising_router, "ValueError: lost"),
    (lambda state: ("b", "c"), "router must return a str, a list of str or None"),
    (lambda state: 3, "router must return a str, a list of str or None"),
    (async_router, "router must return a str, a list of str or None"),
    (5, "TypeError: 'int' object is not callable"),
    (lambda state: [Send("b", {})], ROUTER_SEND),
    (lambda state: ["b", Send("c", {})], ROUTER_SEND),
    (lambda state: Send("b", {}), ROUTER_SEND),
])
def test_a_router_that_fails_fails_the_run(router, detail):
    compiled = routed(router)
    message = f"router of node `a` failed: {detail}"
    raises(lambda: compiled.invoke({"seen": []}, "t"), RuntimeError, message)
    assert compiled.state_history("t") == []
    stream = compiled.stream({"seen": []})
    types = []
    with pytest.raises(RuntimeError) as failure:
        for event in stream:
            types.append(event["type"])
    assert str(failure.value) == message
    assert types == ["graph_start", "node_start", "node_end"]
    with pytest.raises(StopIteration, match="graph stream exhausted"):
        next(stream)


def test_branching_router_loops_until_done():
    graph = StateGraph()
    graph.add_node("count", lambda state: {"n": state["n"] + 1})
    graph.add_node("done", lambda state: {"finished": True})
    graph.set_entry("count")
    graph.add_conditional_edges("count", lambda state: "count" if state["n"] < 5 else "done")
    graph.add_edge("done", END)
    assert graph.compile().invoke({"n": 0}) == {"finished": True, "n": 5}


def test_routers_and_edges_combine_in_insertion_order():
    order = []
    graph = StateGraph(max_parallel=1)
    graph.add_node("a", lambda state: {})
    for name in "bxyc":
        graph.add_node(name, lambda state, name=name: order.append(name))
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.add_conditional_edges("a", lambda state: ["x", "y"])
    graph.add_edge("a", "c")
    graph.compile().invoke({})
    assert order == ["b", "x", "y", "c"]


def test_unknown_names_from_routers_and_nodes_fail_the_run():
    raises(lambda: routed(lambda state: "ghost").invoke({}), RuntimeError, "unknown node `ghost`")
    raises(lambda: run_b_after({"__goto__": "ghost"}), RuntimeError, "unknown node `ghost`")
    raises(lambda: sends_graph([Send("ghost", None)]).invoke({}), RuntimeError, "unknown node `ghost`")


# ---- StateGraph ----------------------------------------------------------------


def test_compile_failures_leave_the_builder_to_be_mended():
    graph = StateGraph()
    raises(graph.compile, RuntimeError, "entry point not set")
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.set_entry("a")
    graph.add_edge("a", "nowhere")
    raises(graph.compile, RuntimeError, "unknown node `nowhere`")
    graph.add_node("nowhere", lambda state: {"seen": ["nowhere"]})
    assert graph.compile().invoke({}) == {"seen": ["a", "nowhere"]}
    raises(graph.compile, RuntimeError, "graph already compiled")


def test_every_builder_method_refuses_after_compile():
    graph = chain("a")
    compiled = graph.compile()
    assert isinstance(compiled, CompiledGraph)
    for call in (lambda: graph.add_node("b", print), lambda: graph.add_edge("a", "b"),
                 lambda: graph.add_subgraph("s", compiled), lambda: graph.add_conditional_edges("a", print),
                 lambda: graph.interrupt_before("a"), lambda: graph.interrupt_after("a"),
                 lambda: graph.set_entry("a"), graph.compile):
        raises(call, RuntimeError, "graph already compiled")
    raises(graph.to_ascii, RuntimeError, "graph already compiled \u2014 use CompiledGraph.to_ascii")
    raises(graph.to_mermaid, RuntimeError, "graph already compiled \u2014 use CompiledGraph.to_mermaid")
    # Argument types are checked before the compiled state.
    raises(lambda: graph.add_subgraph("s", 5), TypeError,
           "argument 'sub': 'int' object cannot be converted to 'CompiledGraph'")
    raises(lambda: graph.add_edge(1, "b"), TypeError, "argument 'from': 'int' object cannot be converted to 'PyString'")
    # The compiled graph does not depend on the builder object.
    del graph
    assert compiled.invoke({}) == {"seen": ["a"]}


@pytest.mark.parametrize("call, message", [
    (lambda graph: graph.add_node(1, print), "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda graph: graph.add_edge("a", None), "argument 'to': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda graph: graph.set_entry(b"a"), "argument 'node': 'bytes' object cannot be converted to 'PyString'"),
    (lambda graph: graph.interrupt_before(["a"]), "argument 'node': 'list' object cannot be converted to 'PyString'"),
    (lambda graph: graph.add_conditional_edges(3, print),
     "argument 'from': 'int' object cannot be converted to 'PyString'"),
    (lambda graph: graph.add_node("a"), "StateGraph.add_node() missing 1 required positional argument: 'func'"),
    (lambda graph: graph.set_entry("a", "b"), "StateGraph.set_entry() takes 1 positional arguments but 2 were given"),
])
def test_builder_argument_errors(call, message):
    raises(lambda: call(StateGraph()), TypeError, message)


def test_constructor_arguments():
    raises(lambda: StateGraph(-1), OverflowError, "can't convert negative int to unsigned")
    raises(lambda: StateGraph(recursion_limit=2**64), OverflowError, "int too big to convert")
    with pytest.raises(TypeError):
        StateGraph("16")
    assert StateGraph(max_parallel=2**64 - 1) is not None


def test_a_later_node_of_the_same_name_replaces_the_earlier():
    graph = StateGraph()
    graph.add_node("a", lambda state: {"which": "first"})
    graph.add_node("a", lambda state: {"which": "second"})
    graph.set_entry("a")
    assert graph.compile().invoke({}) == {"which": "second"}


def test_two_entries_run_in_the_first_superstep():
    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.add_node("b", lambda state: {"seen": ["b"]})
    graph.set_entry("a")
    graph.set_entry("b")
    compiled = graph.compile()
    assert sorted(compiled.invoke({"seen": []}, "t")["seen"]) == ["a", "b"]
    assert [entry["step"] for entry in compiled.state_history("t")] == [1]


def test_subgraphs():
    team = StateGraph()
    team.add_node("work", lambda state: {"log": ["team"]})
    team.set_entry("work")
    team_graph = team.compile()

    def parent():
        graph = StateGraph()
        graph.add_node("coordinator", lambda state: {"log": ["coordinator"]})
        graph.add_subgraph("team", team_graph)
        graph.set_entry("coordinator")
        graph.add_edge("coordinator", "team")
        return graph.compile()

    # The sub graph's whole final state is the update: under the list rule the
    # parent's own items appear twice.
    expected = {"log": ["coordinator", "coordinator", "team"]}
    assert parent().invoke({"log": []}) == expected
    assert parent().invoke({"log": []}) == expected
    assert team_graph.invoke({"log": ["x"]}) == {"log": ["x", "team"]}

    failing = StateGraph()
    failing.add_node("stop", print)
    failing.set_entry("stop")
    failing.interrupt_before("stop")
    outer = StateGraph()
    outer.add_subgraph("inner", failing.compile())
    outer.set_entry("inner")
    raises(lambda: outer.compile().invoke({}), RuntimeError, "subgraph: interrupted at node `stop`")


def test_max_parallel_zero_runs_nodes_one_at_a_time():
    active = []
    peak = []

    def node(state):
        active.append(1)
        peak.append(len(active))
        time.sleep(0.02)
        active.pop()

    graph = StateGraph(max_parallel=0)
    for name in "abc":
        graph.add_node(name, node)
        graph.set_entry(name)
    graph.compile().invoke({})
    assert max(peak) == 1 and len(peak) == 3


# ---- parallel nodes and the interpreter lock -------------------------------------


def test_parallel_nodes_overlap_where_they_release_the_lock():
    spans = {}

    def slow(name):
        def node(state):
            started = time.monotonic()
            time.sleep(0.3)
            spans[name] = (started, time.monotonic(), threading.get_ident())
            return {"done": [name]}
        return node

    graph = StateGraph()
    graph.add_node("left", slow("left"))
    graph.add_node("right", slow("right"))
    graph.set_entry("left")
    graph.set_entry("right")
    result = graph.compile().invoke({"done": []})
    assert sorted(result["done"]) == ["left", "right"]
    (left_start, left_end, left_thread), (right_start, right_end, right_thread) = spans["left"], spans["right"]
    assert left_start < right_end and right_start < left_end  # the two sleeps overlapped
    assert left_thread != right_thread != threading.get_ident()


def test_invoke_releases_the_lock_while_it_waits():
    # The node waits for an event that only another Python thread sets: the
    # run can end only if invoke gave the lock up.
    ready = threading.Event()

    def wait_for_other_thread(state):
        assert ready.wait(5)
        return {"ok": True}

    setter = threading.Timer(0.05, ready.set)
    setter.start()
    assert single(wait_for_other_thread).invoke({}) == {"ok": True}
    setter.join()


def test_a_send_fan_out_with_parallel_python_nodes():
    graph = StateGraph(max_parallel=8)
    graph.add_node("split", lambda state: {"__sends__": [Send("square", {"i": i}) for i in range(50)]})
    graph.add_node("square", lambda state: {"squares": [state["i"] ** 2]})
    graph.add_node("total", lambda state: {"total": sum(state["squares"])})
    graph.set_entry("split")
    graph.add_edge("square", "total")
    result = graph.compile().invoke({"squares": []}, "fan")
    assert sorted(result["squares"]) == [i * i for i in range(50)]
    assert result["total"] == sum(i * i for i in range(50))


def test_concurrent_runs_of_one_graph_from_python_threads():
    compiled = chain("a", "b", "c").compile()
    results, errors = [], []

    def run(index):
        try:
            for _ in range(20):
                results.append(compiled.invoke({"seen": [], "index": index}, f"thread-{index}"))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(results) == 120 and all(result["seen"] == ["a", "b", "c"] for result in results)
    assert len(compiled.state_history("thread-3")) == 60


def test_a_node_that_runs_another_graph():
    inner = chain("x", "y").compile()
    outer = single(lambda state: {"inner": inner.invoke({"seen": []})["seen"]})
    assert outer.invoke({}) == {"inner": ["x", "y"]}


def endless_loop(until):
    """Two Python nodes calling each other, with nothing but Python and the
    engine in between, until `until()` is true."""
    graph = StateGraph(recursion_limit=2**62)
    graph.add_node("a", lambda state: {"count": state["count"] + 1})
    graph.add_node("b", lambda state: {"__goto__": END} if until() else None)
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.add_edge("b", "a")
    return graph.compile()


def test_other_python_threads_run_while_a_chain_of_python_nodes_runs():
    # The loop keeps the lock from node to node; it must still be handed to
    # a thread started in the middle of the run, or the run would never end.
    progressed = threading.Event()
    other = threading.Thread(target=progressed.set)

    def until():
        if other.ident is None:
            other.start()
        return progressed.is_set()

    compiled = endless_loop(until)
    result = compiled.invoke({"count": 0}, "loop")
    other.join()
    assert result["count"] >= 1
    assert len(compiled.state_history("loop")) == 2 * result["count"]


def test_a_keyboard_interrupt_stops_a_chain_of_python_nodes():
    import _thread

    # The nodes take no lock (a list append, not an Event): the interrupt
    # lands inside a node, and one that landed inside a lock's with block
    # could leave the lock taken.
    looped, stop = [], []
    compiled = endless_loop(lambda: looped.append(True) or bool(stop))

    def interrupt_once_looping():
        while not looped:
            time.sleep(0.001)
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_once_looping)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        compiled.invoke({"count": 0}, "loop")
    interrupter.join()
    # The graph and the lock are left as they were: the next run works.
    stop.append(True)
    assert compiled.invoke({"count": 0}, "again") == {"count": 1}


# ---- values crossing the boundary ------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (True, True), (1, 1), (1.0, 1.0), (2**63, 2**63), (-(2**63) - 1, -(2**63) - 1), (10**400, 10**400),
    (math.nan, None), (-math.inf, None), ((1, 2), "(1, 2)"), ({3}, "{3}"), ("\u00e9", "\u00e9"),
    ({"b": 1, "a": [None, {"d": 1, "c": 2}]}, {"a": [None, {"c": 2, "d": 1}], "b": 1}),
])
def test_values_in_updates_follow_the_json_conversion(value, expected):
    result = single(lambda state: {"v": value}).invoke({})["v"]
    assert result == expected and type(result) is type(expected)


def test_states_come_back_with_sorted_keys():
    compiled = single(lambda state: {"m": 1, "a": 2})
    result = compiled.invoke({"z": 0, "b": 1})
    assert list(result) == ["a", "b", "m", "z"]
    seen = []
    single(lambda state: seen.append(list(state))).invoke({"z": 0, "b": 1})
    assert seen == [["b", "z"]]


def test_self_containing_values_raise_recursion_error():
    looped = []
    looped.append(looped)
    compiled = single(lambda state: {"loop": looped})
    error = raises(lambda: compiled.invoke({}), RuntimeError,
                   "node `n` failed: RecursionError: maximum recursion depth exceeded"
                   " while converting a Python object to JSON")
    assert isinstance(error, RuntimeError)
    table = {}
    table["self"] = table
    with pytest.raises(RecursionError):
        compiled.invoke({"state": table})
    raises(lambda: sends_graph([Send("w", table)]).invoke({}), RuntimeError,
           "node `split` failed: RecursionError: maximum recursion depth exceeded"
           " while converting a Python object to JSON")


def test_deep_nesting_raises_recursion_error_whatever_the_interpreter_limit():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        deep = []
        for _ in range(30_000):
            deep = [deep]
        compiled = single(lambda state: {"deep": deep})
        raises(lambda: compiled.invoke({}), RuntimeError,
               "node `n` failed: RecursionError: maximum recursion depth exceeded"
               " while converting a Python object to JSON")
        with pytest.raises(RecursionError):
            compiled.invoke({"deep": deep})
        # Deep but within bounds still converts, both ways.
        shallow = {}
        for _ in range(900):
            shallow = {"k": [shallow]}
        assert single(lambda state: {"echo": state["v"]}).invoke({"v": shallow})["echo"] == shallow
    finally:
        sys.setrecursionlimit(limit)


def test_a_dict_changed_during_conversion_is_an_ordinary_failure():
    class Grower:
        def __str__(self):
            update["new"] = 1
            return "x"

    update = {"a": Grower()}
    raises(lambda: single(lambda state: update).invoke({}), RuntimeError,
           "node `n` failed: RuntimeError: dictionary changed size during iteration")
    state = {"a": Grower()}
    update = state
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        single(lambda state: None).invoke(state)
