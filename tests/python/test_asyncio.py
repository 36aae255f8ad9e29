"""The awaitable twins (`ainvoke`, `astream`, `aembed_query`, ...): one table
over every twin, run against the local fakes, a real PostgreSQL and a real
MCP server. Each row gives the synchronous call and its twin: the twin's
result equals the call's, a failure raises the same class with the same
text, and cancelling the awaiting task ends the native work (the connection
closes at once) and leaves nothing behind. The loop is asyncio's own and,
when it is installed, uvloop's."""
from __future__ import annotations

import asyncio
import collections
import gc
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
import uuid

import pytest

from tarnwick import agents, embeddings, evaluators, graph, loaders, mcp, memory, providers, retrieval, tools
from agent_fixtures import plan
from fake_servers import FakeServer
from store_servers import postgres_server
from test_interrupt_table import SilentServer, children, descriptors, threads, wait_until
import tarnwick_testing
from tarnwick_testing import ScriptedChat

try:
    import uvloop
except ImportError:  # the tests run on asyncio's loop alone
    uvloop = None

LOOPS = ["asyncio"] + (["uvloop"] if uvloop is not None else [])
HELLO = [{"role": "user", "content": "Hello"}]
SDK_SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "mcp" / "sdk_server.py")
DOCS = [{"id": "00000000-0000-0000-0000-000000000001", "content": "red apple"},
        {"id": "00000000-0000-0000-0000-000000000002", "content": "green pear"}]
VECTORS = [[1.0, 0.0], [0.0, 1.0]]
CANCEL_BOUND_S = 0.1


def run(loop_kind: str, coroutine_function):
    if loop_kind == "uvloop":
        return uvloop.run(coroutine_function())
    return asyncio.run(coroutine_function())


def ran_in_child_with_stackful_tasks(request, setting: str, timeout_s: float) -> bool:
    """Runs the calling case again in a child whose stackful tasks are
    `setting` ("1": on, "0": off), unless this process's are so already
    (on unless turned off): a process reads the switch once. True when the
    child ran it (and passed)."""
    if os.environ.get("TARNWICK_STACKFUL_TASKS", "1") == setting:
        return False
    child = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", request.node.nodeid],
                           cwd=request.config.rootpath, env=dict(os.environ, TARNWICK_STACKFUL_TASKS=setting),
                           capture_output=True, text=True, timeout=timeout_s)
    assert child.returncode == 0, child.stdout[-6000:] + child.stderr[-2000:]
    return True


async def collect(stream) -> list:
    return [item async for item in stream]


class Context:
    def __init__(self, tmp: pathlib.Path):
        self.openai = FakeServer("openai_server.py")
        self.tools = FakeServer("openai_tools_server.py")
        self.rerank = FakeServer("embed_rerank_server.py")
        self.qdrant = FakeServer("qdrant_server.py")
        self.text_file = tmp / "note.txt"
        self.text_file.write_text("a note\nof two lines\n")
        self.pg = None

    def chat(self, url=None):
        return providers.OpenAIChat("sk", "gpt-4o-mini", (url or self.openai.url) + "/v1")

    def embedder(self, url=None):
        return embeddings.OpenAIEmbeddings("sk", "text-embedding-3-small", 3, (url or self.openai.url) + "/v1")

    def planner(self):
        return providers.OpenAIChat("sk", "gpt-test", self.tools.url + "/v1")

    def store(self, collection):
        qdrant = retrieval.QdrantVectorStore(self.qdrant.url, collection)
        qdrant.ensure_collection(2)
        return qdrant

    def close(self):
        for fake in (self.openai, self.tools, self.rerank, self.qdrant):
            fake.close()


@pytest.fixture(scope="module")
def ctx(tmp_path_factory):
    context = Context(tmp_path_factory.mktemp("asyncio"))
    with postgres_server() as dsn:
        context.pg = dsn
        yield context
    context.close()


def compiled_graph():
    definition = graph.StateGraph()
    definition.add_node("count", lambda state: {"n": state.get("n", 0) + 1})
    definition.set_entry("count")
    return definition.compile()


def vector_retriever(c):
    store = retrieval.MemoryVectorStore()
    store.add([{"content": "alpha"}, {"content": "beta gamma"}], c.embedder().embed_documents(["alpha", "beta gamma"]))
    return retrieval.VectorRetriever(c.embedder(), store)


def history(c, session):
    """A session of its own for each call: the rows run once per loop."""
    return memory.PostgresChatHistory.connect(c.pg, f"{session}-{uuid.uuid4()}")


def filled_history(c, session):
    chat_history = history(c, session)
    chat_history.append_all(HELLO + [{"role": "assistant", "content": "Hi"}])
    return chat_history


def same_graph_events(events):
    """Graph runs name their thread afresh: the events without the name."""
    return [{key: value for key, value in event.items() if key != "thread_id"} for event in events]


