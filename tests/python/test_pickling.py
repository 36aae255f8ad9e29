"""Pickling: every class whose state is what it was made with comes back as
the same call (its pickle reads the same) and gives the same answers; the
in-process indexes and memories carry their content and answer every query
as before; wrapped Python callables go by reference; objects that hold
something live refuse."""
import concurrent.futures
import copy
import functools
import json
import multiprocessing
import operator
import os
import pathlib
import pickle
import random
import re
import subprocess
import sys

import pytest

from tarnwick import agents, cache, embeddings, evaluators, graph, loaders, memory, middleware, observability
from tarnwick import prompts, providers, retrieval, splitters, store, tools
from tarnwick.mcp import McpClient, McpServer

from chat_fakes import completion
from fake_servers import FakeServer
from tool_runs import run_call

HERE = pathlib.Path(__file__).resolve().parent
KEY = "sk-pickled-secret"
DEAD = "http://127.0.0.1:9"  # nothing listens: the objects are only made and pickled


# -- module-level callables: pickle finds them again by name -------------------

def letter_vectors(texts):
    """A deterministic embedder: counts of a few letters and the length."""
    return [[float(text.count("a")), float(text.count("e")), float(len(text)) + 1.0] for text in texts]


def square(x):
    """Squares x."""
    return {"square": x * x}


def characters(messages):
    return sum(len(str(message)) for message in messages)


def visit(state):
    return {"seen": state["seen"] + ["visited"]}


def round_trip(value, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(value, protocol))


def settings(value):
    """What an object was made with, all the way down: its class, the call
    that made it, the arguments and the state of its pickle, with the
    objects among them read the same way and functions by their names."""
    if type(value).__module__.startswith("tarnwick") and hasattr(type(value), "__setstate__"):
        return (type(value),) + tuple(settings(part) for part in value.__reduce__())
    if isinstance(value, functools.partial):
        return ("partial", settings(value.func), settings(value.args), settings(value.keywords))
    if isinstance(value, operator.methodcaller):
        return ("methodcaller", settings(value.__reduce__()))
    if isinstance(value, (list, tuple)):
        return type(value)(settings(item) for item in value)
    if isinstance(value, dict):
        return {key: settings(item) for key, item in value.items()}
    if callable(value) and hasattr(value, "__qualname__"):
        owner = getattr(value, "__self__", None)
        return ("callable", getattr(value, "__module__", None), value.__qualname__,
                None if owner is None or isinstance(owner, type) or type(owner).__name__ == "module"
                else settings(owner))
    return value


def function_embeddings():
    return embeddings.FunctionEmbeddings(letter_vectors, 3)


def chat():
    return providers.OpenAIChat(KEY, "gpt-test", base_url=DEAD + "/v1")


def state_graph():
    built = graph.StateGraph(recursion_limit=7)
    built.add_node("visit", visit)
    built.set_entry("visit")
    built.add_edge("visit", graph.END)
    return built


def instrumented(model, tracker):
    model.instrument(tracker)
    return model


def chat_with_layers():
    model = chat()
    model.with_retry(max_times=2, min_delay_ms=1)
    model.with_rate_limit(600, burst=3)
    return model


