"""Code a user writes naturally, which the stubs must accept (mypy --strict
over it, in scripts/typecheck-samples): a list of one concrete class passed
where the module takes a list of any object of a role (chat models, tools,
embedders, loaders, retrievers, rerankers, compressors). Never run."""
from typing import Any

from tarnwick.agents import ReactAgent, multiplex_chat_streams, tool_dispatch_concurrent
from tarnwick.deep_agent import create_deep_agent
from tarnwick.embeddings import FallbackEmbeddings, FunctionEmbeddings, OpenAIEmbeddings, RaceEmbeddings
from tarnwick.loaders import MarkdownLoader, TextLoader, load_concurrent
from tarnwick.mcp import McpServer
from tarnwick.providers import AnthropicChat, FallbackChat, OpenAIChat, RaceChat
from tarnwick.retrieval import (Bm25Index, CohereReranker, EmbeddingsFilterCompressor, EnsembleReranker,
                                EnsembleRetriever, HybridRetriever, MemoryVectorStore, PipelineCompressor,
                                RaceRetriever, VectorRetriever)
from tarnwick.tools import CalculatorTool, FunctionTool


def add(a: int, b: int) -> int:
    return a + b


def chats(key: str) -> None:
    models: list[OpenAIChat] = [OpenAIChat(key, "gpt-4o-mini"), OpenAIChat(key, "gpt-4o")]
    FallbackChat(models)
    RaceChat(models)
    mixed = [OpenAIChat(key, "gpt-4o-mini"), AnthropicChat(key, "claude-sonnet-4-5")]
    FallbackChat(mixed, fall_through_on_all=True)
    multiplex_chat_streams([("openai", models[0]), ("second", models[1])], [{"role": "user", "content": "hi"}])
    named: list[tuple[str, OpenAIChat]] = [("a", models[0])]
    multiplex_chat_streams(named, [{"role": "user", "content": "hi"}])


def tools(chat: OpenAIChat) -> None:
    schema: dict[str, Any] = {"type": "object", "properties": {"a": {"type": "integer"}}}
    functions: list[FunctionTool] = [FunctionTool("add", "Adds two numbers.", schema, add)]
    ReactAgent(chat, functions).invoke("What is 2 + 3?")
    create_deep_agent(chat, functions)
    McpServer(functions)
    tool_dispatch_concurrent(functions, [{"name": "add", "args": {"a": 1, "b": 2}}])
    ReactAgent(chat, [CalculatorTool(), *functions])


def embeddings(key: str) -> None:
    providers: list[OpenAIEmbeddings] = [OpenAIEmbeddings(key, "text-embedding-3-small", 1536)]
    FallbackEmbeddings(providers)
    RaceEmbeddings(providers)


def loaders(paths: list[str]) -> None:
    texts: list[TextLoader] = [TextLoader(path) for path in paths]
    load_concurrent(texts)
    markdown = [MarkdownLoader(path) for path in paths]
    load_concurrent(markdown, fail_fast=True)


def retrieval(key: str) -> None:
    embedder = FunctionEmbeddings(lambda batch: [[float(len(text))] for text in batch], 1)
    dense: list[VectorRetriever] = [VectorRetriever(embedder, MemoryVectorStore())]
    HybridRetriever(dense)
    EnsembleRetriever(dense)
    RaceRetriever(dense)
    sparse = [Bm25Index(), Bm25Index()]
    HybridRetriever(sparse)
    rerankers: list[CohereReranker] = [CohereReranker(key)]
    EnsembleReranker(rerankers)
    steps: list[EmbeddingsFilterCompressor] = [EmbeddingsFilterCompressor(embedder, 0.5)]
    PipelineCompressor(steps)
