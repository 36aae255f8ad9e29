"""VectorRetriever.retrieve over a hashing FunctionEmbeddings and an
HnswVectorStore of 20,000 vectors, beside the same embedding computed in
Python and the store's similarity_search called with it, in the same run:
what the retriever adds (one blocking call, the embedder's callable taken
on the native side) over calling the two steps by hand."""
from __future__ import annotations

import hashlib
import struct

from harness import Result, best_seconds
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import HnswVectorStore, VectorRetriever

WIDTH, DOCUMENTS, QUERIES = 32, 20_000, 200


def hashed(text: str) -> list[float]:
    digest = hashlib.sha256(text.encode()).digest()
    return [value / 255.0 - 0.5 for value in digest[:WIDTH]]


def embed(texts: list[str]) -> list[list[float]]:
    return [hashed(text) for text in texts]


def run() -> list[Result]:
    store = HnswVectorStore()
    texts = [f"document {index}" for index in range(DOCUMENTS)]
    store.add([{"content": text} for text in texts], embed(texts))
    retriever = VectorRetriever(FunctionEmbeddings(embed, dimensions=WIDTH), store)
    queries = [f"query {index}" for index in range(QUERIES)]
    for query in queries[:5]:
        assert retriever.retrieve(query, 5) == store.similarity_search(hashed(query), k=5)
    native = best_seconds(lambda: [retriever.retrieve(query, 5) for query in queries])
    baseline = best_seconds(lambda: [store.similarity_search(embed([query])[0], k=5) for query in queries])
    return [Result("VectorRetriever.retrieve, hash embedder + HNSW 20k", "us/query", native * 1e6 / QUERIES,
                   "embed in Python + store.similarity_search", baseline * 1e6 / QUERIES)]