# Each builds one object of a class that pickles as it was made.
MADE = {
    "OpenAIChat": lambda p: chat(),
    "OpenAIChat with_ steps": lambda p: chat_with_layers(),
    "OpenAIResponses": lambda p: providers.OpenAIResponses(KEY, "gpt-test", base_url=DEAD),
    "AnthropicChat": lambda p: providers.AnthropicChat(KEY, "claude", base_url=DEAD),
    "GeminiChat": lambda p: providers.GeminiChat(KEY, "gemini", base_url=DEAD),
    "CohereChat": lambda p: providers.CohereChat(KEY, "command", base_url=DEAD),
    "BedrockChat": lambda p: providers.BedrockChat("AKID", "secret", "us-east-1", "model", endpoint_override=DEAD),
    "BedrockConverseChat": lambda p: providers.BedrockConverseChat("AKID", "secret", "us-east-1", "model",
                                                                    endpoint_override=DEAD),
    "ollama_chat preset": lambda p: providers.ollama_chat("llama3"),
    "groq_chat preset": lambda p: providers.groq_chat(KEY, "llama"),
    "with_structured_output": lambda p: providers.with_structured_output(chat(), {"type": "object"}),
    "FallbackChat": lambda p: providers.FallbackChat([chat(), chat()], fall_through_on_all=True),
    "RaceChat": lambda p: providers.RaceChat([chat(), chat()]),
    "TimeoutChat": lambda p: providers.TimeoutChat(chat(), 1500),
    "TokenBudgetChat": lambda p: providers.TokenBudgetChat(chat(), 1000, auto_trim=True),
    "PiiScrubbingChat": lambda p: providers.PiiScrubbingChat(chat(), evaluators.PiiScrubber()),
    "PromptCachingChat": lambda p: providers.PromptCachingChat(chat()),
    "CostCappedChat": lambda p: providers.CostCappedChat(chat(), 2.5),
    "SelfConsistencyChat": lambda p: providers.SelfConsistencyChat(chat(), samples=3),
    "instrument(tracker)": lambda p: instrumented(chat(), observability.CostTracker({"gpt-test": (1.0, 2.0)})),
    "FallbackChat over instrumented": lambda p: providers.FallbackChat(
        [instrumented(chat(), observability.CostTracker({})), chat()]),
    "MiddlewareChat": lambda p: middleware.MiddlewareChat(
        chat(), middleware.MiddlewareChain().with_(middleware.SystemPromptMiddleware("be brief"))),
    "FunctionEmbeddings": lambda p: function_embeddings(),
    "OpenAIEmbeddings": lambda p: embeddings.OpenAIEmbeddings(KEY, "text-embedding-3-small", 3, base_url=DEAD),
    "CohereEmbeddings": lambda p: embeddings.CohereEmbeddings(KEY, "embed", 3, base_url=DEAD),
    "VoyageEmbeddings": lambda p: embeddings.VoyageEmbeddings(KEY, "voyage", 3, base_url=DEAD),
    "JinaEmbeddings": lambda p: embeddings.JinaEmbeddings(KEY, "jina", 3, base_url=DEAD),
    "GeminiEmbeddings": lambda p: embeddings.GeminiEmbeddings(KEY, "gemini", 3, base_url=DEAD),
    "tei_embeddings": lambda p: embeddings.tei_embeddings(DEAD, 3),
    "RetryingEmbeddings": lambda p: embeddings.RetryingEmbeddings(function_embeddings()),
    "TimeoutEmbeddings": lambda p: embeddings.TimeoutEmbeddings(function_embeddings(), 500),
    "FallbackEmbeddings": lambda p: embeddings.FallbackEmbeddings([function_embeddings(), function_embeddings()]),
    "RaceEmbeddings": lambda p: embeddings.RaceEmbeddings([function_embeddings()]),
    "RateLimitedEmbeddings": lambda p: embeddings.RateLimitedEmbeddings(function_embeddings(), 600),
    "CachedEmbeddings": lambda p: cache.CachedEmbeddings(function_embeddings(), cache.MemoryEmbeddingCache()),
    "CohereReranker": lambda p: retrieval.CohereReranker(KEY, base_url=DEAD),
    "VoyageReranker": lambda p: retrieval.VoyageReranker(KEY, base_url=DEAD),
    "JinaReranker": lambda p: retrieval.JinaReranker(KEY, base_url=DEAD),
    "RecursiveCharacterSplitter": lambda p: splitters.RecursiveCharacterSplitter(40, 8),
    "for_language": lambda p: splitters.RecursiveCharacterSplitter.for_language("python", 60, 0),
    "MarkdownHeaderSplitter": lambda p: splitters.MarkdownHeaderSplitter(2, True),
    "HtmlHeaderSplitter": lambda p: splitters.HtmlHeaderSplitter(),
    "JsonSplitter": lambda p: splitters.JsonSplitter(30),
    "CodeSplitter": lambda p: splitters.CodeSplitter("python", 80),
    "TokenTextSplitter": lambda p: splitters.TokenTextSplitter(8, 2),
    "SemanticChunker": lambda p: splitters.SemanticChunker(function_embeddings()),
    "TextLoader": lambda p: loaders.TextLoader(str(p / "a.txt")),
    "JsonLinesLoader": lambda p: loaders.JsonLinesLoader(str(p / "a.jsonl")),
    "CsvLoader": lambda p: loaders.CsvLoader(str(p / "a.csv")),
    "DirectoryLoader": lambda p: loaders.DirectoryLoader(str(p), glob="*.txt"),
    "WebLoader": lambda p: loaders.WebLoader(DEAD + "/page"),
    "GithubIssuesLoader": lambda p: loaders.GithubIssuesLoader(KEY, "owner", "repo", base_url=DEAD),
    "HtmlToMarkdownTransformer": lambda p: loaders.HtmlToMarkdownTransformer(),
    "CalculatorTool": lambda p: tools.CalculatorTool(),
    "FunctionTool": lambda p: tools.FunctionTool("square", "Squares x.", {"type": "object"}, square),
    "tool decorator": lambda p: tools.tool(square),
    "ReadFileTool": lambda p: tools.ReadFileTool(str(p)),
    "ShellTool": lambda p: tools.ShellTool(str(p), ["printf"]),
    "BraveSearchTool": lambda p: tools.BraveSearchTool(KEY, base_url=DEAD),
    "HttpRequestTool": lambda p: tools.HttpRequestTool(),
    "RetryTool": lambda p: tools.RetryTool(tools.CalculatorTool()),
    "TimeoutTool": lambda p: tools.TimeoutTool(tools.CalculatorTool(), 5),
    "CachedTool": lambda p: tools.CachedTool(tools.CalculatorTool()),
    "ChatPromptTemplate": lambda p: prompts.ChatPromptTemplate.from_messages(
        [("system", "You are {{ persona }}."), ("placeholder", "history"), ("user", "{{ q }}")]),
    "ChatPromptTemplate built": lambda p: prompts.ChatPromptTemplate().system("Be {{ tone }}.").user("{{ q }}"),
    "ChatPromptTemplate added": lambda p: (prompts.ChatPromptTemplate().system("a")
                                           + prompts.ChatPromptTemplate().user("{{ q }}")),
    "PromptValue with placeholder": lambda p: prompts.ChatPromptTemplate.from_messages(
        [("placeholder", "history"), ("user", "hi")]).format().with_placeholder(
        "history", [{"role": "assistant", "content": "earlier"}]),
    "LengthBasedExampleSelector": lambda p: prompts.LengthBasedExampleSelector(
        [{"q": "one", "a": "1"}, {"q": "two", "a": "2"}], 50),
    "Skill": lambda p: prompts.Skill("sum", "Adds.", "Add the numbers."),
    "SystemPromptBuilder": lambda p: prompts.SystemPromptBuilder("Base.").with_section("Rules", "None."),
    "PiiScrubber": lambda p: evaluators.PiiScrubber(extra_patterns=[("ticket", r"ID-\d+")]),
    "LlmJudge": lambda p: evaluators.LlmJudge(chat(), criteria="correct"),
    "PairwiseEvaluator": lambda p: evaluators.PairwiseEvaluator(chat()),
    "MiddlewareChain": lambda p: middleware.MiddlewareChain().with_(middleware.MessageWindowMiddleware(4)),
    "StateGraph": lambda p: state_graph(),
    "CompiledGraph": lambda p: state_graph().compile(),
    "InMemoryCheckpointer": lambda p: graph.InMemoryCheckpointer(),
    "SqliteCheckpointer": lambda p: graph.SqliteCheckpointer(str(p / "graphs.db"), namespace="support"),
    "CompiledGraph with InMemoryCheckpointer": lambda p: state_graph().compile(graph.InMemoryCheckpointer()),
    "CompiledGraph with SqliteCheckpointer": lambda p: state_graph().compile(
        graph.SqliteCheckpointer(str(p / "graphs.db"), namespace="support")),
    "Send": lambda p: graph.Send("visit", {"seen": []}),
    "MemoryCache": lambda p: cache.MemoryCache(100),
    "SqliteCache": lambda p: cache.SqliteCache(str(p / "cache.db")),
    "VectorRetriever": lambda p: retrieval.VectorRetriever(function_embeddings(), retrieval.MemoryVectorStore()),
    "ReactAgent": lambda p: agents.ReactAgent(chat(), [tools.CalculatorTool()], system_prompt="Count."),
    "TextReActAgent": lambda p: agents.TextReActAgent(chat(), [tools.CalculatorTool()]),
    "PlanAndExecuteAgent": lambda p: agents.PlanAndExecuteAgent(chat(), max_steps=3),
    "SupervisorAgent": lambda p: agents.SupervisorAgent(
        chat(), {"calc": agents.ReactAgent(chat(), [tools.CalculatorTool()])}),
    "SubagentTool": lambda p: tools.SubagentTool("calc", "Counts.", agents.ReactAgent(chat(), [tools.CalculatorTool()])),
}


