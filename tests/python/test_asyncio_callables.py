"""Python callables that the library calls during an awaited run, written as
coroutine functions: graph nodes and routers, `arun_eval` targets, embedding functions
(FunctionEmbeddings, used through decorators, retrievers and directly) and
token counters (TokenBufferMemory's, LengthBasedExampleSelector's). Each is awaited on the caller's loop;
the awaited run gives what the synchronous run gives with the plain function,
failures included (class and text), and cancelling the awaiting task reaches
the work the coroutine awaits. The loop is asyncio's own and, when it is
installed, uvloop's."""
from __future__ import annotations

import asyncio
import threading

import pytest

from tarnwick import embeddings, evaluators, graph, memory, prompts, providers, retrieval
from test_asyncio import (LOOPS, STACKFUL_MODES, awaited, closes_at_once, collect, outcome, quiet_process,
                          ran_in_child_with_stackful_tasks, run, silent, warmed)


# ---- the awaited coroutine gives what the plain function gives --------------------
# Each plain function beside a coroutine function doing the same.


def embed(texts):
    return [[float(len(text)), 1.0] for text in texts]


def refuse(texts):
    raise ValueError(f"no vectors for {texts!r}")


def not_vectors(texts):
    return "vectors"


def count(message):
    return len(message["content"])


def count_refused(message):
    raise KeyError(message["role"])


def as_coroutine_function(function):
    async def coroutine_function(argument):
        await asyncio.sleep(0)  # a real suspension: the loop runs other work meanwhile
        return function(argument)
    return coroutine_function


EMBEDDING_FUNCTIONS = {"": embed, " refused": refuse, " not vectors": not_vectors}
COUNTERS = {"": count, " refused": count_refused}
# Counted by len(), the budget keeps ["dd"]; by the fallback of a refusing
# counter (a quarter of the length), ["bbbbbbbb", "cccc", "dd"]; counted 0 (a
# coroutine never awaited), all four.
TEXTS = {"texts": ["aaaaaaaa", "bbbbbbbb", "cccc", "dd"]}


def retrying(function):
    return embeddings.RetryingEmbeddings(embeddings.FunctionEmbeddings(function, 2), 1, 1, 1)


def function_retriever(function):
    store = retrieval.MemoryVectorStore()
    store.add([{"content": "alpha"}, {"content": "beta gamma"}], embed(["alpha", "beta gamma"]))
    return retrieval.VectorRetriever(embeddings.FunctionEmbeddings(function, 2), store)


def one_node_graph(node):
    definition = graph.StateGraph()
    definition.add_node("node", node)
    definition.set_entry("node")
    return definition.compile()


def graph_routing(router):
    """A graph whose router picks the next node by the texts: "long" when they count 4, else "short"."""
    definition = graph.StateGraph()
    definition.add_node("start", lambda state: None)
    definition.add_node("long", lambda state: {"path": "long"})
    definition.add_node("short", lambda state: {"path": "short"})
    definition.set_entry("start")
    definition.add_conditional_edges("start", router)
    return definition.compile()


def route(state):
    return "long" if len(state["texts"]) == 4 else "short"


def route_refused(state):
    raise LookupError(f"no route for {len(state['texts'])} texts")


def graph_embedding(function):
    """A plain node calling the embedder itself: the callable's exceptions pass through it unchanged."""
    embedder = embeddings.FunctionEmbeddings(function, 2)
    return one_node_graph(lambda state: {"vector": embedder.embed_query(state["texts"][0])})


def graph_remembering(counter):
    """A plain node keeping texts in a memory of 4 tokens counted by `counter`."""
    kept = memory.TokenBufferMemory(4, counter)

    def remember(state):
        for text in state["texts"]:
            kept.append({"role": "user", "content": text})
        return {"kept": [message["content"] for message in kept.messages()]}
    return one_node_graph(remember)


def graph_selecting(counter):
    """A plain node choosing examples within 4 tokens, each text counted by `counter` as a message."""
    pool = [{"input": text} for text in TEXTS["texts"]]
    selector = prompts.LengthBasedExampleSelector(pool, 4, ["input"],
                                                  lambda text: counter({"role": "user", "content": text}))
    return one_node_graph(lambda state: {"chosen": [example["input"] for example in selector.select()]})