# name -> row(ctx) -> (the synchronous call, a function making the twin's coroutine), both giving the
# same result. A row whose call fails checks that the twin fails alike.
TWINS = {
    # chat models, their decorators and streams
    "OpenAIChat.ainvoke": lambda c: (lambda: c.chat().invoke(HELLO), lambda: c.chat().ainvoke(HELLO)),
    "OpenAIChat.ainvoke(response_format)": lambda c: (
        lambda: c.chat().invoke(HELLO, response_format={"type": "json_object"}),
        lambda: c.chat().ainvoke(HELLO, response_format={"type": "json_object"})),
    "OpenAIChat.astream": lambda c: (lambda: list(c.chat().stream(HELLO)), lambda: collect(c.chat().astream(HELLO))),
    "OpenAIResponses.ainvoke": lambda c: (
        lambda: providers.OpenAIResponses("sk", "m", c.openai.url + "/v1").invoke(HELLO),
        lambda: providers.OpenAIResponses("sk", "m", c.openai.url + "/v1").ainvoke(HELLO)),
    "FallbackChat.ainvoke": lambda c: (
        lambda: providers.FallbackChat([c.chat("http://127.0.0.1:9"), c.chat()]).invoke(HELLO),
        lambda: providers.FallbackChat([c.chat("http://127.0.0.1:9"), c.chat()]).ainvoke(HELLO)),
    "TokenBudgetChat.ainvoke": lambda c: (
        lambda: providers.TokenBudgetChat(c.chat(), 1000).invoke(HELLO),
        lambda: providers.TokenBudgetChat(c.chat(), 1000).ainvoke(HELLO)),
    "TokenBudgetChat.ainvoke over budget": lambda c: (
        lambda: providers.TokenBudgetChat(c.chat(), 1).invoke(HELLO * 50),
        lambda: providers.TokenBudgetChat(c.chat(), 1).ainvoke(HELLO * 50)),
    "StructuredChatModel.ainvoke_structured": lambda c: (
        lambda: providers.with_structured_output(c.chat(), {"type": "object"}).invoke_structured(HELLO),
        lambda: providers.with_structured_output(c.chat(), {"type": "object"}).ainvoke_structured(HELLO)),
    "OpenAIChat.ainvoke refused": lambda c: (
        lambda: c.chat("http://127.0.0.1:9").invoke(HELLO), lambda: c.chat("http://127.0.0.1:9").ainvoke(HELLO)),
    "OpenAIChat.ainvoke bad messages": lambda c: (
        lambda: c.chat().invoke([{"role": "wizard"}]), lambda: c.chat().ainvoke([{"role": "wizard"}])),
    # embeddings
    "OpenAIEmbeddings.aembed_query": lambda c: (
        lambda: c.embedder().embed_query("hello"), lambda: c.embedder().aembed_query("hello")),
    "OpenAIEmbeddings.aembed_documents": lambda c: (
        lambda: c.embedder().embed_documents(["a", "bb"]), lambda: c.embedder().aembed_documents(["a", "bb"])),
    "RetryingEmbeddings.aembed_documents refused": lambda c: (
        lambda: embeddings.RetryingEmbeddings(c.embedder("http://127.0.0.1:9"), 1, 1, 1).embed_documents(["a"]),
        lambda: embeddings.RetryingEmbeddings(c.embedder("http://127.0.0.1:9"), 1, 1, 1).aembed_documents(["a"])),
    # the graph
    "CompiledGraph.ainvoke": lambda c: (
        lambda: compiled_graph().invoke({"n": 1}), lambda: compiled_graph().ainvoke({"n": 1})),
    "CompiledGraph.astream": lambda c: (
        lambda: same_graph_events(compiled_graph().stream({"n": 1})),
        lambda: collect_graph(compiled_graph().astream({"n": 1}))),
    "CompiledGraph.aresume unknown thread": lambda c: (
        lambda: compiled_graph().resume("nowhere"), lambda: compiled_graph().aresume("nowhere")),
    # retrieval
    "CohereReranker.arerank": lambda c: (
        lambda: retrieval.CohereReranker("k", base_url=c.rerank.url + "/").rerank("red pear", DOCS, 2),
        lambda: retrieval.CohereReranker("k", base_url=c.rerank.url + "/").arerank("red pear", DOCS, 2)),
    "VectorRetriever.aretrieve": lambda c: (
        lambda: vector_retriever(c).retrieve("alpha", 1), lambda: vector_retriever(c).aretrieve("alpha", 1)),
    "TimeWeightedRetriever.aretrieve refused": lambda c: (
        lambda: retrieval.TimeWeightedRetriever(c.embedder("http://127.0.0.1:9"), retrieval.MemoryVectorStore()).retrieve(
            "q"),
        lambda: retrieval.TimeWeightedRetriever(c.embedder("http://127.0.0.1:9"), retrieval.MemoryVectorStore()).aretrieve(
            "q")),
    "QdrantVectorStore.aadd": lambda c: (
        lambda: c.store("sync_add").add(DOCS, VECTORS), lambda: c.store("async_add").aadd(DOCS, VECTORS)),
    "QdrantVectorStore.asimilarity_search": lambda c: (
        lambda: c.store("search").similarity_search([1.0, 0.1], 2),
        lambda: c.store("search").asimilarity_search([1.0, 0.1], 2)),
    "QdrantVectorStore.adelete": lambda c: (
        lambda: c.store("search").delete(["00000000-0000-0000-0000-000000000009"]),
        lambda: c.store("search").adelete(["00000000-0000-0000-0000-000000000009"])),
    # agents
    "ReactAgent.ainvoke": lambda c: (
        lambda: agents.ReactAgent(c.planner(), [tools.CalculatorTool()]).invoke(
            plan([{"name": "calculator", "arguments": {"expression": "2+2"}}])),
        lambda: agents.ReactAgent(c.planner(), [tools.CalculatorTool()]).ainvoke(
            plan([{"name": "calculator", "arguments": {"expression": "2+2"}}]))),
    "ReactAgent.astream": lambda c: (
        lambda: list(agents.ReactAgent(c.planner(), []).stream(plan())),
        lambda: collect(agents.ReactAgent(c.planner(), []).astream(plan()))),
    "TextReActAgent.ainvoke": lambda c: (
        lambda: agents.TextReActAgent(c.chat(), [tools.CalculatorTool()]).invoke("2+2?"),
        lambda: agents.TextReActAgent(c.chat(), [tools.CalculatorTool()]).ainvoke("2+2?")),
    "TextReActAgent.astream": lambda c: (
        lambda: list(agents.TextReActAgent(c.chat(), []).stream("hi")),
        lambda: collect(agents.TextReActAgent(c.chat(), []).astream("hi"))),
    "SupervisorAgent.ainvoke refused": lambda c: (
        lambda: agents.SupervisorAgent(c.chat("http://127.0.0.1:9"), {"w": agents.ReactAgent(c.chat(), [])}).invoke(
            "hi"),
        lambda: agents.SupervisorAgent(c.chat("http://127.0.0.1:9"), {"w": agents.ReactAgent(c.chat(), [])}).ainvoke(
            "hi")),
    "PlanAndExecuteAgent.ainvoke": lambda c: (
        lambda: agents.PlanAndExecuteAgent(c.chat()).invoke("a task"),
        lambda: agents.PlanAndExecuteAgent(c.chat()).ainvoke("a task")),
    "abatch_chat": lambda c: (
        lambda: agents.batch_chat(c.chat(), [HELLO, HELLO], fail_fast=False),
        lambda: agents.abatch_chat(c.chat(), [HELLO, HELLO], fail_fast=False)),
    "atool_dispatch_concurrent": lambda c: (
        lambda: agents.tool_dispatch_concurrent([tools.CalculatorTool()], [("calculator", {"expression": "6*7"}),
                                                                          ("missing", {})]),
        lambda: agents.atool_dispatch_concurrent([tools.CalculatorTool()], [("calculator", {"expression": "6*7"}),
                                                                           ("missing", {})])),
    # MCP
    "McpClient.alist_tools": lambda c: (
        lambda: mcp.McpClient.connect_stdio(sys.executable, [SDK_SERVER]).list_tools(),
        lambda: mcp.McpClient.connect_stdio(sys.executable, [SDK_SERVER]).alist_tools()),
    "McpClient.acall_tool": lambda c: (
        lambda: mcp.McpClient.connect_stdio(sys.executable, [SDK_SERVER]).call_tool("add", {"a": 2, "b": 40}),
        lambda: mcp.McpClient.connect_stdio(sys.executable, [SDK_SERVER]).acall_tool("add", {"a": 2, "b": 40})),
    "McpClient.aconnect_stdio": lambda c: (
        lambda: repr(mcp.McpClient.connect_stdio(sys.executable, [SDK_SERVER])),
        lambda: repr_of(mcp.McpClient.aconnect_stdio(sys.executable, [SDK_SERVER]))),
    "McpClient.aconnect_stdio missing program": lambda c: (
        lambda: mcp.McpClient.connect_stdio("/nonexistent/server"),
        lambda: mcp.McpClient.aconnect_stdio("/nonexistent/server")),
    "McpClient.aconnect_http refused": lambda c: (
        lambda: mcp.McpClient.connect_http("http://127.0.0.1:9/mcp"),
        lambda: mcp.McpClient.aconnect_http("http://127.0.0.1:9/mcp")),
    # loaders
    "TextLoader.aload": lambda c: (
        lambda: loaders.TextLoader(str(c.text_file)).load(), lambda: loaders.TextLoader(str(c.text_file)).aload()),
    "TextLoader.aload missing": lambda c: (
        lambda: loaders.TextLoader(str(c.text_file) + ".gone").load(),
        lambda: loaders.TextLoader(str(c.text_file) + ".gone").aload()),
    "WebLoader.aload refused": lambda c: (
        lambda: loaders.WebLoader("http://127.0.0.1:9/page").load(),
        lambda: loaders.WebLoader("http://127.0.0.1:9/page").aload()),
    # the Postgres chat history
    "PostgresChatHistory.amessages": lambda c: (
        lambda: filled_history(c, "read").messages(), lambda: filled_history(c, "read").amessages()),
    "PostgresChatHistory.aappend": lambda c: (
        lambda: appended_then_messages(history(c, "one"), "append", HELLO[0]),
        lambda: then_messages(history(c, "one"), "aappend", HELLO[0])),
    "PostgresChatHistory.aappend_all": lambda c: (
        lambda: appended_then_messages(history(c, "all"), "append_all", HELLO * 2),
        lambda: then_messages(history(c, "all"), "aappend_all", HELLO * 2)),
    "PostgresChatHistory.aappend bad message": lambda c: (
        lambda: history(c, "bad").append({"role": "wizard"}), lambda: history(c, "bad").aappend({"role": "wizard"})),
    # evaluators
    "LlmJudge.ajudge": lambda c: (
        lambda: evaluators.LlmJudge(c.chat()).judge("p", "r"), lambda: evaluators.LlmJudge(c.chat()).ajudge("p", "r")),
    "PairwiseEvaluator.acompare": lambda c: (
        lambda: evaluators.PairwiseEvaluator(c.chat()).compare("q", "x", "y", False),
        lambda: evaluators.PairwiseEvaluator(c.chat()).acompare("q", "x", "y", False)),
    "arun_eval": lambda c: (
        lambda: evaluators.run_eval([{"input": "a", "expected": "A"}, {"input": "b", "expected": "c"}], str.upper,
                                    [{"name": "exact_match"}, {"name": "jaccard"}]),
        lambda: evaluators.arun_eval([{"input": "a", "expected": "A"}, {"input": "b", "expected": "c"}], str.upper,
                                     [{"name": "exact_match"}, {"name": "jaccard"}])),
}


