"""tarnwick.graph from Python: building graphs of Python functions, running
them (plain and async nodes, routers, Send fan-out, parallel nodes with the
interpreter lock released), interrupts and resume, the thread operations,
drawings, the classes' surface, and the failures bad input must raise."""
import asyncio
import copy
import gc
import math
import os
import sys
import threading
import time
import weakref

import pytest

import tarnwick
import tarnwick.graph as graph_module
from tarnwick.graph import END, START, CompiledGraph, GraphStream, Send, StateGraph


def chain(*names, **options):
    """A graph running `names` one after another; each node appends its name
    to the state's "seen" list."""
    graph = StateGraph(**options)
    for name in names:
        graph.add_node(name, lambda state, name=name: {"seen": [name]})
    graph.set_entry(names[0])
    for source, target in zip(names, names[1:]):
        graph.add_edge(source, target)
    graph.add_edge(names[-1], END)
    return graph


def single(node, name="n", **options):
    graph = StateGraph(**options)
    graph.add_node(name, node)
    graph.set_entry(name)
    return graph.compile()


def raises(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message
    return raised.value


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


# ---- Send ----------------------------------------------------------------------


def test_send_keeps_its_update_as_given():
    update = {"i": 1}
    send = Send("w", update)
    assert send.goto == "w" and type(send.goto) is str
    assert send.update is update
    assert repr(send) == "Send(goto='w', update={'i': 1})"
    marker = object()
    assert Send("w", marker).update is marker


def test_send_repr_when_str_of_the_update_fails():
    class Broken:
        def __str__(self):
            raise ValueError("no")

    assert repr(Send("w", Broken())) == "Send(goto='w', update=?)"


def test_send_refuses_a_goto_that_is_not_str():
    raises(lambda: Send(5, {}), TypeError, "argument 'goto': 'int' object cannot be converted to 'PyString'")


# ---- node results --------------------------------------------------------------


def run_b_after(result, edges_to=("c",)):
    """Runs a graph where node a returns `result` and then follows its edges
    to `edges_to`; b and c record themselves, one at a time."""
    graph = StateGraph(max_parallel=1)
    graph.add_node("a", lambda state: result)
    graph.add_node("b", lambda state: {"seen": ["b"]})
    graph.add_node("c", lambda state: {"seen": ["c"]})
    graph.set_entry("a")
    for target in edges_to:
        graph.add_edge("a", target)
    return graph.compile().invoke({"seen": []})


@pytest.mark.parametrize("result, expected", [
    (None, {"seen": ["c"]}),
    ({}, {"seen": ["c"]}),
    ({"k": 1}, {"k": 1, "seen": ["c"]}),
    ({"__goto__": "b"}, {"seen": ["b"]}),
    ({"__goto__": []}, {"seen": ["c"]}),
    ({"__goto__": [5, None]}, {"seen": ["c"]}),
    ({"__goto__": ["b", 3, "c"]}, {"seen": ["b", "c"]}),
    ({"__goto__": [END]}, {"seen": []}),
    ({"__update__": {"k": 2}, "__goto__": "b"}, {"k": 2, "seen": ["b"]}),
    ({"__update__": None, "x": 1}, {"seen": ["c"]}),
    ({"__update__": [1, 2]}, {"seen": ["c"]}),
    (42, {"seen": ["c"], "value": 42}),
    ("text", {"seen": ["c"], "value": "text"}),
    ([1, "x"], {"seen": ["c"], "value": [1, "x"]}),
])
def test_node_results(result, expected):
    assert run_b_after(result) == expected


class Mapping(dict):
    pass


def test_dict_subclass_results_are_read_like_dicts():
    assert run_b_after(Mapping(__goto__="b")) == {"seen": ["b"]}
    assert run_b_after(Mapping(k=1)) == {"k": 1, "seen": ["c"]}


def sends_graph(sends, **options):
    graph = StateGraph(**options)
    graph.add_node("split", lambda state: {"__sends__": sends})
    graph.add_node("w", lambda state: {"got": [state.get("i")]})
    graph.set_entry("split")
    return graph.compile()


def test_sends_fan_out_in_list_order_on_their_own_state():
    compiled = sends_graph([Send("w", {"i": 1}), {"goto": "w", "update": {"i": 2}}, {"goto": "w"}], max_parallel=1)
    assert compiled.invoke({"got": [0]}) == {"got": [0, 1, 2, None]}


def test_send_update_lists_append_in_the_task_only():
    compiled = sends_graph([Send("w", {"got": [9]})], max_parallel=1)
    graph = StateGraph()
    graph.add_node("split", lambda state: {"__sends__": [Send("w", {"items": [1]})]})
    graph.add_node("w", lambda state: {"seen_items": state["items"]})
    graph.set_entry("split")
    assert graph.compile().invoke({"items": [0]}) == {"items": [0], "seen_items": [0, 1]}
    assert compiled.invoke({"got": [0]}) == {"got": [0, None]}


@pytest.mark.parametrize("width", [1, 3, 8])
def test_a_send_node_sees_the_merged_state_as_its_own_dict(width):
    # Lists appended, anything else replaced (nested dicts whole), new keys
    # in key order among the state's; each task's dict and lists its own.
    seen = []

    def worker(state):
        seen.append((list(state), state))
        state["tags"].append("mutated")
        state["nested"]["x"] = "mutated"
        state["deep"]["k"][1]["m"].append("mutated")
        return None

    graph = StateGraph()
    update = {"tags": ["c"], "b_new": 1, "nested": {"y": 2}, "n": None, "z": [1.5]}
    graph.add_node("split", lambda state: {"__sends__": [Send("w", update) for _ in range(width)]})
    graph.add_node("w", worker)
    graph.set_entry("split")
    # "deep", untouched by the update, is each task's own copy too.
    state = {"tags": ["a", "b"], "nested": {"x": 1}, "n": 3, "z": "text", "a": True, "deep": {"k": [1, {"m": [2]}]}}
    assert graph.compile().invoke(state) == state
    expected = {"a": True, "b_new": 1, "deep": {"k": [1, {"m": [2]}]}, "n": None, "nested": {"y": 2},
                "tags": ["a", "b", "c"], "z": [1.5]}
    assert seen == [(list(expected), {**expected, "tags": ["a", "b", "c", "mutated"],
                                      "nested": {"y": 2, "x": "mutated"},
                                      "deep": {"k": [1, {"m": [2, "mutated"]}]}})] * width


def test_sends_whose_updates_differ_in_keys_see_each_its_merged_state():
    updates = [{"i": 1}, {"j": [2]}, {"i": 3, "j": [4]}, {"i": 5}, {"a": 0, "j": [6]}] * 3
    seen = []
    graph = StateGraph(max_parallel=1)
    graph.add_node("split", lambda state: {"__sends__": [Send("w", update) for update in updates]})
    graph.add_node("w", lambda state: seen.append((list(state), copy.deepcopy(state))))
    graph.set_entry("split")
    state = {"j": [0], "k": "x"}
    assert graph.compile().invoke(state) == state
    merged = [dict(sorted({**state, **update, "j": state["j"] + update.get("j", [])}.items())) for update in updates]
    assert seen == [(list(expected), expected) for expected in merged]


def test_sends_of_successive_fan_outs_see_each_its_own_state():
    # Two fan-outs in one run and one more run: each Send sees the state of
    # its own superstep, never one a fan-out before saw.
    graph = StateGraph()
    graph.add_node("split", lambda state: {"__update__": {"round": state["round"] + 1},
                                           "__sends__": [Send("w", {"i": index}) for index in range(3)]})
    graph.add_node("w", lambda state: {"seen": [[state["round"], state["i"], len(state["seen"])]]})
    graph.add_node("again", lambda state: {"__sends__": [Send("w", {"i": index}) for index in range(3)]})
    graph.set_entry("split")
    graph.add_edge("split", "again")
    compiled = graph.compile()
    # Sorted: results fold in completion order.
    first = compiled.invoke({"round": 0, "seen": []})
    assert first["round"] == 1
    assert sorted(first["seen"]) == sorted([[1, index, seen] for index in range(3) for seen in (0, 3)])
    second = compiled.invoke({"round": 5, "seen": [[0]]})["seen"]
    assert sorted(second) == sorted([[0]] + [[6, index, seen] for index in range(3) for seen in (1, 4)])


CHAIN_UPDATES = [
    {"count": 1},                     # replaced
    {"items": [3, {"d": [4]}]},       # appended
    {"new_key": "x"},                 # a new key, between others in key order
    {"__update__": [1, 2]},           # not an object: the state stays
    {"items": 5},                     # a list replaced by a number
    {"count": [1]},                   # a number replaced by a list
    {"count": [2], "nested": {"inner": [9]}},  # appended; a dict replaced whole
    None,                             # no update
    {"zz": None},                     # replaced by null
]


def test_each_node_of_a_chain_sees_the_merged_state_as_its_own_dict():
    # Nodes wreck the dict they are given, nested values included: neither
    # the next node, nor the state, nor the checkpoints may see it.
    seen = []

    def node(update):
        def run(state):
            seen.append((list(state), copy.deepcopy(state)))
            for value in state.values():
                if isinstance(value, list):
                    value.append("mutated")
                    for item in value:
                        if isinstance(item, dict):
                            item["mutated"] = True
                elif isinstance(value, dict):
                    value["mutated"] = True
            state["mutated"] = True
            return update
        return run

    graph = StateGraph()
    names = [f"n{index}" for index in range(len(CHAIN_UPDATES))]
    for name, update in zip(names, CHAIN_UPDATES):
        graph.add_node(name, node(update))
    graph.set_entry(names[0])
    for source, target in zip(names, names[1:]):
        graph.add_edge(source, target)
    compiled = graph.compile()

    state = {"zz": [0], "items": [1, {"d": [2]}], "nested": {"a": [1]}, "count": 0}
    expected_seen, merged = [], copy.deepcopy(state)
    for update in CHAIN_UPDATES:
        expected_seen.append(dict(sorted(copy.deepcopy(merged).items())))
        update = update.get("__update__", update) if update else {}
        for key, value in (update.items() if isinstance(update, dict) else ()):
            both_lists = isinstance(merged.get(key), list) and isinstance(value, list)
            merged[key] = merged[key] + copy.deepcopy(value) if both_lists else copy.deepcopy(value)
    final = dict(sorted(merged.items()))
    assert compiled.invoke(state, "chain") == final
    assert [(keys, seen_state) for keys, seen_state in seen] == [(list(e), e) for e in expected_seen]
    history = compiled.state_history("chain")
    assert [entry["state"] for entry in history] == expected_seen[1:] + [final]


@pytest.mark.parametrize("result, detail", [
    ({"__goto__": None}, "__goto__ must be a str or list[str]"),
    ({"__goto__": 3}, "__goto__ must be a str or list[str]"),
    ({"__goto__": ("b",)}, "__goto__ must be a str or list[str]"),
    ({"__sends__": "w"}, "__sends__ must be a list"),
    ({"__sends__": None}, "__sends__ must be a list"),
    ({"__sends__": [{"update": {}}]}, "__sends__ dict missing 'goto'"),
    ({"__sends__": [("w", {})]}, "__sends__ items must be Send or dict"),
    ({"__sends__": [{"goto": 5}]}, "TypeError: 'int' object cannot be converted to 'PyString'"),
    ({1: 2}, "TypeError: 'int' object cannot be converted to 'PyString'"),
    ({"__update__": {1: 2}}, "TypeError: 'int' object cannot be converted to 'PyString'"),
])
def test_bad_node_results_fail_the_node(result, detail):
    compiled = single(lambda state: result)
    raises(lambda: compiled.invoke({}), RuntimeError, f"node `n` failed: {detail}")


MISPLACED_SEND = ('a Send was returned outside "__sends__"; to send, return '
                  '{"__sends__": [Send(node, update), ...]} from a node')


# A Send outside "__sends__" would otherwise be stored as its text or
# dropped, and the run would report success having sent nothing.
@pytest.mark.parametrize("result", [
    Send("w", {}),
    [Send("w", {"i": 1}), Send("w", {"i": 2})],
    (Send("w", {}),),
    {"jobs": [Send("w", {})]},
    Mapping(job={"nested": Send("w", {})}),
    {"__update__": {"job": Send("w", {})}},
    {"__goto__": [Send("w", {})]},
    {"__goto__": "w", "__update__": [Send("w", {})]},
])
def test_a_send_outside_sends_fails_the_node(result):
    graph = StateGraph()
    graph.add_node("n", lambda state: result)
    graph.add_node("w", lambda state: {"ran": True})
    graph.set_entry("n")
    raises(lambda: graph.compile().invoke({}), RuntimeError, f"node `n` failed: {MISPLACED_SEND}")


class ItemList(list):
    pass


SEND_UPDATES = CHAIN_UPDATES + [
    {"items": (7, 8)},                                     # a tuple is stored as its text
    {"items": [6]},                                        # a list onto that text replaces it
    {"items": ItemList([[1], {"x": 2}])},                  # a list subclass appends as a list
    {"count": float("nan"), "big": 2 ** 70, "on": True},   # NaN is null; a big int stays exact
]


def json_form(value):
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, tuple):
        return str(value)
    if isinstance(value, list):
        return [json_form(item) for item in value]
    if isinstance(value, dict):
        return {key: json_form(item) for key, item in sorted(value.items())}
    return value


