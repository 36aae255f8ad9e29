import importlib
import importlib.util
import os
import subprocess
import sys
import textwrap
import types

import pytest

import tarnwick
import tarnwick_testing as probes

# Every public name of every submodule, in the order of its __all__.
REGISTRY = {
    "providers": [
        "OpenAIChat", "OpenAIResponses", "AnthropicChat", "GeminiChat", "BedrockChat", "BedrockConverseChat",
        "CohereChat", "ChatStream", "StructuredChatModel", "FallbackChat", "RaceChat", "TimeoutChat",
        "TokenBudgetChat", "PiiScrubbingChat", "PromptCachingChat", "CostCappedChat", "SelfConsistencyChat",
        "with_structured_output", "ollama_chat", "groq_chat", "together_chat", "mistral_chat", "deepseek_chat",
        "xai_chat", "fireworks_chat"],
    "retrieval": [
        "Bm25Index", "MemoryVectorStore", "HnswVectorStore", "QdrantVectorStore", "WeaviateVectorStore",
        "PgVectorStore", "ChromaVectorStore", "VectorRetriever", "CohereReranker", "VoyageReranker", "JinaReranker",
        "EnsembleReranker", "RerankingRetriever", "HybridRetriever", "EnsembleRetriever", "RaceRetriever",
        "ParentDocumentRetriever", "MultiVectorRetriever", "MemoryDocStore", "MultiQueryRetriever", "HydeRetriever",
        "MaxMarginalRelevanceRetriever", "LlmExtractCompressor", "EmbeddingsFilterCompressor", "PipelineCompressor",
        "ContextualCompressionRetriever", "SelfQueryRetriever", "TimeWeightedRetriever", "evaluate_retrieval",
        "evaluate_generation", "retrieve_concurrent", "rerank_concurrent", "mmr_select",
        "embedding_redundant_filter", "long_context_reorder"],
    "splitters": [
        "RecursiveCharacterSplitter", "MarkdownHeaderSplitter", "SemanticChunker", "JsonSplitter",
        "HtmlHeaderSplitter", "CodeSplitter", "TokenTextSplitter"],
    "loaders": [
        "TextLoader", "JsonLinesLoader", "MarkdownLoader", "DirectoryLoader", "WebLoader", "CsvLoader", "HtmlLoader",
        "JsonLoader", "PdfLoader", "DocxLoader", "NotionLoader", "SlackLoader", "ConfluenceLoader",
        "GithubIssuesLoader", "GithubFilesLoader", "GmailLoader", "GoogleDriveLoader", "LinearIssuesLoader",
        "JiraIssuesLoader", "S3Loader", "JupyterNotebookLoader", "GitLabIssuesLoader", "GitLabFilesLoader",
        "SitemapLoader", "HtmlToMarkdownTransformer", "html_to_markdown", "load_concurrent"],
    "graph": ["START", "END", "StateGraph", "CompiledGraph", "GraphStream", "Send", "InMemoryCheckpointer",
              "SqliteCheckpointer", "PostgresCheckpointer"],
    "tools": [
        "FunctionTool", "BraveSearchTool", "TavilySearchTool", "TavilyExtractTool", "CalculatorTool",
        "HttpRequestTool", "ReadFileTool", "WriteFileTool", "ListDirectoryTool", "ShellTool", "DuckDuckGoSearchTool",
        "SqliteQueryTool", "WhisperTranscribeTool", "DalleImageTool", "TtsAudioTool", "CachedTool", "PythonReplTool",
        "WebhookTool", "GmailSendTool", "WebFetchTool", "TimeoutTool", "RetryTool", "PlanningTool",
        "VirtualFilesystemTool", "SubagentTool", "tool"],
    "agents": [
        "ReactAgent", "SupervisorAgent", "PlanAndExecuteAgent", "AgentEventStream", "TextReActAgent",
        "TextReactEventStream", "batch_chat", "MultiplexStream", "multiplex_chat_streams",
        "tool_dispatch_concurrent", "BroadcastHandle", "BroadcastSubscriber", "broadcast_chat_stream",
        "abatch_chat", "atool_dispatch_concurrent"],
    "embeddings": [
        "FunctionEmbeddings", "OpenAIEmbeddings", "CohereEmbeddings", "VoyageEmbeddings", "GeminiEmbeddings",
        "BedrockEmbeddings", "JinaEmbeddings", "FallbackEmbeddings", "RaceEmbeddings", "TimeoutEmbeddings",
        "RetryingEmbeddings", "RateLimitedEmbeddings", "tei_embeddings", "together_embeddings",
        "embed_documents_concurrent"],
    "observability": ["CostTracker", "default_prices", "Progress", "ProgressObserver", "ResumeRegistry",
                      "ShutdownSignal"],
    "cache": ["MemoryCache", "SqliteCache", "RedisCache", "SemanticCache", "MemoryEmbeddingCache",
              "SqliteEmbeddingCache", "CachedEmbeddings"],
    "tokenizers": ["count_tokens", "count_message_tokens", "trim_messages"],
    "memory": ["BufferMemory", "TokenBufferMemory", "SummaryBufferMemory", "VectorStoreMemory", "SqliteChatHistory",
               "PostgresChatHistory", "summarize_conversation"],
    "mcp": ["McpClient", "McpTool", "McpServer"],
    "prompts": ["ChatPromptTemplate", "PromptValue", "FewShotChatPromptTemplate", "SemanticSimilarityExampleSelector",
                "LengthBasedExampleSelector", "Skill", "SystemPromptBuilder", "load_agents_md", "load_skills_dir"],
    "parsers": [
        "parse_xml_tags", "parse_nested_xml", "parse_comma_list", "parse_numbered_list", "parse_markdown_list",
        "parse_boolean", "parse_react_step", "comma_list_format_instructions", "numbered_list_format_instructions",
        "markdown_list_format_instructions", "boolean_format_instructions", "xml_format_instructions",
        "react_format_instructions", "fix_with_llm", "parse_json_with_retry", "parse_partial_json",
        "repair_partial_json", "parse_markdown_tables"],
    "evaluators": [
        "exact_match", "exact_match_strict", "levenshtein", "levenshtein_ratio", "jaccard_similarity", "regex_match",
        "json_validity", "embedding_cosine", "contains_all", "contains_any", "LlmJudge", "PairwiseEvaluator",
        "PiiScrubber", "luhn_valid", "run_eval", "arun_eval", "evaluate_trajectory", "synthesize_eval_cases"],
    "tracing": ["init_otlp", "init_stdout", "init_langsmith", "init_otlp_http", "shutdown"],
    "store": ["InMemoryStore", "SemanticStore"],
    "middleware": ["MiddlewareChain", "MiddlewareChat", "LoggingMiddleware", "MessageWindowMiddleware",
                   "SystemPromptMiddleware"],
    "deep_agent": ["create_deep_agent"],
}
# Built so far: these must be there.
BUILT = {"providers": ["ChatStream"], "graph": REGISTRY["graph"],
         "tools": ["FunctionTool", "HttpRequestTool", "ReadFileTool", "WriteFileTool", "ListDirectoryTool", "ShellTool",
                   "PythonReplTool", "WebhookTool", "WebFetchTool", "tool"],
         "agents": ["ReactAgent"], "splitters": REGISTRY["splitters"]}


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that sees the built modules."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": ":".join(sys.path)})