async def collect_graph(stream):
    return same_graph_events(await collect(stream))


async def repr_of(awaitable):
    return repr(await awaitable)


def appended_then_messages(chat_history, method, argument):
    return getattr(chat_history, method)(argument), chat_history.messages()


async def then_messages(chat_history, method, argument):
    return await getattr(chat_history, method)(argument), await chat_history.amessages()


# libcurl says how long a refused connection took ("after 2 ms"): the one
# part of an error text that may differ between two calls.
ELAPSED = re.compile(r"after \d+ ms")


def error_outcome(error: Exception):
    return "error", (type(error), ELAPSED.sub("after N ms", str(error)))


def outcome(call):
    try:
        return "value", call()
    except Exception as error:  # the row compares classes and texts
        return error_outcome(error)


async def awaited(make):
    try:
        return "value", await make()
    except Exception as error:
        return error_outcome(error)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("name", list(TWINS))
def test_the_twin_gives_what_the_call_gives(ctx, name, loop_kind):
    call, make = TWINS[name](ctx)
    expected = outcome(call)
    assert run(loop_kind, lambda: awaited(make)) == expected


def test_every_row_names_a_twin_that_exists():
    owners = {"OpenAIChat": providers.OpenAIChat, "OpenAIResponses": providers.OpenAIResponses,
              "FallbackChat": providers.FallbackChat, "TokenBudgetChat": providers.TokenBudgetChat,
              "StructuredChatModel": providers.StructuredChatModel, "OpenAIEmbeddings": embeddings.OpenAIEmbeddings,
              "RetryingEmbeddings": embeddings.RetryingEmbeddings, "CompiledGraph": graph.CompiledGraph,
              "CohereReranker": retrieval.CohereReranker, "VectorRetriever": retrieval.VectorRetriever,
              "QdrantVectorStore": retrieval.QdrantVectorStore, "ReactAgent": agents.ReactAgent,
              "TextReActAgent": agents.TextReActAgent, "SupervisorAgent": agents.SupervisorAgent,
              "PlanAndExecuteAgent": agents.PlanAndExecuteAgent, "TimeWeightedRetriever": retrieval.TimeWeightedRetriever,
              "McpClient": mcp.McpClient, "TextLoader": loaders.TextLoader, "WebLoader": loaders.WebLoader,
              "PostgresChatHistory": memory.PostgresChatHistory, "LlmJudge": evaluators.LlmJudge,
              "PairwiseEvaluator": evaluators.PairwiseEvaluator}
    for name in TWINS:
        head = name.split(" ")[0].split("(")[0]
        owner, _, method = head.rpartition(".")
        where = owners[owner] if owner else (agents if hasattr(agents, method) else evaluators)
        assert method.startswith("a") and hasattr(where, method), name
        assert getattr(where, method).__text_signature__ is not None, name


