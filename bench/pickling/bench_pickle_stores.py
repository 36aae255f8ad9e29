"""A pickle round trip (pickle.dumps then pickle.loads) of the in-process
indexes beside what a program did without one in the same run: pickle the
raw documents and vectors (a list of dicts and a float32 numpy array) and add
them to a new index after loading. 10,000 documents of width 384.

- MemoryVectorStore: its content (records and packed vectors) against the
  raw data and an add.
- HnswVectorStore, its graph built: hnswlib's saved graph travels, against
  the raw data, an add and the rebuild of the graph by the first search.
- Bm25Index over 20,000 passages: its documents against the raw passages
  and an add (the tokenising is the cost either way).
Each answers the same searches after the trip."""
from __future__ import annotations

import pickle
import random

from harness import Result, best_seconds

ENTRIES, WIDTH = 10_000, 384


def round_trip(value):
    return pickle.loads(pickle.dumps(value, pickle.HIGHEST_PROTOCOL))


def run() -> list[Result]:
    import numpy as np

    from tarnwick.retrieval import Bm25Index, HnswVectorStore, MemoryVectorStore

    generator = np.random.default_rng(7)
    vectors = generator.standard_normal((ENTRIES, WIDTH), dtype=np.float32)
    documents = [{"content": f"passage {index}", "id": f"d{index}", "metadata": {"group": str(index % 7)}}
                 for index in range(ENTRIES)]
    query = generator.standard_normal(WIDTH, dtype=np.float32).tolist()
    results: list[Result] = []

    def raw_store(make):
        def rebuild():
            loaded_documents, loaded_vectors = round_trip((documents, vectors))
            store = make()
            store.add(loaded_documents, loaded_vectors.tolist())
            store.similarity_search(query, 10)  # the HNSW graph is built here
            return store
        return rebuild

    for name, make in (("MemoryVectorStore", MemoryVectorStore),
                       ("HnswVectorStore", lambda: HnswVectorStore(ef_search=64, ef_construction=100))):
        store = make()
        store.add(documents, vectors.tolist())
        expected = store.similarity_search(query, 10)
        assert round_trip(store).similarity_search(query, 10) == expected

        def pickled(store=store):
            round_trip(store).similarity_search(query, 10)

        ours = best_seconds(pickled, repeats=3) * 1e3
        theirs = best_seconds(raw_store(make), repeats=3) * 1e3
        results.append(Result(f"pickle round trip {name} {ENTRIES}x{WIDTH}", "ms", ours,
                              "raw data pickled, then add (and build)", theirs))

    rng = random.Random(3)
    words = [f"w{index}" for index in range(3_000)]
    passages = [{"content": " ".join(rng.choices(words, k=30))} for _ in range(20_000)]
    index = Bm25Index()
    index.add(passages)
    assert round_trip(index).search("w1 w2", 10) == index.search("w1 w2", 10)

    def raw_index():
        fresh = Bm25Index()
        fresh.add(round_trip(passages))
        return fresh

    ours = best_seconds(lambda: round_trip(index), repeats=3) * 1e3
    theirs = best_seconds(raw_index, repeats=3) * 1e3
    results.append(Result("pickle round trip Bm25Index 20000 passages", "ms", ours,
                          "raw passages pickled, then add", theirs))
    return results