@pytest.fixture
def files(tmp_path):
    (tmp_path / "a.txt").write_text("alpha beta gamma\n" * 5)
    (tmp_path / "b.txt").write_text("delta epsilon\n")
    (tmp_path / "a.jsonl").write_text('{"text": "first"}\n{"text": "second"}\n')
    (tmp_path / "a.csv").write_text("name,value\nx,1\ny,2\n")
    return tmp_path


@pytest.mark.parametrize("build", MADE.values(), ids=MADE.keys())
def test_an_object_pickles_as_the_call_that_made_it(build, files):
    original = build(files)
    made_with = settings(original)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = round_trip(original, protocol)
        assert type(restored) is type(original)
        # The copy was made by the same calls with the same arguments.
        assert settings(restored) == made_with
    assert settings(copy.deepcopy(original)) == made_with
    assert settings(copy.copy(original)) == made_with
    if type(original).__repr__ is not object.__repr__:
        assert repr(restored) == repr(original)


def keyed_embeddings():
    return embeddings.OpenAIEmbeddings(KEY, "m", 3, base_url=DEAD)


LOGIN_URL = DEAD.replace("http://", f"http://admin:{KEY}@")
NOTE = "A pickle of it carries its credentials: they are among the arguments it was made with."

# Each builds an object whose pickle carries KEY: as a key of its own, as
# the password in its URL, or as the key of a model, embedder or tool it wraps.
CARRIERS = {
    "OpenAIChat": chat,
    "OpenAIResponses": lambda: providers.OpenAIResponses(KEY, "m", base_url=DEAD),
    "OpenAIEmbeddings": keyed_embeddings,
    "JinaEmbeddings": lambda: embeddings.JinaEmbeddings(KEY, "m", 3, base_url=DEAD),
    "QdrantVectorStore": lambda: retrieval.QdrantVectorStore(DEAD, "c", api_key=KEY),
    "BraveSearchTool": lambda: tools.BraveSearchTool(KEY, base_url=DEAD),
    "TavilyExtractTool": lambda: tools.TavilyExtractTool(KEY, base_url=DEAD),
    "GoogleDriveLoader": lambda: loaders.GoogleDriveLoader(KEY, base_url=DEAD),
    "ChromaVectorStore": lambda: retrieval.ChromaVectorStore(LOGIN_URL, "c"),
    "WebLoader": lambda: loaders.WebLoader(LOGIN_URL + "/page"),
    "SitemapLoader": lambda: loaders.SitemapLoader(LOGIN_URL + "/sitemap.xml"),
    "DuckDuckGoSearchTool": lambda: tools.DuckDuckGoSearchTool(LOGIN_URL),
    "FallbackChat": lambda: providers.FallbackChat([chat()]),
    "RaceChat": lambda: providers.RaceChat([chat()]),
    "TimeoutChat": lambda: providers.TimeoutChat(chat(), 1500),
    "TokenBudgetChat": lambda: providers.TokenBudgetChat(chat(), 1000),
    "PiiScrubbingChat": lambda: providers.PiiScrubbingChat(chat()),
    "PromptCachingChat": lambda: providers.PromptCachingChat(chat()),
    "CostCappedChat": lambda: providers.CostCappedChat(chat(), 2.5),
    "SelfConsistencyChat": lambda: providers.SelfConsistencyChat(chat(), samples=3),
    "MiddlewareChat": lambda: middleware.MiddlewareChat(chat(), middleware.MiddlewareChain()),
    "StructuredChatModel": lambda: providers.with_structured_output(chat(), {"type": "object"}),
    "RetryingEmbeddings": lambda: embeddings.RetryingEmbeddings(keyed_embeddings()),
    "TimeoutEmbeddings": lambda: embeddings.TimeoutEmbeddings(keyed_embeddings(), 500),
    "FallbackEmbeddings": lambda: embeddings.FallbackEmbeddings([keyed_embeddings()]),
    "RaceEmbeddings": lambda: embeddings.RaceEmbeddings([keyed_embeddings()]),
    "RateLimitedEmbeddings": lambda: embeddings.RateLimitedEmbeddings(keyed_embeddings(), 600),
    "CachedEmbeddings": lambda: cache.CachedEmbeddings(keyed_embeddings(), cache.MemoryEmbeddingCache()),
    "RetryTool": lambda: tools.RetryTool(tools.BraveSearchTool(KEY, base_url=DEAD)),
    "TimeoutTool": lambda: tools.TimeoutTool(tools.BraveSearchTool(KEY, base_url=DEAD), 5),
    "CachedTool": lambda: tools.CachedTool(tools.BraveSearchTool(KEY, base_url=DEAD)),
}
# Their docstrings are fixed as they are: __reduce__'s alone carries the note.
FIXED_DOCSTRINGS = {"OpenAIChat", "BraveSearchTool", "ChromaVectorStore", "WebLoader", "SitemapLoader",
                    "DuckDuckGoSearchTool", "FallbackChat", "RaceChat", "TimeoutChat", "MiddlewareChat",
                    "CachedEmbeddings"}


@pytest.mark.parametrize("name", list(CARRIERS))
def test_a_pickle_carries_the_credentials_and_says_so(name):
    held = CARRIERS[name]()
    assert KEY.encode() in pickle.dumps(held)
    cls = type(held)
    assert "Those arguments include the credentials it\nwas made with" in cls.__reduce__.__doc__, cls
    assert cls.__doc__.endswith(NOTE) is (name not in FIXED_DOCSTRINGS), cls.__doc__


