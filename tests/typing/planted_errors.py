"""Faults the stubs must catch: each line below carries the error mypy must
report on it, silenced with its code. scripts/typecheck-samples runs mypy
--strict, which reports an ignore comment that silences nothing, so a fault
the stubs stop catching fails the check. Never run."""
from tarnwick.agents import ReactAgent
from tarnwick.embeddings import FallbackEmbeddings, FunctionEmbeddings
from tarnwick.graph import StateGraph
from tarnwick.loaders import TextLoader, load_concurrent
from tarnwick.providers import FallbackChat, OpenAIChat, RaceChat
from tarnwick.retrieval import Bm25Index, HnswVectorStore, HybridRetriever, MemoryVectorStore
from tarnwick.tools import CalculatorTool, FunctionTool


def faults(chat: OpenAIChat, tool: FunctionTool, index: Bm25Index, loader: TextLoader) -> None:
    # The module refuses a tuple where it takes a list.
    FallbackChat((chat, chat))  # type: ignore[arg-type]
    RaceChat((chat,))  # type: ignore[arg-type]
    ReactAgent(chat, (tool,))  # type: ignore[arg-type]
    HybridRetriever((index,))  # type: ignore[arg-type]
    load_concurrent((loader,))  # type: ignore[call-overload]
    # An object of another role.
    FallbackChat([tool])  # type: ignore[type-var]
    ReactAgent(chat, [chat])  # type: ignore[type-var]
    HybridRetriever([MemoryVectorStore()])  # type: ignore[type-var]
    FallbackEmbeddings([chat])  # type: ignore[type-var]
    load_concurrent([index])  # type: ignore[type-var]
    ReactAgent(tool, [CalculatorTool()])  # type: ignore[arg-type]
    # Wrong constructor arguments and results.
    OpenAIChat("key")  # type: ignore[call-arg]
    OpenAIChat("key", "model", timeout_s="60")  # type: ignore[arg-type]
    StateGraph(max_parallel="16")  # type: ignore[arg-type]
    HnswVectorStore(ef_search=64, ef_construct=200)  # type: ignore[call-arg]
    FunctionEmbeddings(lambda batch: [[1.0] for _ in batch])  # type: ignore[call-arg]
    text: str = chat.invoke([{"role": "user", "content": "hi"}])  # type: ignore[assignment]
    chat.invoke("hi")  # type: ignore[arg-type]
    del text
