"""Ctrl-C over every blocking method that waits on a network peer or a child
process: against a server that accepts and never answers (or a child that
never ends), each call raises KeyboardInterrupt within two seconds of the
signal, closes the connection it waited on and leaves no descriptor, thread
or child process behind.

A class that blocks on a peer joins this table."""
from __future__ import annotations

import asyncio
import os
import selectors
import signal
import socket
import sys
import threading
import time

import pytest

from tarnwick import cache, embeddings, evaluators, graph, loaders, mcp, memory, providers, retrieval, store, tools
from tarnwick.agents import ReactAgent
from agent_fixtures import plan, planner  # noqa: F401 - planner is a fixture
from chat_fakes import service_fixtures

service, _ = service_fixtures("openai_tools_server.py")

ANSWER_BOUND_S = 2.0
SETTLE_S = 5.0
HELLO = [{"role": "user", "content": "Hello"}]


class SilentServer:
    """Accepts connections on 127.0.0.1, reads whatever arrives and never
    answers; tells which connections the peer has closed."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setblocking(False)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.host_port = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.lock = threading.Lock()
        self.open: set[socket.socket] = set()
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.05):
                if key.fileobj is self.listener:
                    try:
                        connection, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    connection.setblocking(False)
                    self.selector.register(connection, selectors.EVENT_READ)
                    with self.lock:
                        self.open.add(connection)
                        self.accepted += 1
                    continue
                connection = key.fileobj
                try:
                    data = connection.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(connection)
                    connection.close()
                    with self.lock:
                        self.open.discard(connection)

    def accepted_count(self) -> int:
        with self.lock:
            return self.accepted

    def open_count(self) -> int:
        with self.lock:
            return len(self.open)

    def close(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    """Threads other than the shared runtime's workers: a call that waits may
    make the pool grow by a spare, which then idles in the pool."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as name:
                count += name.read().strip() != "tarnwick-rt"
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            continue
    return count


def children() -> set[int]:
    found: set[int] = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as listing:
                found.update(int(pid) for pid in listing.read().split())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            continue
    return found


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


@pytest.fixture(scope="module")
def silent():
    server = SilentServer()
    yield server
    server.close()


def through_agent(planner, tool, arguments: dict):
    script = plan([{"name": tool.name, "arguments": arguments}])
    return lambda: ReactAgent(planner, [tool]).invoke(script)


def through_awaited_agent(planner, tool, arguments: dict):
    """The run awaited: its tool waits on the child from a stackful task."""
    script = plan([{"name": tool.name, "arguments": arguments}])
    return lambda: asyncio.run(ReactAgent(planner, [tool]).ainvoke(script))


def with_turn(conversation_memory):
    conversation_memory.append(HELLO[0])
    return conversation_memory


def read_stream(model):
    def read():
        for _ in model.stream(HELLO):
            pass
    return read