def test_fixed_docstrings_stay_as_they_are():
    assert providers.OpenAIChat.__doc__ == ""
    assert tools.BraveSearchTool.__doc__.endswith("Pass to `ReactAgent` like a `FunctionTool`.")


# -- the same answers ----------------------------------------------------------

TEXT = "# Title\n\nAlpha beta. Gamma delta epsilon.\n\n## Part\n\n" + "Some words here and there. " * 6

# Each: (build, use): the copy's use gives what the original's does.
ANSWERS = {
    "RecursiveCharacterSplitter": (lambda p: splitters.RecursiveCharacterSplitter(40, 8),
                                   lambda s: s.split_text(TEXT)),
    "MarkdownHeaderSplitter": (lambda p: splitters.MarkdownHeaderSplitter(2, True), lambda s: s.split_text(TEXT)),
    "TokenTextSplitter": (lambda p: splitters.TokenTextSplitter(8, 2), lambda s: s.split_text(TEXT)),
    "SemanticChunker": (lambda p: splitters.SemanticChunker(function_embeddings()), lambda s: s.split_text(TEXT)),
    "FunctionEmbeddings": (lambda p: embeddings.RetryingEmbeddings(function_embeddings()),
                           lambda e: e.embed_documents(["banana", "tree"])),
    "TextLoader": (lambda p: loaders.TextLoader(str(p / "a.txt")), lambda loader: loader.load()),
    "DirectoryLoader": (lambda p: loaders.DirectoryLoader(str(p), glob="*.txt"), lambda loader: loader.load()),
    "ChatPromptTemplate": (lambda p: prompts.ChatPromptTemplate().system("Be {{ tone }}.").user("{{ q }}"),
                           lambda t: t.format({"tone": "brief", "q": "why?"}).to_messages()),
    "PiiScrubber": (lambda p: evaluators.PiiScrubber(extra_patterns=[("ticket", r"ID-\d+")]),
                    lambda s: s.scrub("mail a@b.example about ID-42")),
    "LengthBasedExampleSelector": (lambda p: prompts.LengthBasedExampleSelector(
        [{"q": "one", "a": "1"}, {"q": "two", "a": "2"}], 6), lambda s: s.select()),
    "CompiledGraph": (lambda p: state_graph().compile(), lambda g: g.invoke({"seen": []})),
}


@pytest.mark.parametrize("build, use", ANSWERS.values(), ids=ANSWERS.keys())
def test_a_copy_gives_the_same_answers(build, use, files):
    original = build(files)
    restored = round_trip(original)
    assert use(restored) == use(original)


@pytest.fixture(scope="module")
def openai_fake():
    started = FakeServer("openai_server.py")
    yield started
    started.close()


def test_a_chat_model_and_its_steps_talk_alike_after_a_pickle(openai_fake):
    openai_fake.reset()
    model = providers.OpenAIChat(KEY, "gpt-test", base_url=openai_fake.url + "/v1")
    model.with_retry(max_times=3, min_delay_ms=1, max_delay_ms=2)
    restored = round_trip(model)
    openai_fake.script({"status": 503, "body": "busy"}, completion("first"),
                       {"status": 503, "body": "busy"}, completion("first"))
    replies = [m.invoke([{"role": "user", "content": "hi"}])["text"] for m in (model, restored)]
    assert replies == ["first", "first"]
    bodies = openai_fake.bodies()
    assert len(bodies) == 4 and bodies[1] == bodies[3]
    assert all(KEY in str(request) for request in openai_fake.requests())


@pytest.fixture(scope="module")
def tools_fake():
    started = FakeServer("openai_tools_server.py")
    yield started
    started.close()


@pytest.mark.parametrize("build, arguments", [
    (lambda: tools.CalculatorTool(), {"expression": "6 + 36"}),
    (lambda: tools.FunctionTool("square", "Squares x.", {"type": "object"}, square), {"x": 9}),
    (lambda: tools.RetryTool(tools.CalculatorTool()), {"expression": "2 + 3"}),
], ids=["CalculatorTool", "FunctionTool", "RetryTool"])
def test_a_tool_runs_alike_after_a_pickle(tools_fake, build, arguments):
    tools_fake.reset()
    model = providers.OpenAIChat(KEY, "gpt-test", base_url=tools_fake.url + "/v1")
    tool = build()
    assert run_call(model, round_trip(tool), arguments) == run_call(model, tool, arguments)


@pytest.mark.parametrize("build, calls, read", [
    (lambda: tools.VirtualFilesystemTool(1000),
     [{"action": "write", "path": "notes/a.md", "content": "tea"}, {"action": "write", "path": "b", "content": "x"}],
     lambda tool: (tool.snapshot(), tool.total_bytes())),
    (lambda: tools.PlanningTool(),
     [{"action": "add", "content": "first"}, {"action": "add", "content": "second"}],
     lambda tool: [(item["id"], item["content"], item["status"], item["created_at_ms"]) for item in tool.snapshot()]),
], ids=["VirtualFilesystemTool", "PlanningTool"])
def test_a_workspace_tool_carries_its_content(tools_fake, build, calls, read):
    tools_fake.reset()
    model = providers.OpenAIChat(KEY, "gpt-test", base_url=tools_fake.url + "/v1")
    tool = build()
    for arguments in calls:
        run_call(model, tool, arguments)
    restored = round_trip(tool)
    assert read(restored) == read(tool) and read(tool)
    # Both go on alike: the next item gets the same id, a file the same room.
    run_call(model, restored, calls[0])
    run_call(model, tool, calls[0])
    assert read(restored)[:-1] == read(tool)[:-1] and len(read(restored)) == len(read(tool))


# -- callables by reference ------------------------------------------------------

def lambda_error():
    with pytest.raises(Exception) as caught:
        pickle.dumps(lambda texts: texts)
    return caught.value


