"""tarnwick.graph from Python: Send fan-out and what nodes may return, read
and merged as the reducers say, and the failures bad results raise."""
import asyncio
import copy
import math
import sys
import time

import pytest

from tarnwick.graph import END, InMemoryCheckpointer, Send, StateGraph
from graph_building import Mapping, chain, raises, run_b_after, sends_graph, single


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


def test_dict_subclass_results_are_read_like_dicts():
    assert run_b_after(Mapping(__goto__="b")) == {"seen": ["b"]}
    assert run_b_after(Mapping(k=1)) == {"k": 1, "seen": ["c"]}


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


@pytest.mark.parametrize("width", [1, 4])
@pytest.mark.parametrize("interrupts", [False, True])
def test_a_fan_outs_checkpoint_records_every_send_and_a_resume_runs_them(width, interrupts):
    # The split's checkpoint keeps each Send's update, whether the run gives
    # it the updates themselves (its nodes then read their own forms) or
    # copies (an interrupt-before test may store the frontier again); the
    # run that failed inside the fan-out resumes from it alike.
    failing = [True]

    def worker(state):
        if failing[0] and state["i"] == width - 1:
            raise ValueError("once")
        return {"got": [[state["i"], state["tags"], state["name"]]]}

    store = InMemoryCheckpointer()
    graph = StateGraph()
    graph.add_node("split", lambda state: {"__update__": {"name": "split"},
                                           "__sends__": [Send("w", {"i": i, "tags": ["t"]}) for i in range(width)]})
    graph.add_node("w", worker)
    graph.add_node("never", lambda state: None)
    graph.set_entry("split")
    if interrupts:
        graph.interrupt_before("never")
    compiled = graph.compile(checkpointer=store)
    with pytest.raises(RuntimeError, match="once"):
        compiled.invoke({"got": [], "name": "start", "tags": ["a"]}, "t")
    sends = [checkpoint["pending_sends"] for checkpoint in store.list("t") if checkpoint["pending_sends"]]
    assert sends == [[("w", {"i": i, "tags": ["t"]}) for i in range(width)]]
    failing[0] = False
    final = compiled.resume("t")
    assert sorted(final["got"]) == [[i, ["a", "t"], "split"] for i in range(width)]


class _LowersTheRecursionLimit:
    # Converted last of its update (by str()), it leaves the interpreter's
    # limit just above the current depth for what the run converts next.
    def __str__(self):
        limit = 10
        while True:
            try:
                sys.setrecursionlimit(limit)
                return "low"
            except RecursionError:
                limit += 1


@pytest.mark.parametrize("width, failing, text", [
    # The Send's update is read whole, but the Send's node cannot be given it.
    (1, "w", "converting JSON to a Python object"),
    # The second Send's update cannot be read at all: the split's own failure.
    (4, "split", "converting a Python object to JSON"),
])
def test_an_update_too_deep_to_give_its_node_fails_that_nodes_activation(width, failing, text):
    deep = 0
    for _ in range(300):
        deep = [deep]
    graph = StateGraph()
    graph.add_node("split", lambda state: {
        "__sends__": [Send("w", {"a": deep, "b": _LowersTheRecursionLimit()}) for _ in range(width)]})
    graph.add_node("w", lambda state: None)
    graph.set_entry("split")
    compiled = graph.compile()
    limit = sys.getrecursionlimit()
    raised = result = None
    try:
        result = compiled.invoke({"x": 1})
    except RuntimeError as error:
        raised = error
    finally:
        # Before anything else runs: the test's own checks need the depth.
        sys.setrecursionlimit(limit)
    if sys.version_info >= (3, 14):
        # The interpreter's limit bounds Python calls alone from 3.14: the
        # conversions, native, are bounded by the stack, which 300 levels fit.
        assert (raised, result) == (None, {"x": 1})
    else:
        assert str(raised) == \
            f"node `{failing}` failed: RecursionError: maximum recursion depth exceeded while {text}"