# name -> (the synchronous call, its twin), each given the callable.
EMBEDDING_ROWS = {
    "RetryingEmbeddings.aembed_query": (lambda f: retrying(f).embed_query("abc"),
                                        lambda f: retrying(f).aembed_query("abc")),
    "RetryingEmbeddings.aembed_documents": (lambda f: retrying(f).embed_documents(["a", "bb"]),
                                            lambda f: retrying(f).aembed_documents(["a", "bb"])),
    "VectorRetriever.aretrieve": (lambda f: function_retriever(f).retrieve("alpha", 1),
                                  lambda f: function_retriever(f).aretrieve("alpha", 1)),
    "CompiledGraph.ainvoke": (lambda f: graph_embedding(f).invoke(TEXTS), lambda f: graph_embedding(f).ainvoke(TEXTS)),
    "CompiledGraph.astream": (lambda f: list(graph_embedding(f).stream(TEXTS, "t")),
                              lambda f: collect(graph_embedding(f).astream(TEXTS, "t"))),
}
COUNTER_ROWS = {
    "CompiledGraph.ainvoke memory": (lambda f: graph_remembering(f).invoke(TEXTS),
                                     lambda f: graph_remembering(f).ainvoke(TEXTS)),
    "CompiledGraph.ainvoke selector": (lambda f: graph_selecting(f).invoke(TEXTS),
                                       lambda f: graph_selecting(f).ainvoke(TEXTS)),
}


def coroutine_rows(rows, functions, kind):
    """name -> (the synchronous call with the plain function, a function making the twin's coroutine
    with the coroutine function)."""
    def row(call, twin, function):
        return lambda: call(function), lambda: twin(as_coroutine_function(function))
    return {f"{name}(async {kind}{case})": row(call, twin, function)
            for name, (call, twin) in rows.items() for case, function in functions.items()}


ROUTER_ROWS = {
    "CompiledGraph.ainvoke": (lambda f: graph_routing(f).invoke(TEXTS), lambda f: graph_routing(f).ainvoke(TEXTS)),
    "CompiledGraph.astream": (lambda f: list(graph_routing(f).stream(TEXTS, "t")),
                              lambda f: collect(graph_routing(f).astream(TEXTS, "t"))),
}


def step(state):
    return {"n": state["n"] + 1}


def step_refused(state):
    raise LookupError(f"no step from {state['n']}")


def step_misdirected(state):
    return {"__goto__": 5}


def chain(node):
    """Three nodes, the first and last `node`, the middle one plain, each
    checkpointed: an awaited run calls an async `node` on its loop."""
    definition = graph.StateGraph()
    definition.add_node("a", node)
    definition.add_node("b", step)
    definition.add_node("c", node)
    definition.add_edge("a", "b")
    definition.add_edge("b", "c")
    definition.set_entry("a")
    return definition.compile(checkpointer=graph.InMemoryCheckpointer())


NODE_ROWS = {
    "CompiledGraph.ainvoke": (lambda f: one_node_graph(f).invoke({"n": 1}),
                              lambda f: one_node_graph(f).ainvoke({"n": 1})),
    "CompiledGraph.ainvoke chain": (lambda f: chain(f).invoke({"n": 1}, "t"),
                                    lambda f: chain(f).ainvoke({"n": 1}, "t")),
}


class Stepper:
    """A node that is a method, plain or async."""
    def plain(self, state):
        return step(state)

    async def coroutine(self, state):
        return step(state)


# A node whose plain and async forms differ in more than `async`.
OWN_NODE_CASES = {
    "CompiledGraph.ainvoke(async node method)": (lambda: one_node_graph(Stepper().plain).invoke({"n": 1}),
                                                 lambda: one_node_graph(Stepper().coroutine).ainvoke({"n": 1})),
}

CASES = coroutine_rows(EMBEDDING_ROWS, EMBEDDING_FUNCTIONS, "embedding function") | \
    coroutine_rows(COUNTER_ROWS, COUNTERS, "counter") | \
    coroutine_rows(ROUTER_ROWS, {"": route, " refused": route_refused}, "router") | \
    coroutine_rows(NODE_ROWS, {"": step, " refused": step_refused, " misdirected": step_misdirected}, "node") | \
    OWN_NODE_CASES


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("name", list(CASES))
def test_the_awaited_coroutine_gives_what_the_plain_function_gives(name, loop_kind):
    call, make = CASES[name]
    expected = outcome(call)
    assert run(loop_kind, lambda: awaited(make)) == expected


