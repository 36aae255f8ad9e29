"""What the main calls return and raise, for the stubs and the reference
built from them: a paragraph the stub writer adds after a method's own
documentation. The docstrings the module carries stay as they are; these
notes live in the stubs only (an editor's hover, the API reference).

A key is "module.Class.method" (the root module is "tarnwick"), with
fnmatch patterns and "{A,B}" for either of two names; every key must match at least one method (the tests say
so), and a method takes the notes of every key it matches, in this order."""
from __future__ import annotations

import fnmatch
import textwrap

# The chat classes that send requests themselves (the decorators pass their
# inner model's failures on).
_PROVIDERS = "providers.{OpenAIChat,OpenAIResponses,AnthropicChat,GeminiChat,BedrockChat,BedrockConverseChat,CohereChat}"

_PROVIDER_FAILURE = (
    "`RuntimeError` when the request fails, its text beginning \"provider error: \": then \"send: \" "
    "and the transport's failure when the service cannot be reached or does not answer within "
    "`timeout_s`, the HTTP status and the service's reply (credentials redacted) for an error "
    "status, or what could not be read in the reply; \"rate limited (retry after …)\" for HTTP "
    "429. `TypeError` or `ValueError` for messages it cannot convert.")

_GRAPH_FAILURE = (
    "`RuntimeError` with the run's error text when a node raises or the run fails (the "
    "recursion limit, a checkpointer's failure), and \"interrupted at node `{name}`\" when "
    "the run stops at an interrupt: its checkpoint is stored first, so `resume` with the "
    "same `thread_id` continues the run.")

_STORE_ADD = ("Returns the documents' ids, in order. Raises `RuntimeError` when the store fails, "
              "`ValueError` or `TypeError` for malformed documents or vectors.")

NOTES: dict[str, str] = {
    f"{_PROVIDERS}.invoke": f"Returns the reply dict (`ChatReply`). Raises {_PROVIDER_FAILURE}",
    f"{_PROVIDERS}.ainvoke": f"Returns an awaitable of the reply dict. Awaiting it raises {_PROVIDER_FAILURE}",
    f"{_PROVIDERS}.stream": (
        "Returns a `ChatStream` at once; the request runs in the background. Iterating it "
        "raises the failures `invoke` raises (`RuntimeError` \"provider error: …\" or "
        "\"rate limited …\") at the item where they happen, and `StopIteration` at the end."),
    f"{_PROVIDERS}.astream": (
        "Returns the same `ChatStream` as `stream`; `async for` over it raises the same "
        "failures, and `StopAsyncIteration` at the end."),
    "graph.CompiledGraph.invoke": f"Returns the final state dict. Raises {_GRAPH_FAILURE}",
    "graph.CompiledGraph.ainvoke": f"Returns an awaitable of the final state dict. Awaiting it raises {_GRAPH_FAILURE}",
    "graph.CompiledGraph.resume": (
        "Returns the final state dict. Raises `RuntimeError` \"interrupted at node `{name}`\" "
        "at the next interrupt (resume again to go on), \"checkpoint error: no checkpoint for "
        "{thread_id}\" when the thread has no checkpoint, and the run's error text when a "
        "node raises."),
    "graph.CompiledGraph.aresume": "Returns an awaitable of the final state dict; awaiting it raises what `resume` raises.",
    "graph.CompiledGraph.stream": (
        "Returns a `GraphStream` at once; the run goes on in the background, whether or not "
        "the stream is read. A run that stops at an interrupt yields an \"interrupt\" event "
        "naming the node (its checkpoint already stored: `resume` continues it) and ends "
        "without \"graph_end\"; a node that fails yields a \"node_error\" event with the "
        "error's text and the stream ends without \"graph_end\". Iterating raises only "
        "`StopIteration` at the end."),
    "graph.CompiledGraph.astream": "Returns the same `GraphStream` as `stream`, with the same events.",
    "retrieval.MemoryVectorStore.add": _STORE_ADD,
    "retrieval.*VectorStore.similarity_search": "Returns a list of at most `k` document dicts (`ScoredDocument`).",
    "loaders.SitemapLoader.load": "Returns a list of document dicts, one per page loaded.",
    "retrieval.Bm25Index.add": "Returns None. Raises `ValueError` or `TypeError` for malformed documents.",
    "retrieval.Bm25Index.search": (
        "Returns at most `k` document dicts, best first, each with its BM25 `score`."),
    "store.InMemoryStore.search": "Returns the items as dicts (`StoreItem`), most recently updated first.",
    "store.SemanticStore.search": (
        "Raises `RuntimeError` when the embedding provider fails to embed the query."),
}


def patterns(key: str) -> list[str]:
    """A key's fnmatch patterns: "{A,B}" stands for either."""
    head, brace, rest = key.partition("{")
    if not brace:
        return [key]
    choices, _, tail = rest.partition("}")
    return [pattern for choice in choices.split(",") for pattern in patterns(head + choice + tail)]


def notes_for(where: str) -> list[str]:
    """The notes of the method at `where` ("module.Class.method")."""
    return [textwrap.fill(note, 88, break_long_words=False, break_on_hyphens=False)
            for key, note in NOTES.items() if any(fnmatch.fnmatchcase(where, pattern) for pattern in patterns(key))]