@pytest.mark.parametrize("build", [
    lambda callable_: embeddings.FunctionEmbeddings(callable_, 3),
    lambda callable_: tools.FunctionTool("f", "d", {}, callable_),
    lambda callable_: embeddings.TimeoutEmbeddings(embeddings.FunctionEmbeddings(callable_, 3), 100),
], ids=["FunctionEmbeddings", "FunctionTool", "inside a decorator"])
def test_a_wrapped_lambda_fails_with_pickles_own_error(build):
    expected = lambda_error()
    subject = build(lambda texts: texts)
    with pytest.raises(type(expected)) as caught:
        pickle.dumps(subject)
    assert "<lambda>" in str(caught.value)


def test_a_wrapped_function_goes_by_reference():
    pickled = pickle.dumps(embeddings.FunctionEmbeddings(letter_vectors, 3))
    assert b"letter_vectors" in pickled and b"count" not in pickled
    graph_pickle = pickle.dumps(state_graph())
    assert b"visit" in graph_pickle


def test_a_graph_node_that_is_a_lambda_fails_with_pickles_own_error():
    built = graph.StateGraph()
    built.add_node("n", lambda state: state)
    with pytest.raises(type(lambda_error())):
        pickle.dumps(built)


# -- indexes and memories carry their content ------------------------------------

def documents(count, seed=5):
    generator = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "tea", "cake", "rain", "sun"]
    return [{"content": " ".join(generator.choice(words) for _ in range(6)),
             "metadata": {"group": str(index % 3)}} for index in range(count)]


def unit_vectors(count, width=8, seed=11):
    generator = random.Random(seed)
    return [[generator.uniform(-1.0, 1.0) for _ in range(width)] for _ in range(count)]


QUERIES = unit_vectors(25, seed=99)


def store_answers(vector_store):
    answers = [vector_store.similarity_search(query, 7) for query in QUERIES]
    answers += [vector_store.similarity_search(query, 5, {"group": "1"}) for query in QUERIES[:5]]
    return answers, len(vector_store)


def filled_memory_store():
    vector_store = retrieval.MemoryVectorStore()
    vector_store.add(documents(60), unit_vectors(60))
    vector_store.add([{"content": "wider", "id": "w"}], [[0.5] * 10])
    vector_store.delete(["m3", "m17"])
    return vector_store


def filled_hnsw_store():
    vector_store = retrieval.HnswVectorStore(ef_search=16, ef_construction=32)
    vector_store.add(documents(300), unit_vectors(300))
    vector_store.similarity_search(QUERIES[0], 3)  # builds the graph
    vector_store.add(documents(20, seed=6), unit_vectors(20, seed=12))  # inserted in place
    vector_store.delete(["h5", "h250"])
    return vector_store


def filled_bm25():
    index = retrieval.Bm25Index()
    index.add(documents(80))
    index.add([{"content": "tea and cake in the rain", "id": "own"}])
    return index


def bm25_answers(index):
    return [index.search(query, 6) for query in ("tea cake", "rain sun alpha", "gamma", "nothing")], len(index)


def filled_kv_store():
    kv = store.InMemoryStore()
    kv.put(["users", "ann"], "prefs", {"theme": "dark", "size": 1.5})
    kv.put(["users", "bob"], "prefs", {"theme": "light", "list": [1, 2, {"x": None}]})
    kv.put(["users", "ann"], "note", {"text": "Tea at four"}, ttl_ms=3_600_000)
    kv.put(["users", "ann"], "prefs", {"theme": "blue"})
    return kv


def kv_answers(kv):
    return (kv.search(["users"]), kv.search(["users"], query_text="TEA"), kv.get(["users", "ann"], "prefs"),
            kv.list_namespaces(), len(kv))


def messages(count):
    return [{"role": "user" if index % 2 == 0 else "assistant", "content": f"message {index} about tea"}
            for index in range(count)]


def filled(memory_object):
    memory_object.set_system({"role": "system", "content": "Be kind."})
    for message in messages(9):
        memory_object.append(message)
    return memory_object


def filled_vector_memory():
    recall = memory.VectorStoreMemory(function_embeddings(), 3)
    for message in messages(6):
        recall.append(message)
    recall.flush()
    recall.append({"role": "user", "content": "a late one"})
    recall.set_system({"role": "system", "content": "pinned"})
    return recall


def vector_memory_answers(recall):
    return (recall.pending_len(), recall.embedded_len(), recall.retrieve_for("tea about", 4),
            recall.build_context("cake", {"role": "user", "content": "now"}, 2), recall.embedded_len())


def parent_retriever():
    retriever = retrieval.ParentDocumentRetriever(splitters.RecursiveCharacterSplitter(20, 0),
                                                   retrieval.MemoryVectorStore(), function_embeddings(),
                                                   retrieval.MemoryDocStore())
    retriever.index_documents([{"content": "alpha beta gamma. " * 4, "id": "p1"},
                               {"content": "tea and cake. " * 5, "id": "p2"}])
    return retriever


def time_weighted():
    retriever = retrieval.TimeWeightedRetriever(function_embeddings(), retrieval.MemoryVectorStore())
    texts = [{"content": text} for text in ("tea at four", "cake", "rain all day", "tea and cake")]
    retriever.add_documents(texts, letter_vectors([text["content"] for text in texts]))
    retriever.retrieve("tea", 2)
    return retriever


CONTENT = {
    "MemoryVectorStore": (filled_memory_store, store_answers),
    "HnswVectorStore": (filled_hnsw_store, store_answers),
    "Bm25Index": (filled_bm25, bm25_answers),
    "MemoryDocStore": (parent_retriever, lambda r: [r.retrieve(q, 2) for q in ("tea", "gamma alpha")]),
    "InMemoryStore": (filled_kv_store, kv_answers),
    "SemanticStore": (lambda: store.SemanticStore(filled_kv_store(), function_embeddings()),
                      lambda s: s.search(["users"], "tea", 3)),
    "BufferMemory": (lambda: filled(memory.BufferMemory(5)), lambda m: (m.messages(), m.to_bytes())),
    "TokenBufferMemory": (lambda: filled(memory.TokenBufferMemory(200, characters)),
                          lambda m: (m.messages(), m.to_bytes())),
    "SummaryBufferMemory": (lambda: filled(memory.SummaryBufferMemory(4, 2)),
                            lambda m: (m.messages(), m.recent_len(), m.needs_compact(), m.to_bytes())),
    "VectorStoreMemory": (filled_vector_memory, vector_memory_answers),
    "VectorRetriever": (lambda: retrieval.VectorRetriever(function_embeddings(), filled_memory_store()),
                        lambda r: r.retrieve("tea cake", 5)),
    "TimeWeightedRetriever": (time_weighted, lambda r: (r.access_log(), len(r.retrieve("tea", 3)))),
}


