"""Native code calling Python callables (graph nodes and routers, function
embedders run natively, on the caller's thread or on runtime workers): an
exception the callable raises becomes the caller's error with its rendered
text, while KeyboardInterrupt and SystemExit reach the waiting caller as
themselves."""
import pytest

from tarnwick import embeddings as emb
from tarnwick.graph import StateGraph


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exception):
    def callable_(*arguments):
        raise exception
    return callable_


def single_node(exception):
    graph = StateGraph()
    graph.add_node("n", raising(exception))
    graph.set_entry("n")
    return lambda: graph.compile().invoke({})


def node_beside_another(exception):
    # A wide superstep: the raising node may run on a runtime worker.
    graph = StateGraph()
    graph.add_node("a", lambda state: {})
    graph.add_node("quiet", lambda state: {"quiet": True})
    graph.add_node("n", raising(exception))
    graph.set_entry("a")
    graph.add_edge("a", "quiet")
    graph.add_edge("a", "n")
    return lambda: graph.compile().invoke({})


def router(exception):
    graph = StateGraph()
    graph.add_node("a", lambda state: {})
    graph.add_node("b", lambda state: {})
    graph.set_entry("a")
    graph.add_conditional_edges("a", raising(exception))
    return lambda: graph.compile().invoke({})


def native_embedder(exception):
    embedder = emb.RetryingEmbeddings(emb.FunctionEmbeddings(raising(exception), 1), max_retries=0)
    return lambda: embedder.embed_query("q")


def concurrent_embedder(exception):
    embedder = emb.FunctionEmbeddings(raising(exception), 1)
    return lambda: emb.embed_documents_concurrent(embedder, ["a", "b", "c"])


SITES = {
    "node": (single_node, "node `n` failed: "),
    "node on a worker": (node_beside_another, "node `n` failed: "),
    "router": (router, "router of node `a` failed: "),
    "native embedder": (native_embedder, "other: embed_query: "),
    "concurrent embedder": (concurrent_embedder, "other: embed_documents: "),
}


@pytest.mark.parametrize("site", SITES)
@pytest.mark.parametrize("exception, rendered", [
    (ValueError("boom"), "ValueError: boom"),
    (KeyError("gone"), "KeyError: 'gone'"),
    (Unprintable(), "Unprintable: <exception str() failed>"),
])
def test_an_exception_becomes_the_callers_error_with_its_text(site, exception, rendered):
    make, prefix = SITES[site]
    with pytest.raises(RuntimeError) as caught:
        make(exception)()
    assert str(caught.value) == prefix + rendered


@pytest.mark.parametrize("site", SITES)
@pytest.mark.parametrize("exception", [KeyboardInterrupt("stop"), SystemExit(3)])
def test_keyboard_interrupt_and_system_exit_reach_the_caller_as_themselves(site, exception):
    make, _ = SITES[site]
    with pytest.raises(type(exception)) as caught:
        make(exception)()
    assert caught.value is exception