def test_sends_to_a_python_node_and_to_a_subgraph_see_each_its_merged_state():
    # The Python node reads its Send's update in the split's form, the
    # subgraph its JSON value, kept for it when the checkpoint took the others'.
    seen = []
    inner = StateGraph()
    inner.add_node("inner", lambda state: seen.append(("sub", copy.deepcopy(state))))
    inner.set_entry("inner")
    graph = StateGraph(max_parallel=1)
    graph.add_node("split", lambda state: {"__sends__": [Send("w", {"i": 1, "l": [2]}), Send("sub", {"i": 3, "l": [4]}),
                                                         Send("w", {"i": 5})]})
    graph.add_node("w", lambda state: seen.append(("w", copy.deepcopy(state))))
    graph.add_subgraph("sub", inner.compile())
    graph.set_entry("split")
    compiled = graph.compile()
    for thread in ("t", None):
        seen.clear()
        # The subgraph's final state is its update: its list appended whole.
        assert compiled.invoke({"i": 0, "l": [0]}, thread) == {"i": 3, "l": [0, 0, 4]}
        assert sorted(seen, key=lambda entry: entry[1]["i"]) == [
            ("w", {"i": 1, "l": [0, 2]}), ("sub", {"i": 3, "l": [0, 4]}), ("w", {"i": 5, "l": [0]})]


# What a Send's node may do to the dict it was given, or keep of it to
# change later (`kept`, the node's own list of what it kept before).
def _keep_the_dict(state, kept):
    kept.append(state)
    for earlier in kept[:-1]:
        earlier["tags"].append("late")
        earlier["name"] = "late"


def _keep_a_list(state, kept):
    kept.append(state["tags"])
    for earlier in kept[:-1]:
        earlier.append("late")


SEND_NODE_CHANGES = [
    lambda state, kept: state["tags"].append("x"),
    lambda state, kept: state["tags"].__setitem__(0, "z"),
    lambda state, kept: state["tags"].reverse(),
    lambda state, kept: (state["tags"].append("x"), state["tags"].pop()),  # changed and put back
    lambda state, kept: state.__setitem__("name", "other"),
    lambda state, kept: state.__setitem__("tags", ["a", "b"]),             # an equal list of its own
    lambda state, kept: state.pop("count"),
    lambda state, kept: state.__setitem__("count", state.pop("count")),    # the same key moved last
    lambda state, kept: state.__setitem__("extra", 1),
    lambda state, kept: state.clear(),
    lambda state, kept: state.update(state.copy()),                        # nothing changed
    _keep_the_dict,
    _keep_a_list,
]


@pytest.mark.parametrize("change", SEND_NODE_CHANGES)
@pytest.mark.parametrize("max_parallel", [1, 8])
def test_what_a_send_node_does_to_its_dict_reaches_no_other_send(change, max_parallel):
    seen = []
    kept = []

    def worker(state):
        seen.append((list(state), copy.deepcopy(state)))
        item = state["item"]
        change(state, kept)
        return {"results": [item]}

    graph = StateGraph(max_parallel=max_parallel)
    graph.add_node("split", lambda state: {"__update__": {"name": "split"},
                                           "__sends__": [Send("worker", {"item": item}) for item in range(6)]})
    graph.add_node("worker", worker)
    graph.set_entry("split")
    compiled = graph.compile()
    for _ in range(2):
        seen.clear()
        kept.clear()
        final = compiled.invoke({"count": 0, "name": "start", "tags": ["a", "b"], "results": []})
        assert sorted(final["results"]) == [*range(6)]
        expected = [{"count": 0, "item": item, "name": "split", "results": [], "tags": ["a", "b"]} for item in range(6)]
        assert sorted(seen, key=lambda entry: entry[1]["item"]) == [(list(state), state) for state in expected]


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


def test_send_results_under_keys_made_at_run_time_merge_by_their_texts():
    # Each result's keys are str objects of its own (no literal's), past
    # any count that a cache of the key objects met might hold.
    width = 20

    def worker(state):
        index = state["i"]
        return {"".join(["res", "ults"]): [index], "".join(["la", "st"]): index, f"k{index % 3}": [index]}

    graph = StateGraph(max_parallel=1)
    graph.add_node("split", lambda state: {"__sends__": [Send("w", {"i": index}) for index in range(width)]})
    graph.add_node("w", worker)
    graph.set_entry("split")
    final = graph.compile().invoke({"results": [-1], "last": None})
    assert final == {"results": [-1, *range(width)], "last": width - 1,
                     **{f"k{rest}": list(range(rest, width, 3)) for rest in range(3)}}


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

    # asyncio.run wants a coroutine before 3.14, which takes any awaitable:
    # a bare awaitable object fails the node there, and runs from 3.14.
    if sys.version_info >= (3, 14):
        assert single(lambda state: Later()).invoke({}) == {"later": 1}
    else:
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