@pytest.mark.parametrize("build, answers", CONTENT.values(), ids=CONTENT.keys())
def test_an_index_answers_every_query_as_before(build, answers):
    original = build()
    restored = round_trip(original)
    # Its pickle carries the content it answers from, not the calls that made it.
    restored_twice = round_trip(restored)
    # Asked after the pickles: asking may change what it holds (a flush).
    expected = answers(original)
    assert answers(restored) == expected
    assert answers(restored_twice) == expected


def test_an_hnsw_copy_walks_the_same_graph():
    original = filled_hnsw_store()
    restored = round_trip(original)
    many = unit_vectors(300, seed=3)
    assert [restored.similarity_search(q, 10) for q in many] == [original.similarity_search(q, 10) for q in many]
    # Both go on alike: an add in place, a delete.
    for vector_store in (original, restored):
        vector_store.add(documents(5, seed=8), unit_vectors(5, seed=13))
        vector_store.delete(["h7"])
    assert [restored.similarity_search(q, 10) for q in many] == [original.similarity_search(q, 10) for q in many]


def built_hnsw_store():
    vector_store = retrieval.HnswVectorStore(ef_search=16, ef_construction=32)
    vector_store.add(documents(300), unit_vectors(300))
    vector_store.similarity_search(QUERIES[0], 3)  # builds the graph
    return vector_store


@pytest.mark.parametrize("build", [built_hnsw_store, filled_hnsw_store], ids=["built", "inserted into"])
def test_an_hnsw_copy_inserts_later_points_as_its_original(build):
    original = build()
    restored = round_trip(original)
    for batch in range(3):
        for vector_store in (original, restored):
            vector_store.add(documents(20, seed=20 + batch), unit_vectors(20, seed=30 + batch))
    # The same bytes only if every later point got the same level and links
    # in both; each copied afresh first, as a graph's room (grown by
    # doubling) is no part of what it walks.
    assert pickle.dumps(round_trip(restored)) == pickle.dumps(round_trip(original))


def test_an_empty_index_pickles_empty():
    for empty in (retrieval.MemoryVectorStore(), retrieval.HnswVectorStore(), retrieval.Bm25Index(),
                  retrieval.MemoryDocStore(), store.InMemoryStore()):
        assert len(round_trip(empty)) == 0


# -- other processes -------------------------------------------------------------

def split_in_worker(splitter):
    return splitter.split_text(TEXT)


def search_in_worker(index):
    return bm25_answers(index)


def test_objects_cross_to_a_process_pool():
    splitter = splitters.RecursiveCharacterSplitter(40, 8)
    index = filled_bm25()
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        split = pool.submit(split_in_worker, splitter)
        searched = pool.submit(search_in_worker, index)
        assert split.result(timeout=120) == splitter.split_text(TEXT)
        assert searched.result(timeout=120) == bm25_answers(index)


# -- objects that hold something live refuse ------------------------------------

def refusal(name, holds):
    return f"cannot pickle '{name}': it holds a live {holds}; pickle its settings instead"


USER_HI = [{"role": "user", "content": "hi"}]


def faked_chat(fake):
    fake.reset()
    fake.script(completion("streamed"))
    return providers.OpenAIChat(KEY, "gpt-test", base_url=fake.url + "/v1")


def chat_stream(fake):
    fake.reset()
    fake.script(completion("streamed"))
    return providers.OpenAIChat(KEY, "gpt-test", base_url=fake.url + "/v1").stream(
        [{"role": "user", "content": "hi"}])


SDK_SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "mcp" / "sdk_server.py")

REFUSED = {
    "SqliteChatHistory": (lambda fake: memory.SqliteChatHistory.in_memory("s"), "connection"),
    "McpServer": (lambda fake: McpServer([tools.CalculatorTool()]), "connection"),
    "ChatStream": (chat_stream, "stream"),
    "GraphStream": (lambda fake: state_graph().compile().stream({"seen": []}), "stream"),
    "AgentEventStream": (lambda fake: agents.ReactAgent(faked_chat(fake), []).stream("hi"), "stream"),
    "TextReactEventStream": (lambda fake: agents.TextReActAgent(faked_chat(fake), []).stream("hi"), "stream"),
    "MultiplexStream": (lambda fake: agents.multiplex_chat_streams([("one", faked_chat(fake))], USER_HI), "stream"),
    "BroadcastHandle": (lambda fake: agents.broadcast_chat_stream(faked_chat(fake), USER_HI), "stream"),
    "BroadcastSubscriber": (lambda fake: agents.broadcast_chat_stream(faked_chat(fake), USER_HI).subscribe(),
                            "stream"),
    # Links between threads of this process: a copy would link nothing.
    "Progress": (lambda fake: observability.Progress({"done": 1}), "connection"),
    "ProgressObserver": (lambda fake: observability.Progress(0).observer(), "connection"),
    "ResumeRegistry": (lambda fake: observability.ResumeRegistry(), "connection"),
    "ResumeFuture": (lambda fake: observability.ResumeRegistry().register("t"), "connection"),
    "ShutdownSignal": (lambda fake: observability.ShutdownSignal(), "connection"),
}


@pytest.mark.parametrize("build, holds", REFUSED.values(), ids=REFUSED.keys())
def test_a_live_object_refuses_to_pickle(openai_fake, build, holds):
    live = build(openai_fake)
    for attempt in (lambda: pickle.dumps(live), lambda: copy.copy(live), lambda: copy.deepcopy(live)):
        with pytest.raises(TypeError) as caught:
            attempt()
        assert str(caught.value) == refusal(type(live).__name__, holds)


