"""A CachedEmbeddings hit on a 100 MB text from Python: embed_query of a text
the memory cache already holds, and embed_documents of a list holding it,
each beside PyPI `blake3` (single-threaded by default) of the same text's
UTF-8 bytes in the same run. A hit costs the key's
hash over the whole text and a lookup, so the floor is one hashing pass over
the bytes; the text is mostly ASCII with some accented letters, its UTF-8 form
made by Python once, at the first call, as any str passed in repeatedly. The
two sides take turns, so that a busy machine slows both alike."""
from __future__ import annotations

import random

import blake3

from harness import Result, best_seconds

from tarnwick.cache import CachedEmbeddings, MemoryEmbeddingCache
from tarnwick.embeddings import FunctionEmbeddings

SIZE = 100 * 1000 * 1000


def text_of_size(size: int) -> str:
    generator = random.Random(7)
    alphabet = "abcdefghijklmnopqrstuvwxyz      .,é"
    block = "".join(generator.choice(alphabet) for _ in range(1 << 16))
    return (block * (size // len(block) + 1))[:size]


def run() -> list[Result]:
    text = text_of_size(SIZE)
    encoded = text.encode()
    calls = []
    cached = CachedEmbeddings(FunctionEmbeddings(lambda texts: calls.append(len(texts)) or [[1.0, 2.0]] * len(texts),
                                                 2, name="bench"), MemoryEmbeddingCache())
    assert cached.embed_query(text) == [1.0, 2.0] and cached.embed_query(text) == [1.0, 2.0]
    assert calls == [1], "the second call must be a hit"
    documents = [text]
    assert cached.embed_documents(documents) == [[1.0, 2.0]] and cached.embed_documents(documents) == [[1.0, 2.0]]
    assert calls == [1, 1], "the second call must be a hit"
    query = documents_hit = theirs = float("inf")
    for _ in range(3):
        query = min(query, best_seconds(lambda: cached.embed_query(text), repeats=3))
        theirs = min(theirs, best_seconds(lambda: blake3.blake3(encoded).digest(), repeats=3))
        documents_hit = min(documents_hit, best_seconds(lambda: cached.embed_documents(documents), repeats=3))
    assert calls == [1, 1]
    baseline = "PyPI blake3 of its UTF-8 bytes, one thread"
    return [Result("CachedEmbeddings.embed_query hit, 100 MB text", "ms", query * 1e3, baseline, theirs * 1e3),
            Result("CachedEmbeddings.embed_documents hit, one 100 MB text", "ms", documents_hit * 1e3, baseline,
                   theirs * 1e3)]