def test_an_async_node_that_takes_no_state_fails_the_awaited_run_as_its_call():
    async def no_state():
        return {}

    compiled = chain(no_state)
    assert run("asyncio", lambda: awaited(lambda: compiled.ainvoke({"n": 1}, "t"))) == (
        "error", (RuntimeError, "node `a` failed: TypeError: test_an_async_node_that_takes_no_state_fails_the_awaited_run_as_its_"
        "call.<locals>.no_state() takes 0 positional arguments but 1 was given"))


def test_an_awaited_run_checkpoints_what_the_synchronous_run_does():
    async def coroutine_step(state):
        await asyncio.sleep(0)
        return step(state)

    def states(compiled):
        return [(entry["step"], entry["state"], entry["next_nodes"]) for entry in compiled.state_history("t")]

    plain, awaited_chain = chain(step), chain(coroutine_step)
    assert plain.invoke({"n": 1}, "t") == asyncio.run(awaited_chain.ainvoke({"n": 1}, "t")) == {"n": 4}
    assert states(plain) == states(awaited_chain) and len(states(plain)) == 3


# ---- a function called by the twin itself fails as in the synchronous call ----------
# FunctionEmbeddings' twins call the function on a runtime thread: what it
# raises reaches the awaiting task unchanged, as embed_query lets it through.


def no_vectors(texts):
    return []


def function_embeddings_query(function):
    return embeddings.FunctionEmbeddings(function, 2).embed_query("abc")


# name -> (the expected outcome given the plain function, the twin given a function)
DIRECT_TWINS = {
    "FunctionEmbeddings.aembed_query": (lambda f: outcome(lambda: function_embeddings_query(f)),
                                        lambda f: embeddings.FunctionEmbeddings(f, 2).aembed_query("abc")),
    "FunctionEmbeddings.aembed_documents": (lambda f: documents_outcome(f),
                                            lambda f: embeddings.FunctionEmbeddings(f, 2).aembed_documents(["a", "bb"])),
}


def documents_outcome(function):
    """What aembed_documents gives with the plain `function` (there is no
    synchronous embed_documents): its vectors or its own exception, a result
    that is not a list refused as embed_query refuses it."""
    result = outcome(lambda: function(["a", "bb"]))
    if result[0] == "value" and not isinstance(result[1], list):
        return outcome(lambda: function_embeddings_query(function))
    return result
DIRECT_FUNCTIONS = {"": embed, " refused": refuse, " not vectors": not_vectors, " no vectors": no_vectors}
DIRECT_CASES = {f"{name}({kind}{case})": (expected, twin, function if kind == "function" else as_coroutine_function(
    function), function) for name, (expected, twin) in DIRECT_TWINS.items() for case, function in
    DIRECT_FUNCTIONS.items() for kind in ("function", "async function")}


@pytest.mark.parametrize("mode", list(STACKFUL_MODES))
@pytest.mark.parametrize("name", list(DIRECT_CASES))
def test_a_twin_that_calls_the_function_fails_as_the_synchronous_call(request, name, mode):
    if ran_in_child_with_stackful_tasks(request, STACKFUL_MODES[mode], 120):
        return
    expected, twin, function, plain = DIRECT_CASES[name]
    assert run("asyncio", lambda: awaited(lambda: twin(function))) == expected(plain)


@pytest.mark.parametrize("mode", list(STACKFUL_MODES))
def test_the_functions_own_exception_object_reaches_the_awaiting_task(request, mode):
    if ran_in_child_with_stackful_tasks(request, STACKFUL_MODES[mode], 120):
        return
    raised = []

    class Refused(Exception):
        pass

    def refusing(texts):
        raised.append(Refused(texts))
        raise raised[-1]

    embedder = embeddings.FunctionEmbeddings(refusing, 2)
    for twin in (lambda: embedder.aembed_query("q"), lambda: embedder.aembed_documents(["d"])):
        with pytest.raises(Refused) as caught:
            asyncio.run(twin())
        assert caught.value is raised[-1]
        assert "refusing" in [entry.name for entry in caught.traceback]