# name -> builder(url, host_port, planner, tmp_path) -> the blocking call.
# Each call waits on the silent server at `url`, unless it waits on a child.
NETWORK_CASES = {
    # chat models
    "OpenAIChat.invoke": lambda u, h, p, t: lambda: providers.OpenAIChat("sk", "m", u + "/v1").invoke(HELLO),
    "OpenAIChat.stream": lambda u, h, p, t: read_stream(providers.OpenAIChat("sk", "m", u + "/v1")),
    "OpenAIResponses.invoke": lambda u, h, p, t: lambda: providers.OpenAIResponses("sk", "m", u + "/v1").invoke(HELLO),
    "AnthropicChat.invoke": lambda u, h, p, t: lambda: providers.AnthropicChat("sk", "m", u).invoke(HELLO),
    "GeminiChat.invoke": lambda u, h, p, t: lambda: providers.GeminiChat("k", "m", u).invoke(HELLO),
    "CohereChat.invoke": lambda u, h, p, t: lambda: providers.CohereChat("k", "m", u).invoke(HELLO),
    "BedrockChat.invoke": lambda u, h, p, t: lambda: providers.BedrockChat(
        "AKID", "secret", "us-east-1", "anthropic.claude-v2", endpoint_override=u).invoke(HELLO),
    "BedrockConverseChat.invoke": lambda u, h, p, t: lambda: providers.BedrockConverseChat(
        "AKID", "secret", "us-east-1", "m", endpoint_override=u).invoke(HELLO),
    # embedders
    "OpenAIEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.OpenAIEmbeddings(
        "sk", "m", 3, u + "/v1").embed_query("q"),
    "CohereEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.CohereEmbeddings(
        "k", "m", 3, u).embed_query("q"),
    "GeminiEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.GeminiEmbeddings(
        "k", "m", 3, u).embed_query("q"),
    "JinaEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.JinaEmbeddings(
        "k", "m", 3, u).embed_query("q"),
    "VoyageEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.VoyageEmbeddings(
        "k", "m", 3, u).embed_query("q"),
    "BedrockEmbeddings.embed_query": lambda u, h, p, t: lambda: embeddings.BedrockEmbeddings(
        "AKID", "secret", "us-east-1", "amazon.titan-embed-text-v2:0", 3, endpoint_override=u).embed_query("q"),
    # rerankers
    "CohereReranker.rerank": lambda u, h, p, t: lambda: retrieval.CohereReranker("k", base_url=u).rerank(
        "q", [{"content": "a"}], 1),
    "JinaReranker.rerank": lambda u, h, p, t: lambda: retrieval.JinaReranker("k", base_url=u).rerank(
        "q", [{"content": "a"}], 1),
    "VoyageReranker.rerank": lambda u, h, p, t: lambda: retrieval.VoyageReranker("k", base_url=u).rerank(
        "q", [{"content": "a"}], 1),
    # stores and caches
    "ChromaVectorStore.similarity_search": lambda u, h, p, t: lambda: retrieval.ChromaVectorStore(
        u, "c").similarity_search([0.1, 0.2]),
    "QdrantVectorStore.similarity_search": lambda u, h, p, t: lambda: retrieval.QdrantVectorStore(
        u, "c").similarity_search([0.1, 0.2]),
    "QdrantVectorStore.ensure_collection": lambda u, h, p, t: lambda: retrieval.QdrantVectorStore(
        u, "c").ensure_collection(2),
    "WeaviateVectorStore.ensure_class": lambda u, h, p, t: lambda: retrieval.WeaviateVectorStore(
        u, "C").ensure_class(),
    "WeaviateVectorStore.similarity_search": lambda u, h, p, t: lambda: retrieval.WeaviateVectorStore(
        u, "C").similarity_search([0.1, 0.2]),
    "SemanticStore.put": lambda u, h, p, t: lambda: store.SemanticStore(
        store.InMemoryStore(), embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1")).put("n", "k", "text"),
    "SemanticStore.search": lambda u, h, p, t: lambda: store.SemanticStore(
        store.InMemoryStore(), embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1")).search("n", "q"),
    "RedisCache.connect": lambda u, h, p, t: lambda: cache.RedisCache.connect("redis://" + h),
    "PostgresChatHistory.connect": lambda u, h, p, t: lambda: memory.PostgresChatHistory.connect(
        f"postgresql://u@{h}/d?sslmode=disable", "s"),
    "PgVectorStore.connect": lambda u, h, p, t: lambda: retrieval.PgVectorStore.connect(
        f"postgresql://u@{h}/d?sslmode=disable", "t", 2),
    "PostgresCheckpointer.connect": lambda u, h, p, t: lambda: graph.PostgresCheckpointer.connect(
        f"postgresql://u@{h}/d?sslmode=disable"),
    # loaders
    "WebLoader.load": lambda u, h, p, t: lambda: loaders.WebLoader(u + "/page").load(),
    "SitemapLoader.load": lambda u, h, p, t: lambda: loaders.SitemapLoader(u + "/sitemap.xml").load(),
    "S3Loader.load": lambda u, h, p, t: lambda: loaders.S3Loader(
        "AKID", "secret", "us-east-1", "bucket", base_url=u).load(),
    "GoogleDriveLoader.load": lambda u, h, p, t: lambda: loaders.GoogleDriveLoader("t", base_url=u).load(),
    "GmailLoader.load": lambda u, h, p, t: lambda: loaders.GmailLoader("t", base_url=u).load(),
    "GithubIssuesLoader.load": lambda u, h, p, t: lambda: loaders.GithubIssuesLoader("t", "o", "r", base_url=u).load(),
    "GithubFilesLoader.load": lambda u, h, p, t: lambda: loaders.GithubFilesLoader("t", "o", "r", base_url=u).load(),
    "GitLabIssuesLoader.load": lambda u, h, p, t: lambda: loaders.GitLabIssuesLoader("t", "g/p", base_url=u).load(),
    "GitLabFilesLoader.load": lambda u, h, p, t: lambda: loaders.GitLabFilesLoader("t", "g/p", base_url=u).load(),
    "JiraIssuesLoader.load": lambda u, h, p, t: lambda: loaders.JiraIssuesLoader(
        u, "project = X", bearer_token="t").load(),
    "ConfluenceLoader.load": lambda u, h, p, t: lambda: loaders.ConfluenceLoader.from_space_cloud(
        u, "a@b.c", "t", "SPACE").load(),
    "LinearIssuesLoader.load": lambda u, h, p, t: lambda: loaders.LinearIssuesLoader("k", base_url=u).load(),
    "NotionLoader.load": lambda u, h, p, t: lambda: loaders.NotionLoader.from_pages("k", ["p1"], base_url=u).load(),
    "SlackLoader.load": lambda u, h, p, t: lambda: loaders.SlackLoader("k", "C1", base_url=u).load(),
    # MCP
    "McpClient.connect_http": lambda u, h, p, t: lambda: mcp.McpClient.connect_http(u + "/mcp"),
    # tools, called the way a model calls them
    "BraveSearchTool": lambda u, h, p, t: through_agent(p, tools.BraveSearchTool("k", u), {"query": "q"}),
    "TavilySearchTool": lambda u, h, p, t: through_agent(p, tools.TavilySearchTool("k", u), {"query": "q"}),
    "TavilyExtractTool": lambda u, h, p, t: through_agent(p, tools.TavilyExtractTool("k", u), {"urls": ["x"]}),
    "DuckDuckGoSearchTool": lambda u, h, p, t: through_agent(p, tools.DuckDuckGoSearchTool(u), {"query": "q"}),
    "DalleImageTool": lambda u, h, p, t: through_agent(p, tools.DalleImageTool("k", base_url=u), {"prompt": "p"}),
    "GmailSendTool": lambda u, h, p, t: through_agent(p, tools.GmailSendTool("t", u), {
        "to": "a@x.org", "subject": "s", "body": "b"}),
    "HttpRequestTool": lambda u, h, p, t: through_agent(p, tools.HttpRequestTool(allow_private=["127.0.0.1/32"]), {
        "method": "GET", "url": u + "/x"}),
    "WebFetchTool": lambda u, h, p, t: through_agent(p, tools.WebFetchTool(allow_private=["127.0.0.1/32"]), {"url": u + "/x"}),
    "WebhookTool": lambda u, h, p, t: through_agent(p, tools.WebhookTool(u + "/hook"), {"message": "m"}),
    # memories that ask a model or an embedder
    "summarize_conversation": lambda u, h, p, t: lambda: memory.summarize_conversation(
        providers.OpenAIChat("sk", "m", u + "/v1"), HELLO),
    "BufferMemory.summarize_and_compact": lambda u, h, p, t: lambda: with_turn(memory.BufferMemory()).summarize_and_compact(
        providers.OpenAIChat("sk", "m", u + "/v1"), 1),
    "SummaryBufferMemory.compact_all": lambda u, h, p, t: lambda: with_turn(memory.SummaryBufferMemory()).compact_all(
        providers.OpenAIChat("sk", "m", u + "/v1")),
    "VectorStoreMemory.retrieve_for": lambda u, h, p, t: lambda: with_turn(memory.VectorStoreMemory(
        embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1"))).retrieve_for("q"),
    # evaluators that ask a model
    "LlmJudge.judge": lambda u, h, p, t: lambda: evaluators.LlmJudge(
        providers.OpenAIChat("sk", "m", u + "/v1")).judge("p", "r"),
    "LlmJudge.judge_batch": lambda u, h, p, t: lambda: evaluators.LlmJudge(
        providers.OpenAIChat("sk", "m", u + "/v1")).judge_batch([("p", "r")]),
    "run_eval": lambda u, h, p, t: lambda: evaluators.run_eval([{"input": "p", "expected": "r"}] * 3, str, [
        {"name": "llm_judge", "model": providers.OpenAIChat("sk", "m", u + "/v1")}]),
    "PairwiseEvaluator.compare": lambda u, h, p, t: lambda: evaluators.PairwiseEvaluator(
        providers.OpenAIChat("sk", "m", u + "/v1")).compare("q", "x", "y"),
    "synthesize_eval_cases": lambda u, h, p, t: lambda: evaluators.synthesize_eval_cases(
        [{"input": "seed"}], providers.OpenAIChat("sk", "m", u + "/v1"), 3),
}

def graph_of_coroutine_nodes(url: str, count: int):
    """A graph whose `count` parallel nodes each await a model's reply: the
    runtime's threads run them on loops of their own."""
    model = providers.OpenAIChat("sk", "m", url + "/v1")
    definition = graph.StateGraph()
    definition.add_node("start", lambda state: None)
    definition.set_entry("start")

    async def ask(state):
        await model.ainvoke(HELLO)

    for index in range(count):
        definition.add_node(f"ask{index}", ask)
        definition.add_edge("start", f"ask{index}")
    return definition.compile()


# The awaitable twins under asyncio.run: Ctrl-C cancels the main task, which
# cancels the native work as it cancels a blocking call.
NETWORK_CASES.update({
    "OpenAIChat.ainvoke": lambda u, h, p, t: lambda: asyncio.run(
        providers.OpenAIChat("sk", "m", u + "/v1").ainvoke(HELLO)),
    "OpenAIEmbeddings.aembed_query": lambda u, h, p, t: lambda: asyncio.run(
        embeddings.OpenAIEmbeddings("sk", "m", 3, u + "/v1").aembed_query("q")),
    "QdrantVectorStore.asimilarity_search": lambda u, h, p, t: lambda: asyncio.run(
        retrieval.QdrantVectorStore(u, "c").asimilarity_search([0.1, 0.2])),
    "WebLoader.aload": lambda u, h, p, t: lambda: asyncio.run(loaders.WebLoader(u + "/page").aload()),
    "McpClient.aconnect_http": lambda u, h, p, t: lambda: asyncio.run(mcp.McpClient.aconnect_http(u + "/mcp")),
})

CHILD_CASES = {
    "McpClient.connect_stdio": lambda u, h, p, t: lambda: mcp.McpClient.connect_stdio("sleep", ["60"]),
    "ShellTool": lambda u, h, p, t: through_agent(p, tools.ShellTool(str(t), ["sleep"], timeout_s=120), {
        "command": "sleep", "args": ["60"]}),
    "McpClient.aconnect_stdio": lambda u, h, p, t: lambda: asyncio.run(mcp.McpClient.aconnect_stdio("sleep", ["60"])),
    "ShellTool awaited": lambda u, h, p, t: through_awaited_agent(p, tools.ShellTool(str(t), ["sleep"], timeout_s=120), {
        "command": "sleep", "args": ["60"]}),
    "PythonReplTool": lambda u, h, p, t: through_agent(p, tools.PythonReplTool(str(t), python=sys.executable,
                                                                               timeout_s=120), {
        "code": "import time; time.sleep(60)"}),
}


def interrupt_when(ready) -> threading.Thread:
    def send():
        wait_until(ready, 10)
        time.sleep(0.1)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    sent: list[float] = []
    thread = threading.Thread(target=send, daemon=True)
    thread.sent = sent
    thread.start()
    return thread


def check_interrupted(call, ready):
    sender = interrupt_when(ready)
    with pytest.raises(KeyboardInterrupt):
        try:
            call()
        finally:
            ended = time.monotonic()
            sender.join()
    assert ended - sender.sent[0] < ANSWER_BOUND_S


@pytest.fixture
def quiet_process(silent):
    """The descriptors, threads and children before the case, checked after it."""
    before = (descriptors(), threads(), children())
    yield
    assert wait_until(lambda: silent.open_count() == 0, SETTLE_S), "a connection stayed open"
    assert wait_until(lambda: descriptors() <= before[0], SETTLE_S), (descriptors(), before[0])
    assert wait_until(lambda: threads() <= before[1], SETTLE_S), (threads(), before[1])
    assert wait_until(lambda: children() <= before[2], SETTLE_S), (children(), before[2])


@pytest.fixture(scope="module", autouse=True)
def warmed(silent, planner, tmp_path_factory):
    """The shared runtime, the HTTP reactor and the planner's connection exist
    before the first case counts threads and descriptors."""
    check_interrupted(lambda: loaders.WebLoader(silent.url + "/warm").load(), lambda: silent.accepted_count() > 0)
    planner.invoke(HELLO)
    # A loop's wake-up channel stays until the next loop's is made.
    asyncio.run(planner.ainvoke(HELLO))
    # The thread that starts children and the reaper's program file live as
    # long as the process, like the runtime: made by a first child of each kind.
    through_agent(planner, tools.ShellTool(str(tmp_path_factory.mktemp("warm")), ["true"]),
                  {"command": "true"})()
    # And the poller of the descriptors that stackful tasks wait on, by a
    # child that an awaited run waits for.
    through_awaited_agent(planner, tools.ShellTool(str(tmp_path_factory.mktemp("warm")), ["sleep"]),
                          {"command": "sleep", "args": ["0.2"]})()
    wait_until(lambda: silent.open_count() == 0, SETTLE_S)


@pytest.mark.parametrize("name", list(NETWORK_CASES))
def test_ctrl_c_ends_a_call_waiting_on_a_silent_server(silent, planner, tmp_path, name, warmed, quiet_process):
    call = NETWORK_CASES[name](silent.url, silent.host_port, planner, tmp_path)
    accepted = silent.accepted_count()
    check_interrupted(call, lambda: silent.accepted_count() > accepted)


@pytest.mark.parametrize("name", list(CHILD_CASES))
def test_ctrl_c_ends_a_call_waiting_on_a_child(silent, planner, tmp_path, name, warmed, quiet_process):
    call = CHILD_CASES[name](silent.url, silent.host_port, planner, tmp_path)
    started = children()
    check_interrupted(call, lambda: children() - started)


# The cancelled calls of a loop that closed first are freed at the next
# call's start: the descriptors are not compared here.
def test_ctrl_c_cancels_the_coroutines_of_a_graph_run(silent, warmed):
    accepted = silent.accepted_count()
    check_interrupted(lambda: graph_of_coroutine_nodes(silent.url, 2).invoke({}),
                      lambda: silent.accepted_count() >= accepted + 2)
    assert wait_until(lambda: silent.open_count() == 0, ANSWER_BOUND_S), "a node's call went on"


@pytest.mark.parametrize("reader", ["stream", "astream"])
def test_a_dropped_graph_stream_cancels_the_coroutines_of_its_nodes(silent, reader, warmed):
    accepted = silent.accepted_count()
    run = graph_of_coroutine_nodes(silent.url, 2)
    if reader == "stream":
        stream = run.stream({})
        assert next(stream)["type"] == "graph_start"
        assert wait_until(lambda: silent.accepted_count() >= accepted + 2, 10)
        del stream
    else:
        async def read_then_drop():
            stream = run.astream({})
            assert (await stream.__anext__())["type"] == "graph_start"
            for _ in range(1000):
                if silent.accepted_count() >= accepted + 2:
                    break
                await asyncio.sleep(0.01)
            assert silent.accepted_count() >= accepted + 2
        asyncio.run(read_then_drop())
    assert wait_until(lambda: silent.open_count() == 0, ANSWER_BOUND_S), "a node's call went on"