def test_version():
    assert tarnwick.__version__ == "0.1.2"


def test_root_names_in_registration_order():
    assert tarnwick.__all__ == ["__version__", "sum_as_string", *REGISTRY]
    assert tarnwick.__doc__ == ""
    assert tarnwick.sum_as_string.__module__ == "tarnwick"
    assert tarnwick.sum_as_string.__text_signature__ == "(a, b)"


@pytest.mark.parametrize("name", list(REGISTRY))
def test_submodule(name):
    module = getattr(tarnwick, name)
    assert isinstance(module, types.ModuleType)
    assert (module.__name__, module.__doc__, module.__spec__) == (name, None, None)
    assert sys.modules[f"tarnwick.{name}"] is module
    assert importlib.import_module(f"tarnwick.{name}") is module
    # __all__ follows the registry's order, lists only what exists, and every
    # registered name that exists is in it. The first name attached creates it.
    names = getattr(module, "__all__", [])
    assert names == [entry for entry in REGISTRY[name] if entry in names]
    assert all(hasattr(module, entry) for entry in names)
    assert [entry for entry in REGISTRY[name] if hasattr(module, entry)] == names
    assert set(BUILT.get(name, [])) <= set(names)
    for entry in names:
        value = getattr(module, entry)
        if callable(value):
            # Classes and functions alike name the dotted module.
            assert value.__module__ == f"tarnwick.{name}"