@pytest.mark.parametrize("one_per_superstep", [False, True])
def test_send_results_merge_by_the_reducers_rule(one_per_superstep):
    # A Send's result folds right after its node returned (one at a time
    # here, in list order), by the reducer's rule whatever form it takes.
    picks = range(len(SEND_UPDATES))
    graph = StateGraph(max_parallel=1, recursion_limit=100)
    if one_per_superstep:
        graph.add_node("split", lambda state: {"__update__": {"next": state["next"] + 1},
                                               "__sends__": [Send("w", {"pick": state["next"]})]})
        graph.add_conditional_edges("w", lambda state: "split" if state["next"] < len(picks) else END)
    else:
        graph.add_node("split", lambda state: {"__update__": {"next": len(picks)},
                                               "__sends__": [Send("w", {"pick": pick}) for pick in picks]})
    graph.add_node("w", lambda state: SEND_UPDATES[state["pick"]])
    graph.set_entry("split")
    state = {"zz": [0], "items": [1, {"d": [2]}], "nested": {"a": [1]}, "count": 0, "next": 0}
    merged = {**copy.deepcopy(state), "next": len(picks)}
    for update in SEND_UPDATES:
        update = update.get("__update__", update) if update else {}
        for key, value in (update.items() if isinstance(update, dict) else ()):
            both_lists = isinstance(merged.get(key), list) and isinstance(value, list)
            merged[key] = merged[key] + json_form(value) if both_lists else json_form(value)
    compiled = graph.compile()
    final = compiled.invoke(state, "sends")
    assert final == dict(sorted(merged.items()))
    assert compiled.state_history("sends")[-1]["state"] == final


