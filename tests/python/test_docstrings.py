"""Every public class, function and method of the module says, after its text
signature, what it does, returns and raises; the ones whose docstring is fixed
as the signature alone stay that way.

The walk covers every submodule, every class a submodule registers (and
`ResumeFuture`, which only `ResumeRegistry.register` makes), their public
methods and static methods, and the pickling rows `__reduce__` and
`__setstate__`. Property getters carry no docstring and are left out, as are
the modules' own docstrings: both are documented in the stubs."""
import sys
import types

import pytest

import tarnwick
from tarnwick.observability import ResumeRegistry

CLASS_DOC_FIXED_EMPTY = "its doc text is fixed empty"
METHOD_DOC_FIXED_SIGNATURE_ONLY = "its docstring is fixed as its signature alone"

# Names relative to the root module. Each maps to why it keeps no prose.
EXEMPT = {
    **dict.fromkeys([
        "cache.MemoryCache", "cache.SqliteCache", "graph.CompiledGraph", "loaders.JiraIssuesLoader",
        "loaders.JsonLinesLoader", "loaders.LinearIssuesLoader", "loaders.MarkdownLoader", "loaders.S3Loader",
        "loaders.TextLoader", "loaders.WebLoader", "middleware.LoggingMiddleware",
        "middleware.MessageWindowMiddleware", "middleware.MiddlewareChain", "middleware.SystemPromptMiddleware",
        "observability.ProgressObserver", "providers.AnthropicChat", "providers.BedrockChat",
        "providers.CohereChat", "providers.GeminiChat", "providers.OpenAIChat", "retrieval.HydeRetriever",
        "splitters.MarkdownHeaderSplitter", "splitters.RecursiveCharacterSplitter", "store.InMemoryStore",
    ], CLASS_DOC_FIXED_EMPTY),
    **dict.fromkeys([
        "agents.BroadcastHandle.receiver_count", "agents.BroadcastHandle.subscribe", "agents.ReactAgent.invoke",
        "agents.TextReActAgent.invoke",
        "cache.CachedEmbeddings.embed_documents", "cache.CachedEmbeddings.embed_query", "cache.MemoryCache.clear",
        "cache.MemoryEmbeddingCache.clear", "cache.SemanticCache.clear", "cache.SqliteCache.clear",
        "cache.SqliteCache.in_memory", "cache.SqliteEmbeddingCache.clear",
        *(f"embeddings.{cls}.{method}"
          for cls in ("BedrockEmbeddings", "CohereEmbeddings", "FallbackEmbeddings", "GeminiEmbeddings",
                      "JinaEmbeddings", "OpenAIEmbeddings", "RaceEmbeddings", "RateLimitedEmbeddings",
                      "RetryingEmbeddings", "TimeoutEmbeddings", "VoyageEmbeddings")
          for method in ("embed_documents", "embed_query")),
        "evaluators.LlmJudge.judge", "evaluators.PiiScrubber.scrub",
        "graph.StateGraph.add_edge", "graph.StateGraph.interrupt_after", "graph.StateGraph.interrupt_before",
        "graph.StateGraph.set_entry",
        *(f"loaders.{cls}.load"
          for cls in ("ConfluenceLoader", "CsvLoader", "DirectoryLoader", "DocxLoader", "GitLabFilesLoader",
                      "GitLabIssuesLoader", "GithubFilesLoader", "GithubIssuesLoader", "GmailLoader",
                      "GoogleDriveLoader", "HtmlLoader", "JiraIssuesLoader", "JsonLinesLoader", "JsonLoader",
                      "JupyterNotebookLoader", "LinearIssuesLoader", "MarkdownLoader", "NotionLoader", "PdfLoader",
                      "S3Loader", "SitemapLoader", "SlackLoader", "TextLoader", "WebLoader")),
        "loaders.HtmlToMarkdownTransformer.transform",
        *(f"memory.{cls}.{method}"
          for cls in ("PostgresChatHistory", "SqliteChatHistory")
          for method in ("append", "append_all", "delete_session", "list_sessions", "message_count", "messages")),
        *(f"memory.SummaryBufferMemory.{method}"
          for method in ("append", "clear", "from_bytes", "messages", "needs_compact", "recent_len", "restore",
                         "set_system", "to_bytes")),
        *(f"memory.TokenBufferMemory.{method}" for method in ("append", "clear", "messages", "set_system", "to_bytes")),
        "middleware.MiddlewareChain.append", "middleware.MiddlewareChain.names", "middleware.MiddlewareChat.names",
        *(f"prompts.ChatPromptTemplate.{method}"
          for method in ("assistant", "optional_placeholder", "placeholder", "system", "user")),
        *(f"providers.BedrockChat.{method}"
          for method in ("instrument", "invoke", "stream", "with_cache", "with_rate_limit", "with_retry",
                         "with_semantic_cache")),
        *(f"providers.CohereChat.{method}"
          for method in ("instrument", "invoke", "stream", "with_cache", "with_retry", "with_semantic_cache")),
        *(f"providers.GeminiChat.{method}"
          for method in ("instrument", "stream", "with_cache", "with_rate_limit", "with_retry")),
        *(f"providers.{cls}.invoke"
          for cls in ("CostCappedChat", "FallbackChat", "OpenAIResponses", "RaceChat", "TimeoutChat",
                      "TokenBudgetChat")),
        *(f"retrieval.{cls}.{method}"
          for cls in ("ChromaVectorStore", "HnswVectorStore", "PgVectorStore", "QdrantVectorStore",
                      "WeaviateVectorStore")
          for method in ("add", "delete", "similarity_search")),
        "retrieval.MemoryVectorStore.delete", "retrieval.MemoryVectorStore.similarity_search",
        *(f"retrieval.{cls}.rerank" for cls in ("CohereReranker", "EnsembleReranker", "JinaReranker", "VoyageReranker")),
        *(f"retrieval.{cls}.retrieve"
          for cls in ("EnsembleRetriever", "HybridRetriever", "HydeRetriever", "MultiQueryRetriever",
                      "MultiVectorRetriever", "SelfQueryRetriever", "TimeWeightedRetriever", "VectorRetriever")),
        "tools.PlanningTool.clear", "tools.VirtualFilesystemTool.total_bytes",
    ], METHOD_DOC_FIXED_SIGNATURE_ONLY),
}