def test_dotted_imports():
    from tarnwick.graph import END, START
    import tarnwick.graph as graph
    from tarnwick.providers import ChatStream
    assert (START, END) == ("__start__", "__end__")
    assert graph is tarnwick.graph
    assert ChatStream is tarnwick.providers.ChatStream
    assert not hasattr(tarnwick.observability, "ResumeFuture")


def test_chat_stream_class():
    chat_stream = tarnwick.providers.ChatStream
    assert chat_stream.__doc__ == ("Python-facing chat stream. Each `__next__` blocks on the receiver with GIL\n"
                                   "released, converts one `ChatStreamEvent` to a dict.")
    with pytest.raises(TypeError, match=r"^No constructor defined for ChatStream$"):
        chat_stream()
    with pytest.raises(TypeError):
        type("Sub", (chat_stream,), {})


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((), {"a": 2, "b": 3}, "5"),
        ((2,), {"b": 3}, "5"),
        ((0, 0), {}, "0"),
        ((2**64 - 1, 0), {}, "18446744073709551615"),
        # The sum is exact even past 2^64 - 1.
        ((2**64 - 1, 2**64 - 1), {}, "36893488147419103230"),
        ((True, 1), {}, "2"),
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert tarnwick.sum_as_string(*args, **kwargs) == expected


def test_sum_as_string_accepts_index_objects():
    class Seven:
        def __index__(self):
            return 7

    assert tarnwick.sum_as_string(Seven(), 1) == "8"


@pytest.mark.parametrize(
    "args, kwargs, exception, message",
    [
        ((-1, 1), {}, OverflowError, None),
        ((1, 2**64), {}, OverflowError, None),
        ((1.5, 1), {}, TypeError, r"^argument 'a': "),
        ((1, "2"), {}, TypeError, r"^argument 'b': "),
        ((), {}, TypeError, r"^sum_as_string\(\) missing 2 required positional arguments: 'a' and 'b'$"),
        ((1,), {}, TypeError, r"^sum_as_string\(\) missing 1 required positional argument: 'b'$"),
        ((1, 2, 3), {}, TypeError, r"^sum_as_string\(\) takes 2 positional arguments but 3 were given$"),
        ((1, 2), {"c": 3}, TypeError, r"^sum_as_string\(\) got an unexpected keyword argument 'c'$"),
        ((1, 2), {"a": 3}, TypeError, r"^sum_as_string\(\) got multiple values for argument 'a'$"),
    ],
)
def test_sum_as_string_refuses_bad_arguments(args, kwargs, exception, message):
    with pytest.raises(exception, match=message):
        tarnwick.sum_as_string(*args, **kwargs)