def test_a_twin_returns_a_coroutine_that_starts_nothing_until_awaited(ctx):
    before = len(ctx.openai.requests())
    pending = ctx.chat().ainvoke(HELLO)
    assert asyncio.iscoroutine(pending) and len(ctx.openai.requests()) == before
    pending.close()
    with pytest.raises(TypeError, match="argument 'messages'"):
        ctx.chat().ainvoke("not a list")
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.chat().ainvoke(HELLO).send(None)
    assert len(ctx.openai.requests()) == before


# ---- cancellation ---------------------------------------------------------------


@pytest.fixture(scope="module")
def silent():
    server = SilentServer()
    yield server
    server.close()


async def anext_of(stream):
    return await stream.__anext__()


# name -> builder(silent url) -> a function making a coroutine that waits on the silent server.
CANCELLED = {
    "OpenAIChat.ainvoke": lambda u: lambda: providers.OpenAIChat("sk", "m", u + "/v1").ainvoke(HELLO),
    "OpenAIChat.astream": lambda u: lambda: anext_of(providers.OpenAIChat("sk", "m", u + "/v1").astream(HELLO)),
    "TokenBudgetChat.ainvoke": lambda u: lambda: providers.TokenBudgetChat(
        providers.OpenAIChat("sk", "m", u + "/v1"), 1000).ainvoke(HELLO),
    "OpenAIEmbeddings.aembed_query": lambda u: lambda: embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1").aembed_query(
        "q"),
    "CohereReranker.arerank": lambda u: lambda: retrieval.CohereReranker("k", base_url=u).arerank("q", DOCS, 1),
    "VectorRetriever.aretrieve": lambda u: lambda: retrieval.VectorRetriever(
        embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1"), retrieval.MemoryVectorStore()).aretrieve("q", 1),
    "QdrantVectorStore.asimilarity_search": lambda u: lambda: retrieval.QdrantVectorStore(u, "c").asimilarity_search(
        [0.1, 0.2]),
    "QdrantVectorStore.aadd": lambda u: lambda: retrieval.QdrantVectorStore(u, "c").aadd(DOCS, VECTORS),
    "QdrantVectorStore.adelete": lambda u: lambda: retrieval.QdrantVectorStore(u, "c").adelete(["x"]),
    "ReactAgent.ainvoke": lambda u: lambda: agents.ReactAgent(providers.OpenAIChat("sk", "m", u + "/v1"), []).ainvoke(
        "hi"),
    "CompiledGraph.ainvoke": lambda u: lambda: graph_asking(u).ainvoke({}),
    "McpClient.aconnect_http": lambda u: lambda: mcp.McpClient.aconnect_http(u + "/mcp"),
    "WebLoader.aload": lambda u: lambda: loaders.WebLoader(u + "/page").aload(),
    "LlmJudge.ajudge": lambda u: lambda: evaluators.LlmJudge(providers.OpenAIChat("sk", "m", u + "/v1")).ajudge("p", "r"),
    "PairwiseEvaluator.acompare": lambda u: lambda: evaluators.PairwiseEvaluator(
        providers.OpenAIChat("sk", "m", u + "/v1")).acompare("q", "x", "y"),
    "arun_eval": lambda u: lambda: evaluators.arun_eval([{"input": "p", "expected": "r"}], str, [
        {"name": "llm_judge", "model": providers.OpenAIChat("sk", "m", u + "/v1")}]),
    "abatch_chat": lambda u: lambda: agents.abatch_chat(providers.OpenAIChat("sk", "m", u + "/v1"), [HELLO] * 3),
}