# ---- cancellation reaches what the coroutine awaits ----------------------------------


def embedding_asking(url):
    """An embedding function that asks the service at `url` for its vectors, through a coroutine."""
    service = embeddings.OpenAIEmbeddings("sk", "m", 2, url + "/v1")

    async def vectors(texts):
        return await service.aembed_documents(texts)
    return vectors


def counter_asking(url):
    """A token counter that asks the model at `url`, through a coroutine."""
    model = providers.OpenAIChat("sk", "m", url + "/v1")

    async def counter(message):
        return len((await model.ainvoke([message]))["text"])
    return counter


def node_asking(url):
    """A graph node that asks the model at `url`, through a coroutine."""
    model = providers.OpenAIChat("sk", "m", url + "/v1")

    async def node(state):
        return {"text": (await model.ainvoke([{"role": "user", "content": "hi"}]))["text"]}
    return node


# name -> builder(silent url) -> a function making a coroutine whose callable waits on the silent server.
CANCELLED = {
    "RetryingEmbeddings.aembed_documents(async embedding function)": lambda u: lambda: retrying(
        embedding_asking(u)).aembed_documents(["q"]),
    "CompiledGraph.ainvoke(async embedding function)": lambda u: lambda: graph_embedding(embedding_asking(u)).ainvoke(
        TEXTS),
    "CompiledGraph.ainvoke memory(async counter)": lambda u: lambda: graph_remembering(counter_asking(u)).ainvoke(
        TEXTS),
    "CompiledGraph.ainvoke(async node)": lambda u: lambda: one_node_graph(node_asking(u)).ainvoke({}),
}


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("name", list(CANCELLED))
def test_cancelling_the_task_closes_what_the_coroutine_opened(silent, name, loop_kind, warmed, quiet_process):
    assert closes_at_once(silent, loop_kind, CANCELLED[name](silent.url))


# ---- on the caller's loop -----------------------------------------------------------


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_async_callables_run_on_the_callers_loop(loop_kind):
    seen = []

    def noting(function):
        async def coroutine_function(argument):
            seen.append((threading.get_ident(), asyncio.get_running_loop()))
            await asyncio.sleep(0.001)
            return function(argument)
        return coroutine_function

    compiled = one_node_graph(noting(lambda state: {"n": state["n"] + 1}))

    async def main():
        loop = asyncio.get_running_loop()
        final = await compiled.ainvoke({"n": 1})
        report = await evaluators.arun_eval([{"input": "a", "expected": "A"}], noting(str.upper),
                                            [{"name": "exact_match"}])
        routed = await graph_routing(noting(route)).ainvoke(TEXTS)
        vector = await retrying(noting(embed)).aembed_query("abc")
        kept = await graph_remembering(noting(count)).ainvoke(TEXTS)
        # The streamed runs too: a node and a router.
        streamed = [event async for event in compiled.astream({"n": 1})]
        streamed += [event async for event in graph_routing(noting(route)).astream(TEXTS)]
        return loop, final, report, routed, vector, kept, streamed

    loop, final, report, routed, vector, kept, streamed = run(loop_kind, main)
    assert final == {"n": 2} and report["aggregate"]["means"] == {"exact_match": 1.0}
    assert routed["path"] == "long" and vector == [3.0, 1.0] and kept["kept"] == ["dd"]
    assert [event["type"] for event in streamed].count("graph_end") == 2
    # The node, the target, the router, the embedding function, the counter
    # once a message at least, and the streamed runs' node and router.
    assert len(seen) >= 6 + len(TEXTS["texts"]) and set(seen) == {(threading.get_ident(), loop)}
    assert compiled.invoke({"n": 1}) == {"n": 2}  # the synchronous run keeps its own loop


def test_an_async_target_that_raises_fails_its_case_as_a_plain_one_does():
    def plain(text):
        raise KeyError(text)

    async def target(text):
        raise KeyError(text)

    report = asyncio.run(evaluators.arun_eval([{"input": "a"}], target, [{"name": "exact_match"}]))
    assert report == evaluators.run_eval([{"input": "a"}], plain, [{"name": "exact_match"}])
    assert report["per_case"][0]["error"].endswith("target threw: KeyError: 'a'")