def test_an_mcp_client_and_its_tools_refuse():
    client = McpClient.connect_stdio(sys.executable, [SDK_SERVER])
    try:
        [first, *_] = client.tools()
        # The client holds the server's process; a tool, its link to the client.
        for live, name, holds in ((client, "McpClient", "process"), (first, "McpTool", "connection")):
            with pytest.raises(TypeError) as caught:
                pickle.dumps(live)
            assert str(caught.value) == refusal(name, holds)
    finally:
        del client


def test_an_object_holding_a_live_one_refuses_through_it():
    agent_like = providers.FallbackChat([chat(), chat()])
    assert round_trip(agent_like) is not None
    history = memory.SqliteChatHistory.in_memory("s")
    with pytest.raises(TypeError, match="it holds a live connection"):
        pickle.dumps({"history": history})


@pytest.fixture(scope="module")
def postgres_dsn():
    from store_servers import postgres_server

    with postgres_server() as dsn:
        yield dsn


@pytest.mark.parametrize("connect, name", [
    (lambda dsn: retrieval.PgVectorStore.connect(dsn, "pickled_docs", 3), "PgVectorStore"),
    (lambda dsn: memory.PostgresChatHistory.connect(dsn, "session"), "PostgresChatHistory"),
], ids=["PgVectorStore", "PostgresChatHistory"])
def test_a_postgres_holder_refuses(postgres_dsn, connect, name):
    live = connect(postgres_dsn)
    with pytest.raises(TypeError) as caught:
        pickle.dumps(live)
    assert str(caught.value) == refusal(name, "connection")


# -- checkpoint stores pickle as made: a copy opens the same store ------------------

def test_a_graph_with_a_durable_store_resumes_its_threads_after_a_pickle(tmp_path):
    compiled = state_graph().compile(graph.SqliteCheckpointer(str(tmp_path / "graphs.db"), namespace="support"))
    compiled.invoke({"seen": []}, thread_id="t1")
    restored = round_trip(compiled)
    assert restored.state_history("t1") == compiled.state_history("t1") != []
    assert (restored.invoke({"seen": ["again"]}, thread_id="t2")
            == compiled.invoke({"seen": ["again"]}, thread_id="t3"))
    assert [entry["step"] for entry in compiled.state_history("t2")] == [
        entry["step"] for entry in restored.state_history("t3")]


def test_an_in_memory_store_pickles_empty():
    # Its docstring promises nothing of its checkpoints: it pickles as made.
    store = graph.InMemoryCheckpointer()
    compiled = state_graph().compile(store)
    compiled.invoke({"seen": []}, thread_id="t1")
    restored = round_trip(compiled)
    assert restored.state_history("t1") == []
    assert restored.invoke({"seen": []}, thread_id="t1") == compiled.invoke({"seen": []}, thread_id="t9")