def graph_asking(url):
    """A graph whose node asks the model at `url`, through a coroutine."""
    model = providers.OpenAIChat("sk", "m", url + "/v1")

    async def ask(state):
        return {"reply": (await model.ainvoke(HELLO))["text"]}

    definition = graph.StateGraph()
    definition.add_node("ask", ask)
    definition.set_entry("ask")
    return definition.compile()


async def cancel_when_waiting(silent, make) -> float:
    """Starts the twin, cancels its task once the server holds its connection,
    and returns how long the connection took to close after the cancel."""
    accepted = silent.accepted_count()
    task = asyncio.ensure_future(make())
    for _ in range(1000):
        if silent.accepted_count() > accepted:
            break
        await asyncio.sleep(0.005)
    assert silent.accepted_count() > accepted, "the twin never reached the server"
    await asyncio.sleep(0.05)
    cancelled_at = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    while silent.open_count() > 0 and time.monotonic() - cancelled_at < 5:
        await asyncio.sleep(0.001)
    return time.monotonic() - cancelled_at


def closes_at_once(silent, loop_kind, make) -> bool:
    """Whether cancelling the task awaiting `make()` closed its connection
    within the bound. On a busy two-core machine one run may be descheduled
    past it; a twin that does not close at once misses it on a second run as
    well."""
    return any(run(loop_kind, lambda: cancel_when_waiting(silent, make)) < CANCEL_BOUND_S for _ in range(2))


@pytest.fixture
def quiet_process(silent):
    before = (descriptors(), threads(), children())
    yield
    assert wait_until(lambda: silent.open_count() == 0, 5), "a connection stayed open"
    assert wait_until(lambda: descriptors() <= before[0], 5), (descriptors(), before[0])
    assert wait_until(lambda: threads() <= before[1], 5), (threads(), before[1])
    assert wait_until(lambda: children() <= before[2], 5), (children(), before[2])


@pytest.fixture(scope="module", autouse=True)
def warmed(silent):
    """The runtime, the HTTP reactor and each loop's wake-up channel exist before a case counts."""
    for loop_kind in LOOPS:
        run(loop_kind, lambda: cancel_when_waiting(silent, CANCELLED["WebLoader.aload"](silent.url)))
    wait_until(lambda: silent.open_count() == 0, 5)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("name", list(CANCELLED))
def test_cancelling_the_task_closes_the_connection(silent, name, loop_kind, warmed, quiet_process):
    assert closes_at_once(silent, loop_kind, CANCELLED[name](silent.url))


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_timeout_cancels_the_call_and_ends_the_child(loop_kind, warmed):
    started = children()

    async def connect():
        async with asyncio.timeout(0.3):
            await mcp.McpClient.aconnect_stdio("sleep", ["60"])

    with pytest.raises(TimeoutError):
        run(loop_kind, connect)
    assert wait_until(lambda: not (children() - started), 5)


# ---- awaited streams ----------------------------------------------------------


