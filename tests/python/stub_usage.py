"""Code that uses the module as a typed program would, checked by mypy
--strict and by pyright against the stubs (test_stubs.py): each assert_type
says what a reader of the stubs is promised. Never run."""
from typing import Any, Coroutine, assert_type

from tarnwick import ChatModel, ChatReply, Document, ErrorItem, Message, ReturnedDocument, ScoredDocument
from tarnwick.agents import batch_chat
from tarnwick.graph import END, START, CompiledGraph, StateGraph
from tarnwick.loaders import PdfLoader, TextLoader, load_concurrent
from tarnwick.providers import ChatStream, FallbackChat, OpenAIChat, with_structured_output
from tarnwick.retrieval import MemoryVectorStore, VectorRetriever
from tarnwick.embeddings import FunctionEmbeddings


def chat(model: OpenAIChat, question: str) -> str:
    reply = model.invoke([{"role": "user", "content": question}], temperature=0.2)
    assert_type(reply, ChatReply)
    stream = model.stream([{"role": "user", "content": question}])
    assert_type(stream, ChatStream)
    for event in stream:
        if event["type"] == "delta":
            assert_type(event["text"], str)
    built: list[dict[str, Any]] = [{"role": "user", "content": question}]
    model.invoke(built)  # plain dicts built at run time are taken too
    structured = with_structured_output(model, {"type": "object"})
    structured.invoke_structured(built)
    return reply["text"]


async def achat(model: OpenAIChat, question: str) -> str:
    reply = await assert_type(model.ainvoke([{"role": "user", "content": question}]), Coroutine[Any, Any, ChatReply])
    return reply["text"]


def batches(model: OpenAIChat, conversations: list[list[Message]]) -> None:
    assert_type(batch_chat(model, conversations), list[ChatReply | ErrorItem])
    assert_type(batch_chat(model, conversations, fail_fast=True), list[ChatReply])
    assert_type(batch_chat(model, conversations, 4, True), list[ChatReply])
    assert_type(load_concurrent([TextLoader("a.txt")], fail_fast=True), list[list[ReturnedDocument]])


def graph() -> CompiledGraph:
    def step(state: dict[str, Any]) -> dict[str, Any]:
        return {"done": True}

    builder = StateGraph()
    builder.add_node("step", step)
    builder.add_edge(START, "step")
    builder.add_edge("step", END)
    compiled = builder.compile()
    assert_type(compiled.invoke({"topic": "x"}, thread_id="t")["done"], Any)
    assert_type(compiled.state_history("t")[-1]["step"], int)
    return compiled


def retrieval(texts: list[str]) -> list[ReturnedDocument]:
    embeddings = FunctionEmbeddings(lambda batch: [[float(len(text))] for text in batch], 1)
    store = MemoryVectorStore()
    store.add([{"content": text} for text in texts], [embeddings.embed_query(text) for text in texts])
    for hit in store.similarity_search(embeddings.embed_query("query"), k=2):
        assert_type(hit, ScoredDocument)
        assert_type(hit["score"], float)
        assert_type(hit["id"], str)
    found = VectorRetriever(embeddings, store).retrieve("query", 2)
    store.add(found, [embeddings.embed_query(doc["content"]) for doc in found])  # returned documents go back in
    given: list[Document] = [{"content": "a", "metadata": {"page": 1}}]
    store.add(given, [[1.0]])
    return found


def pages(path: str) -> list[Any]:
    return [doc["metadata"]["page"] for doc in PdfLoader(path).load()]


def resilient(models: list[ChatModel]) -> FallbackChat:
    return FallbackChat(models)