def test_import_starts_no_thread_and_is_idempotent():
    # A fresh interpreter, so that nothing else has touched the module yet.
    code = textwrap.dedent(
        """
        import sys, threading, importlib, os
        before = set(os.listdir('/proc/self/task'))
        import tarnwick
        after = set(os.listdir('/proc/self/task'))
        assert before == after, (before, after)
        del sys.modules['tarnwick']
        again = importlib.import_module('tarnwick')
        assert again is tarnwick
        print('ok')
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={"PYTHONPATH": ":".join(sys.path)})
    assert result.stdout.strip() == "ok", result.stderr


def test_a_failed_import_leaves_no_root_and_the_next_one_builds_the_tree_again():
    # sys.modules refuses the graph submodule once: the import raises that
    # error, the submodules published before it stay, and the next import
    # builds everything anew.
    result = run_python(
        """
        import importlib, sys
        class RefusingOnce(dict):
            refused = False
            def __setitem__(self, key, value):
                if key == "tarnwick.graph" and not RefusingOnce.refused:
                    RefusingOnce.refused = True
                    raise KeyError("refused")
                super().__setitem__(key, value)
        sys.modules = RefusingOnce(sys.modules)
        try:
            import tarnwick
        except KeyError as error:
            print("import failed:", error)
        print(sorted(name for name in sys.modules if name.startswith("tarnwick")))
        stale = sys.modules["tarnwick.providers"]
        import tarnwick
        assert tarnwick.providers is not stale and sys.modules["tarnwick.providers"] is tarnwick.providers
        assert tarnwick.providers.ChatStream is stale.ChatStream  # type objects are made once
        assert sys.modules["tarnwick.graph"] is tarnwick.graph
        del sys.modules["tarnwick"]
        assert importlib.import_module("tarnwick") is tarnwick
        print("ok")
        """
    )
    assert result.stdout.splitlines() == [
        "import failed: 'refused'",
        "['tarnwick.loaders', 'tarnwick.providers', 'tarnwick.retrieval', 'tarnwick.splitters']",
        "ok",
    ], result.stderr


@pytest.mark.skipif(all(importlib.util.find_spec(name) is None for name in ("_xxsubinterpreters", "_interpreters")),
                    reason="this interpreter offers no sub-interpreters to Python code")
def test_a_second_interpreter_is_refused():
    result = run_python(
        """
        import tarnwick
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            # 3.13 on: the module's new name. A legacy interpreter shares the
            # main one's settings, so the module's own check refuses it (an
            # isolated one is refused by CPython before the module runs).
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
            failure = interpreters.run_string(interpreter, "import tarnwick")
            print(f"<class '{failure.type.__name__}'>: {failure.msg}")
        else:
            interpreter = interpreters.create()
            try:
                interpreters.run_string(interpreter, "import tarnwick")
            except interpreters.RunFailedError as error:
                print(error)
        interpreters.destroy(interpreter)
        print(tarnwick.sum_as_string(2, 3))
        """
    )
    assert result.stdout.splitlines() == [
        "<class 'ImportError'>: tarnwick does not support sub-interpreters: it was already imported by another "
        "interpreter",
        "5",
    ], result.stderr


@pytest.fixture
def probe_root():
    root = types.ModuleType("probe_root")
    yield root
    for name in [name for name in sys.modules if name.startswith("tarnwick.probe_")]:
        del sys.modules[name]


def test_the_builder_attaches_in_table_order(probe_root):
    probes.build_tree(probe_root, [
        ("probe_a", [["text", "B", "b"], ["function"], ["class"], ["text", "A", "a"]]),
        ("probe_empty", []),
    ])
    assert probe_root.__all__ == ["probe_a", "probe_empty"]
    module = probe_root.probe_a
    assert module.__all__ == ["B", "probe_echo", "ScriptedChat", "A"]
    assert (module.A, module.B) == ("a", "b")
    assert module.probe_echo("x") == "x"
    assert module.probe_echo.__module__ == "tarnwick.probe_a"
    assert module.ScriptedChat is probes.ScriptedChat
    assert sys.modules["tarnwick.probe_a"] is module
    assert not hasattr(probe_root.probe_empty, "__all__")
    assert sys.modules["tarnwick.probe_empty"] is probe_root.probe_empty


def test_the_builder_stops_at_the_first_failure(probe_root):
    # Attaching "__all__" itself replaces the list by a str: the next name
    # cannot be appended.
    with pytest.raises(TypeError, match=r"^'str' object cannot be converted to 'PyList'$"):
        probes.build_tree(probe_root, [
            ("probe_first", [["text", "X", "x"]]),
            ("probe_failing", [["text", "Y", "y"], ["text", "__all__", "broken"], ["text", "Z", "z"]]),
            ("probe_never", []),
        ])
    assert probe_root.__all__ == ["probe_first"]
    assert "tarnwick.probe_first" in sys.modules
    assert "tarnwick.probe_failing" not in sys.modules
    assert "tarnwick.probe_never" not in sys.modules


def test_adding_to_a_module_whose_all_is_not_a_list():
    module = types.ModuleType("probe")
    module.__all__ = ("fixed",)
    with pytest.raises(TypeError, match=r"^'tuple' object cannot be converted to 'PyList'$"):
        probes.add_name(module, "name", 1)
    assert not hasattr(module, "name")
    del module.__all__
    probes.add_name(module, "name", 1)
    assert (module.__all__, module.name) == (["name"], 1)