def gated_streams(count):
    """`count` streams of a scripted model whose items pass one per release()."""
    chat = ScriptedChat(gated=True)
    for index in range(count):
        chat.push_stream([{"delta": f"{index}a"}, {"delta": f"{index}b"}])
    return chat, [chat.stream() for _ in range(count)]


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_cancelled_wait_for_an_item_takes_nothing_from_the_stream(loop_kind):
    chat, (stream,) = gated_streams(1)

    async def main():
        for _ in range(3):
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(stream.__anext__(), 0.02)
        chat.release(1)
        first = await stream.__anext__()
        chat.release(2)
        return [first] + await collect(stream)

    assert [item["text"] for item in run(loop_kind, main)] == ["0a", "0b"]


# The two ways the runtime runs a loop's work: each case runs in both, the
# other one in a child (a process reads the switch once).
STACKFUL_MODES = {"stackful": "1", "thread-per-task": "0"}


@pytest.fixture(scope="module")
def anthropic():
    fake = FakeServer("anthropic_server.py")
    yield fake
    fake.close()


def gated_chat_stream(anthropic, gate):
    """A chat stream whose request waits for `gate` (its request hook does)."""
    return providers.AnthropicChat("sk", "m", anthropic.url, on_request=lambda model, body: gate.wait(30)).astream(HELLO)


def gated_graph_stream(anthropic, gate):
    """A graph run whose first node waits for `gate`."""
    definition = graph.StateGraph()
    definition.add_node("count", lambda state: gate.wait(30) and {"n": 1})
    definition.set_entry("count")
    return definition.compile().astream({}, "t")


# name -> (a stream whose first item waits for a gate, whether its items are graph events)
GATED_STREAMS = {"AnthropicChat.astream": (gated_chat_stream, False),
                 "CompiledGraph.astream": (gated_graph_stream, True)}


@pytest.mark.parametrize("mode", list(STACKFUL_MODES))
@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("name", list(GATED_STREAMS))
def test_a_pending_read_keeps_a_stream_nothing_else_holds(request, anthropic, name, loop_kind, mode):
    """`await anext(model.astream(...))` gives the first item, as an async
    generator's does: the read keeps the stream and its producer until it
    completes. The gate opens once nothing but the read holds the stream."""
    if ran_in_child_with_stackful_tasks(request, STACKFUL_MODES[mode], 120):
        return
    make, is_graph = GATED_STREAMS[name]
    opened = threading.Event()
    opened.set()
    expected = run(loop_kind, lambda: collect(make(anthropic, opened)))[0]

    async def first():
        gate = threading.Event()
        pending = anext(make(anthropic, gate))
        gc.collect()
        gate.set()
        return await pending

    item = run(loop_kind, first)
    assert (same_graph_events([item]) if is_graph else item) == (same_graph_events([expected]) if is_graph else expected)


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_stream_dropped_with_no_read_pending_still_stops_its_producer(loop_kind):
    chat = ScriptedChat(gated=True)
    chat.push_deltas(100)

    async def main():
        stream = chat.stream()
        chat.release(1)
        assert (await anext(stream))["text"] == "0"
        # The read is done: dropping the stream cancels the producer, which
        # waits in the model's stream for its next item.
        del stream
        assert wait_until(lambda: chat.closed_streams == 1 and chat.other_holders == 0, 10)

    run(loop_kind, main)
    chat.release(10)
    assert chat.produced == 1


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_an_awaited_call_is_the_future_its_awaiter_waits_on(loop_kind):
    """A coroutine until it starts (tasks wrap it), then the future it
    yields: its callbacks run when its outcome is set, and a task's cancel
    reaches the call with the task's message."""
    chat, (stream,) = gated_streams(1)
    other_chat, (other,) = gated_streams(1)

    async def main():
        pending = stream.__anext__()
        assert not asyncio.isfuture(pending)
        waited = pending.send(None)
        assert asyncio.isfuture(waited) and not waited.done()
        assert waited.get_loop() is asyncio.get_running_loop()
        with pytest.raises(asyncio.InvalidStateError):
            waited.result()
        done = asyncio.Event()
        waited.add_done_callback(lambda future: done.set())
        chat.release(1)
        await done.wait()
        with pytest.raises(StopIteration) as stop:
            pending.send(None)
        assert stop.value.value == waited.result()
        task = asyncio.ensure_future(other.__anext__())
        await asyncio.sleep(0.01)
        task.cancel("enough")
        with pytest.raises(asyncio.CancelledError) as cancelled:
            await task
        other_chat.release(1)
        return stop.value.value, cancelled.value.args, await other.__anext__()

    first, cancel_args, kept = run(loop_kind, main)
    assert (first["text"], cancel_args, kept["text"]) == ("0a", ("enough",), "0a")


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_readers_waiting_on_one_stream_at_once_share_its_items_and_cancelled_ones_take_none(loop_kind):
    chat = ScriptedChat(gated=True)
    chat.push_stream([{"delta": f"piece {index}"} for index in range(3)])
    stream = chat.stream()

    async def main():
        waits = [asyncio.ensure_future(stream.__anext__()) for _ in range(4)]
        await asyncio.sleep(0.05)  # every reader waits on the empty stream
        waits[0].cancel()  # the first to wait, and one after it
        waits[2].cancel()
        chat.release(2)
        got = await asyncio.wait_for(asyncio.gather(waits[1], waits[3]), 5)
        chat.release(1)
        rest = await collect(stream)
        return [wait.cancelled() for wait in waits], got, rest

    cancelled, got, rest = run(loop_kind, main)
    assert cancelled == [True, False, True, False]
    assert sorted(item["text"] for item in got) == ["piece 0", "piece 1"]
    assert [item["text"] for item in rest] == ["piece 2"]


