"""Small graphs the graph tests build."""
import pytest

from tarnwick.graph import END, StateGraph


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


class Mapping(dict):
    pass


def sends_graph(sends, **options):
    graph = StateGraph(**options)
    graph.add_node("split", lambda state: {"__sends__": sends})
    graph.add_node("w", lambda state: {"got": [state.get("i")]})
    graph.set_entry("split")
    return graph.compile()