class Reduced:
    """Pickles as `reduced`, a __reduce__ value: a pickle written by hand."""

    def __init__(self, reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def with_nul_path(path: str):
    callable_, (_, namespace) = graph.SqliteCheckpointer(path).__reduce__()
    return pickle.loads(pickle.dumps(Reduced((callable_, (path + "\0x", namespace)))))


@pytest.mark.parametrize("open_store", [lambda path: graph.SqliteCheckpointer(path + "\0x"), with_nul_path],
                         ids=["made", "through a pickle"])
def test_a_nul_in_a_checkpoint_path_is_a_value_error(open_store, tmp_path):
    path = str(tmp_path / "graphs.db")
    with pytest.raises(ValueError) as raised:
        open_store(path)
    assert str(raised.value) == f"checkpoint error: sqlite open: nul byte found in provided data at position: {len(path)}"


def test_a_postgres_checkpointer_pickles_with_its_dsn(postgres_dsn):
    store = graph.PostgresCheckpointer.connect(postgres_dsn, namespace="pickled")
    assert postgres_dsn.encode() in pickle.dumps(store)
    assert "credentials" in type(store).__reduce__.__doc__
    compiled = state_graph().compile(store)
    compiled.invoke({"seen": []}, thread_id="pickled-thread")
    restored = round_trip(compiled)
    assert restored.state_history("pickled-thread") == compiled.state_history("pickled-thread") != []
    copy_of_store = round_trip(store)
    assert (type(copy_of_store), copy_of_store.namespace) == (graph.PostgresCheckpointer, "pickled")
    assert copy_of_store.latest("pickled-thread") == store.latest("pickled-thread")


# -- content that does not read is refused, whatever was changed ---------------------

def tampered(*arguments):
    """The lines tampered_loads.py prints, run in a process of its own: a
    load that crashed it fails here instead of ending the test run."""
    # Absolute: the child runs in this folder, and the module's folder may
    # be on the path relative to the folder the tests started in.
    search_path = os.pathsep.join(os.path.abspath(path) for path in sys.path if path)
    done = subprocess.run([sys.executable, str(HERE / "tampered_loads.py"), *arguments], capture_output=True,
                          text=True, timeout=600, cwd=HERE, env={**os.environ, "PYTHONPATH": search_path})
    assert done.returncode == 0, done.stderr[-3000:]
    *outcomes, peak = [json.loads(line) for line in done.stdout.splitlines()]
    # Never gigabytes: the process's peak, the interpreter and module included.
    assert peak["peak_kb"] < 400 * 1024, peak
    return outcomes


REFUSED_CONTENT = {
    "hnsw link below its level": "saved graph does not read: a link names a point below the link's level",
    "hnsw multiplier 1e7": "saved graph does not read: its level multiplier is not this store's",
    "hnsw multiplier 1e308": "saved graph does not read: its level multiplier is not this store's",
    "hnsw multiplier NaN": "saved graph does not read: its level multiplier is not this store's",
    "hnsw point wider than the graph": "saved graph does not read: a point is wider than the graph",
    "hnsw live slot without id": "saved store does not fit: a live document has no id",
    "hnsw indexed beyond the graph": "saved store does not fit: its documents and its graph disagree",
    "memory store width 3 of 4": "packed bytes follow the last vector",
    "memory store extra packed bytes": "packed bytes follow the last vector",
    "memory store record without content": "key 'content' not found",
    "vfs path out of the root": "vfs: `..` not allowed",
    "vfs backslash path": "vfs: a\\b is not a path the tool stores",
    "vfs over its cap": "vfs: total size cap exceeded (1000 bytes max)",
}


@pytest.mark.parametrize("case", REFUSED_CONTENT)
def test_content_that_a_store_could_not_have_saved_is_refused(case):
    [outcome] = tampered("case", case)
    assert outcome == {"load": "ValueError", "text": "the pickle's content does not read: " + REFUSED_CONTENT[case]}


@pytest.mark.parametrize("name", ["MemoryVectorStore", "HnswVectorStore", "Bm25Index", "MemoryDocStore",
                                  "InMemoryStore", "BufferMemory", "VectorStoreMemory", "PlanningTool",
                                  "VirtualFilesystemTool"])
def test_changed_content_loads_and_answers_or_raises_value_error(name):
    outcomes = tampered("flips", name, "7", "300")
    assert len(outcomes) == 300
    # Loaded and used without a failure, or refused at the load as bad input.
    assert [outcome for outcome in outcomes if outcome.get("load") not in ("ok", "ValueError")] == []
    assert any(outcome["load"] == "ValueError" for outcome in outcomes)


# -- the collector sees what an object keeps to pickle ----------------------------

class Holder:
    def call(self, arguments):
        return {}


def test_a_cycle_through_kept_arguments_is_collected():
    import gc
    import weakref

    holder = Holder()
    holder.kept = tools.CachedTool(tools.FunctionTool("f", "d", {}, holder.call))
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


# -- the mechanism, through the binding layer's tour class -------------------------

def test_every_way_of_making_an_object_is_repeated():
    import tarnwick_testing as t

    made = {
        "constructor, keywords": t.Example(step=3, start=2),
        "static method": t.Example.from_total(4),
        "static method without arguments": t.Example.zero(),
        "method": t.Example(1).merged(t.Example(5)),
        "operator": t.Example(1) + t.Example(2),
        "building steps": t.Example(1, 2).advance(3),
    }
    stepped = t.Example(0, 5)
    stepped.advance(2)
    stepped.reset()
    stepped.advance(1)
    stepped.absorb(t.Example(7))
    made["steps in order"] = stepped
    for name, original in made.items():
        restored = round_trip(original)
        assert (restored.total, restored.step) == (original.total, original.step), name
        assert settings(restored) == settings(original), name


def test_a_failed_step_is_not_repeated():
    import tarnwick_testing as t

    example = t.Example(1)
    with pytest.raises(TypeError):
        example.advance("twice")
    assert round_trip(example).total == 1


def test_an_object_made_natively_does_not_pickle():
    import tarnwick_testing as t

    token = t.Example().token("label")
    with pytest.raises(TypeError, match=r"cannot pickle '(tarnwick_testing\.)?Token' object"):
        pickle.dumps(token)
    with pytest.raises(TypeError) as caught:
        pickle.dumps(t.Example(1).lazy())
    assert str(caught.value) == refusal("Lazy", "stream")


def test_arguments_are_kept_as_they_were_given():
    pool = [{"q": "one", "a": "1"}]
    selector = prompts.LengthBasedExampleSelector(pool, 50)
    before = settings(selector)
    pool.append({"q": "two", "a": "2"})
    pool[0]["q"] = "changed"
    assert settings(selector) == before
    assert round_trip(selector).select() == selector.select()


def test_the_parsers_and_tokenizers_are_functions_found_again_by_name():
    from tarnwick import parsers, tokenizers

    for function in (parsers.parse_comma_list, parsers.parse_partial_json, parsers.fix_with_llm,
                     tokenizers.count_tokens, tokenizers.trim_messages):
        assert round_trip(function) is function


@pytest.mark.parametrize("spoil", [
    lambda graph: graph[:len(graph) // 2],
    lambda graph: graph[:-1],
    lambda graph: graph + b"\0",
    lambda graph: b"garbage",
], ids=["half", "one byte short", "one byte over", "garbage"])
def test_a_spoiled_hnsw_graph_is_refused(spoil):
    callable_, args, (steps, (record, packed, graph)) = filled_hnsw_store().__reduce__()
    fresh = callable_(*args)
    refused = "^the pickle's content does not read: saved (graph does not read|store does not fit)"
    with pytest.raises(ValueError, match=refused):
        fresh.__setstate__((steps, (record, packed, spoil(graph))))
    assert len(fresh) == 0


def picklable_classes():
    """Every class of the module with a `__setstate__` of its own."""
    import inspect
    import tarnwick

    found = []
    for name in tarnwick.__all__:
        submodule = getattr(tarnwick, name)
        for member in getattr(submodule, "__all__", []):
            value = getattr(submodule, member)
            if inspect.isclass(value) and "__setstate__" in vars(value):
                found.append(value)
    return found


def test_setstate_takes_its_state_by_position_as_its_signature_says():
    import inspect

    classes = picklable_classes()
    assert len(classes) > 100
    for cls in classes:
        assert cls.__setstate__.__text_signature__ == "($self, state, /)", cls
        assert str(inspect.signature(cls.__setstate__)) == "(self, state, /)", cls
    # Matched as every other method's arguments are.
    held = store.InMemoryStore()
    lead = "InMemoryStore.__setstate__() "
    with pytest.raises(TypeError, match=rf"^{re.escape(lead)}missing 1 required positional argument: 'state'$"):
        held.__setstate__()
    with pytest.raises(TypeError, match=rf"^{re.escape(lead)}takes 1 positional arguments but 2 were given$"):
        held.__setstate__(((), None), 2)
    with pytest.raises(TypeError, match=rf"^{re.escape(lead)}got some positional-only arguments passed as keyword "
                                        r"arguments: 'state'$"):
        held.__setstate__(state=((), None))
    with pytest.raises(TypeError, match=rf"^{re.escape(lead)}got an unexpected keyword argument 'other'$"):
        held.__setstate__(((), None), other=1)
    with pytest.raises(TypeError, match=r"^the state of a pickle is \(steps, content\)$"):
        held.__setstate__(5)
    assert held.__setstate__(((), None)) is None