async def read_counting_turns(streams) -> list:
    """Reads `streams` side by side once their producers had 0.2 s to send
    what they have: each one's (text, turn of the loop) pairs."""
    turns = 0

    async def count_turns():
        nonlocal turns
        while True:
            await asyncio.sleep(0)
            turns += 1

    async def read(stream):
        return [(item["text"], turns) async for item in stream]

    counter = asyncio.ensure_future(count_turns())
    await asyncio.sleep(0.2)
    seen = await asyncio.gather(*[read(stream) for stream in streams])
    counter.cancel()
    return seen


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_reader_whose_producer_keeps_ahead_lets_the_loop_turn_between_runs_of_items(loop_kind):
    chat = ScriptedChat()
    texts = [f"piece {index}" for index in range(150)]
    chat.push_stream([{"delta": text} for text in texts])
    stream = chat.stream()

    # The producer fills the channel and waits for room.
    (seen,) = run(loop_kind, lambda: read_counting_turns([stream]))
    assert [text for text, _ in seen] == texts
    longest, run_length = 0, 0
    for index, (_, turn) in enumerate(seen):
        run_length = run_length + 1 if index and turn == seen[index - 1][1] else 1
        longest = max(longest, run_length)
    # A turn brings the item the reader was woken for and at most 32 more;
    # without the bound a whole channel (64 items) would come in one turn.
    assert 1 < longest <= 33


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_readers_of_many_streams_whose_items_are_all_there_let_the_loop_turn(loop_kind):
    """Forty streams whose 30 items each arrived before their readers first
    asked: no stream's run reaches its own bound, yet the loop must not hand
    all 1,200 over in the turn the readers start."""
    chat = ScriptedChat()
    for index in range(40):
        chat.push_stream([{"delta": f"{index}.{piece}"} for piece in range(30)])
    streams = [chat.stream() for _ in range(40)]

    seen = run(loop_kind, lambda: read_counting_turns(streams))
    # Each stream whole and in order (which script a stream got is the
    # producers' race).
    assert sorted([text for text, _ in items] for items in seen) == sorted(
        [f"{index}.{piece}" for piece in range(30)] for index in range(40))
    per_turn = collections.Counter(turn for items in seen for _, turn in items)
    # A turn hands over at most 256 items at once, plus those its reader of
    # finished calls brings; a count straddles two turns.
    assert max(per_turn.values()) <= 2 * (256 + 8)