LOOPED = []
LOOPED.append(LOOPED)


class Grower:
    def __init__(self, result):
        self.result = result

    def __str__(self):
        self.result["grown"] = 1
        return "x"


def growing_result():
    result = {}
    result["a"] = Grower(result)
    return result


@pytest.mark.parametrize("result, detail", [
    (lambda: {1: 2}, "TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda: {"jobs": [Send("w", {})]}, MISPLACED_SEND),
    (lambda: {"items": [Send("w", {})]}, MISPLACED_SEND),
    (lambda: {"loop": LOOPED}, "RecursionError: maximum recursion depth exceeded while converting a Python object to JSON"),
    (lambda: {"items": LOOPED}, "RecursionError: maximum recursion depth exceeded while converting a Python object to JSON"),
    (growing_result, "RuntimeError: dictionary changed size during iteration"),
])
@pytest.mark.parametrize("width", [1, 3])
def test_a_bad_send_result_fails_its_node(result, detail, width):
    graph = StateGraph()
    graph.add_node("split", lambda state: {"__sends__": [Send("w", {"i": index}) for index in range(width)]})
    graph.add_node("w", lambda state: result())
    graph.set_entry("split")
    raises(lambda: graph.compile().invoke({"items": [1]}), RuntimeError, f"node `w` failed: {detail}")


@pytest.mark.parametrize("run", [
    lambda compiled: compiled.invoke({"x": Send("a", {})}),
    lambda compiled: list(compiled.stream({"jobs": [{"job": Send("a", {})}]})),
])
def test_a_send_in_the_input_state_is_refused(run):
    raises(lambda: run(single(lambda state: {})), ValueError,
           'a state cannot hold a Send; to send, return {"__sends__": [Send(node, update), ...]} from a node')


def test_node_exceptions_are_rendered():
    def boom(state):
        raise ValueError("boom")

    raises(lambda: single(boom).invoke({}), RuntimeError, "node `n` failed: ValueError: boom")

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def unprintable(state):
        raise Unprintable()

    raises(lambda: single(unprintable).invoke({}), RuntimeError,
           "node `n` failed: test_node_exceptions_are_rendered.<locals>.Unprintable: <exception str() failed>")


def test_a_node_that_is_not_callable_fails_when_it_runs():
    graph = StateGraph()
    graph.add_node("n", 5)
    graph.set_entry("n")
    compiled = graph.compile()
    error = raises(lambda: compiled.invoke({}), RuntimeError, "node `n` failed: TypeError: 'int' object is not callable")
    assert str(error).startswith("node `n` failed: TypeError")


def test_async_nodes_run_to_completion():
    async def fetch(state):
        await asyncio.sleep(0.01)
        return {"__update__": {"fetched": state["x"] + 1}, "__goto__": "after"}

    graph = StateGraph()
    graph.add_node("fetch", fetch)
    graph.add_node("after", lambda state: {"after": True})
    graph.set_entry("fetch")
    assert graph.compile().invoke({"x": 1}) == {"after": True, "fetched": 2, "x": 1}

    async def failing(state):
        raise KeyError("gone")

    raises(lambda: single(failing).invoke({}), RuntimeError, "node `n` failed: KeyError: 'gone'")


def test_awaitables_of_other_kinds_and_results_that_only_look_awaitable():
    class Later:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return {"later": 1}

    async def wrap(later):
        return await later

    # asyncio.run wants a coroutine: a bare awaitable object fails the node.
    error = _run_failure(lambda state: Later())
    assert str(error).startswith("node `n` failed: ValueError: a coroutine was expected")
    assert single(lambda state: wrap(Later())).invoke({}) == {"later": 1}

    class Tricky:
        def __getattr__(self, name):
            raise LookupError(name)

    raises(lambda: single(lambda state: Tricky()).invoke({}), RuntimeError, "node `n` failed: LookupError: __await__")


def _run_failure(node):
    try:
        single(node).invoke({})
    except RuntimeError as error:
        return error
    raise AssertionError("the run did not fail")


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