PICKLING_ROWS = ("__reduce__", "__setstate__")


def submodules():
    return {name: module for name, module in vars(tarnwick).items() if isinstance(module, types.ModuleType)}


def classes_of(short, module):
    full = f"tarnwick.{short}"
    found = [value for value in vars(module).values() if isinstance(value, type) and value.__module__ == full]
    if short == "observability":
        # Registered nowhere: only ResumeRegistry.register makes one.
        found.append(type(ResumeRegistry().register("docstrings")))
    return found


def documented(short, module):
    """(name, object, is_class) of every public callable of a submodule."""
    for name, value in sorted(vars(module).items()):
        if not name.startswith("_") and isinstance(value, types.BuiltinFunctionType):
            yield f"{short}.{name}", value, False
    for cls in classes_of(short, module):
        yield f"{short}.{cls.__name__}", cls, True
        for name, member in sorted(vars(cls).items()):
            if name.startswith("_") and name not in PICKLING_ROWS:
                continue
            if isinstance(member, (types.GetSetDescriptorType, types.MemberDescriptorType)):
                continue  # properties carry no docstring
            yield f"{short}.{cls.__name__}.{name}", getattr(cls, name), False


def has_prose(value):
    return bool((value.__doc__ or "").strip())


@pytest.mark.parametrize("short", sorted(submodules()))
def test_every_public_callable_says_what_it_does(short):
    bare = [name for name, value, _ in documented(short, submodules()[short])
            if not has_prose(value) and name not in EXEMPT]
    assert bare == [], f"docstrings that are their signature alone: {bare}"


@pytest.mark.parametrize("short", sorted(submodules()))
def test_every_function_and_method_docstring_opens_with_its_text_signature(short):
    unsigned = [name for name, value, is_class in documented(short, submodules()[short])
                if not is_class and getattr(value, "__text_signature__", None) is None]
    assert unsigned == []


def test_the_root_function_says_what_it_does():
    assert tarnwick.sum_as_string.__text_signature__ == "(a, b)"
    assert has_prose(tarnwick.sum_as_string)


@pytest.mark.parametrize("name", sorted(EXEMPT))
def test_a_docstring_fixed_as_the_signature_alone_stays_so(name):
    short, *path = name.split(".")
    value = submodules()[short]
    for part in path:
        value = getattr(value, part)
    assert not has_prose(value), f"{name} has prose, yet {EXEMPT[name]}"
    if EXEMPT[name] == METHOD_DOC_FIXED_SIGNATURE_ONLY:
        assert value.__text_signature__ is not None


def test_every_submodule_is_walked():
    assert set(submodules()) == {name.removeprefix("tarnwick.") for name in sys.modules
                                 if name.startswith("tarnwick.")}