# Run in a process of its own: the runtime's spare threads of earlier tests
# linger idle and would serve waits that need a thread without growing.
THREADLESS_WAITS = """
import asyncio, os, sys
import test_asyncio as t

def runtime_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as name:
                names.append(name.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names.count("tarnwick-rt")

async def main(count):
    chat, streams = t.gated_streams(count)
    # Each producer holds a runtime thread while the gate holds it back; the
    # awaiting readers must add none of their own.
    assert t.wait_until(lambda: runtime_threads() >= count, 10)
    await asyncio.sleep(0.2)
    before = runtime_threads()
    readers = [asyncio.ensure_future(t.collect(stream)) for stream in streams]
    await asyncio.sleep(0.2)
    grown = runtime_threads() - before
    chat.release(3 * count)
    items = await asyncio.gather(*readers)
    # Each stream got one script, whole and in order (which one is the producers' race).
    assert sorted(tuple(item["text"] for item in got) for got in items) == \\
        sorted((f"{index}a", f"{index}b") for index in range(count))
    print(grown)

t.run(sys.argv[1], lambda: main(100))
"""


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_awaited_streams_wait_for_their_items_without_a_thread_each(loop_kind):
    here = pathlib.Path(__file__).resolve().parent
    path = os.pathsep.join([str(here), os.path.dirname(tarnwick_testing.__file__)])
    done = subprocess.run([sys.executable, "-c", THREADLESS_WAITS, loop_kind], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": path}, cwd=here)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < 10


def sleeping_under_the_batch_policy() -> set[int]:
    """The runtime's threads that sleep under the batch policy now."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as name:
                if name.read().strip() == "tarnwick-rt" and os.sched_getscheduler(int(task)) == os.SCHED_BATCH:
                    found.add(int(task))
        except OSError:  # the thread ended meanwhile
            pass
    return found


# name -> (starts the call against the silent server's url and returns what
# keeps it going, whether its work is done for the loop)
WAITING_WORK = {
    "OpenAIChat.astream": (lambda u: reading(providers.OpenAIChat("sk", "m", u + "/v1").astream(HELLO)), True),
    "ReactAgent.astream": (lambda u: reading(
        agents.ReactAgent(providers.OpenAIChat("sk", "m", u + "/v1"), []).astream("hi")), True),
    "CompiledGraph.astream": (lambda u: reading(graph_asking(u).astream({})), True),
    "ReactAgent.ainvoke": (lambda u: asyncio.ensure_future(
        agents.ReactAgent(providers.OpenAIChat("sk", "m", u + "/v1"), []).ainvoke("hi")), True),
    "OpenAIChat.stream": (lambda u: providers.OpenAIChat("sk", "m", u + "/v1").stream(HELLO), False),
    "ReactAgent.stream": (lambda u: agents.ReactAgent(providers.OpenAIChat("sk", "m", u + "/v1"), []).stream("hi"),
                          False),
    "CompiledGraph.stream": (lambda u: graph_calling(u).stream({}), False),
}


def reading(stream):
    """A task that reads the stream to its end."""
    return asyncio.ensure_future(collect(stream))


def graph_calling(url):
    """A graph whose node calls the model at `url` synchronously."""
    model = providers.OpenAIChat("sk", "m", url + "/v1")
    definition = graph.StateGraph()
    definition.add_node("ask", lambda state: {"reply": model.invoke(HELLO)["text"]})
    definition.set_entry("ask")
    return definition.compile()


@pytest.mark.parametrize("name", list(WAITING_WORK))
def test_work_done_for_a_loop_sleeps_without_preempting_it(silent, name):
    # A woken worker under the batch policy waits for the running thread's
    # slice instead of preempting it: what a loop awaits must not preempt
    # the loop, and what a thread waits for keeps the default policy.
    start, is_for_the_loop = WAITING_WORK[name]

    async def eventually(condition) -> bool:
        for _ in range(500):
            if condition():
                return True
            await asyncio.sleep(0.01)
        return condition()

    async def main():
        accepted = silent.accepted_count()
        # Threads that earlier tests' work left asleep under the policy wake
        # and leave it on their own time: waited for, so that what is seen
        # below is this call's work, not their coming and going.
        await eventually(lambda: not sleeping_under_the_batch_policy())
        before = sleeping_under_the_batch_policy()
        work = start(silent.url)
        assert await eventually(lambda: silent.accepted_count() > accepted), "the call never reached the server"
        await asyncio.sleep(0.05)
        if is_for_the_loop:
            seen = await eventually(lambda: bool(sleeping_under_the_batch_policy() - before))
        else:
            seen = bool(sleeping_under_the_batch_policy() - before)
        if isinstance(work, asyncio.Future):
            work.cancel()
            await asyncio.gather(work, return_exceptions=True)
        return seen

    assert run("asyncio", main) == is_for_the_loop
    assert wait_until(lambda: silent.open_count() == 0, 5)


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_async_tools_of_an_agent_run_on_the_callers_loop_awaited_or_streamed(ctx, loop_kind):
    seen = []

    @tools.tool
    async def slow_add(a: int, b: int) -> int:
        seen.append((threading.get_ident(), asyncio.get_running_loop()))
        await asyncio.sleep(0.001)
        return a + b

    asked = plan([{"name": "slow_add", "arguments": {"a": 2, "b": 3}}])

    async def main():
        agent = agents.ReactAgent(ctx.planner(), [slow_add])
        result = await agent.ainvoke(asked)
        events = await collect(agent.astream(asked))
        return asyncio.get_running_loop(), result, events

    loop, result, events = run(loop_kind, main)
    results = [message["content"] for message in result["messages"] if message["role"] == "tool"]
    assert results == ["5"] and [event["type"] for event in events].count("tool_call_result") == 1
    assert seen == [(threading.get_ident(), loop)] * 2


# ---- loops, threads and processes ----------------------------------------------


def test_many_calls_share_one_loop_and_start_no_thread_of_their_own(ctx):
    async def many():
        return await asyncio.gather(*[ctx.chat().ainvoke(HELLO) for _ in range(200)])

    asyncio.run(many())
    before = threads()
    replies = asyncio.run(many())
    assert len(replies) == 200 and all(reply == replies[0] for reply in replies)
    # Only the runtime's own threads did the work: no thread per call, none left.
    assert threads() <= before


def test_several_loops_in_several_threads(ctx):
    expected = ctx.chat().invoke(HELLO)
    results: list = []

    def worker(loop_kind):
        async def calls():
            chat = ctx.chat()
            return await asyncio.gather(*[chat.ainvoke(HELLO) for _ in range(20)],
                                        collect(chat.astream(HELLO)), ctx.embedder().aembed_query("q"))
        results.append(run(loop_kind, calls))

    workers = [threading.Thread(target=worker, args=(LOOPS[index % len(LOOPS)],)) for index in range(4)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    assert len(results) == 4
    for replies in results:
        assert replies[:20] == [expected] * 20 and replies[20][-1]["type"] == "done"


def test_the_child_of_a_fork_awaits_through_channels_of_its_own(ctx):
    expected = ctx.chat().invoke(HELLO)
    assert asyncio.run(ctx.chat().ainvoke(HELLO)) == expected
    pid = os.fork()
    if pid == 0:
        try:
            ok = asyncio.run(ctx.chat().ainvoke(HELLO)) == expected and \
                asyncio.run(ctx.chat().ainvoke(HELLO)) == expected
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert asyncio.run(ctx.chat().ainvoke(HELLO)) == expected
