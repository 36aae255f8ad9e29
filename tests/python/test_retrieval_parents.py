"""tarnwick.retrieval: the parent-document and multi-vector retrievers over a
MemoryDocStore, and the time-weighted retriever, through the built module."""

import hashlib
import re
import threading

import pytest

from tarnwick.embeddings import FunctionEmbeddings, RetryingEmbeddings
from tarnwick.retrieval import (HnswVectorStore, MemoryDocStore, MemoryVectorStore, MultiVectorRetriever,
                                ParentDocumentRetriever, TimeWeightedRetriever, VectorRetriever)
from tarnwick.splitters import CodeSplitter, HtmlHeaderSplitter, MarkdownHeaderSplitter, RecursiveCharacterSplitter

DIMENSIONS = 64
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def hashed(text):
    """A bag of words hashed into DIMENSIONS buckets: texts sharing words are near."""
    vector = [0.0] * DIMENSIONS
    for word in re.findall(r"\w+", text.lower()):
        vector[hashlib.blake2b(word.encode(), digest_size=2).digest()[0] % DIMENSIONS] += 1.0
    vector[DIMENSIONS - 1] += 0.01  # never the zero vector
    return vector


class Recorder:
    """A hash embedder that records how many texts each call brought."""

    def __init__(self, short_by=0):
        self.sizes = []
        self.lock = threading.Lock()
        self.short_by = short_by

    def __call__(self, texts):
        with self.lock:
            self.sizes.append(len(texts))
        return [hashed(text) for text in texts][:max(len(texts) - self.short_by, 0)]

    def embeddings(self):
        return FunctionEmbeddings(self, dimensions=DIMENSIONS)


def parent_retriever(store=None, recorder=None, chunk_size=40, child_k_factor=4, docs=None):
    recorder = recorder or Recorder()
    docs = MemoryDocStore() if docs is None else docs
    store = MemoryVectorStore() if store is None else store
    retriever = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=chunk_size, chunk_overlap=0), store,
                                        recorder.embeddings(), docs, child_k_factor=child_k_factor)
    return retriever, store, docs, recorder


PARENTS = [
    {"id": "cats", "content": "Cats purr softly. Cats nap in the sun all day long.", "metadata": {"n": 1}},
    {"id": "dogs", "content": "Dogs bark loudly. Dogs fetch sticks in the park."},
    {"id": "fish", "content": "Fish swim in water. Fish have gills and fins."},
]


def test_memory_doc_store_counts_and_shares():
    docs = MemoryDocStore()
    assert (len(docs), repr(docs)) == (0, "MemoryDocStore(len=0)")
    first, _, _, _ = parent_retriever(docs=docs)
    second, _, _, _ = parent_retriever(docs=docs)
    assert first.index_documents(PARENTS) == ["cats", "dogs", "fish"]
    assert (len(docs), repr(docs)) == (3, "MemoryDocStore(len=3)")
    second.index_documents([{"id": "cats", "content": "Cats again."}])
    assert len(docs) == 3
    # The first retriever sees the parent the second replaced.
    assert first.retrieve("cats purr", k=1)[0]["content"] == "Cats again."
    with pytest.raises(TypeError):
        MemoryDocStore(1)


def test_parent_document_returns_whole_parents_once():
    retriever, _, _, _ = parent_retriever()
    retriever.index_documents(PARENTS)
    hits = retriever.retrieve("dogs fetch sticks", k=2)
    assert hits[0] == {"content": PARENTS[1]["content"], "id": "dogs", "metadata": {}}
    assert len({hit["id"] for hit in hits}) == len(hits) <= 2
    assert retriever.retrieve("cats", k=1) == [
        {"content": PARENTS[0]["content"], "id": "cats", "metadata": {"n": "1"}}]
    assert retriever.retrieve("cats", k=0) == []
    assert len(retriever.retrieve("cats", k=2**64 - 1)) == 3  # the fetch size saturates


def test_parent_ids_generated_kept_and_empty():
    retriever, store, docs, _ = parent_retriever()
    ids = retriever.index_documents([{"content": "alpha beta"}, {"content": "gamma delta"},
                                     {"id": "", "content": "epsilon zeta"}, {"id": "own", "content": "   "}])
    assert all(UUID4.match(id) for id in ids[:2]) and ids[0] != ids[1]
    assert ids[2:] == ["", "own"]
    assert len(docs) == 4  # the blank parent is stored, though it has no children
    assert len(store) == 3
    assert retriever.retrieve("alpha beta", k=1)[0]["id"] == ids[0]
    assert retriever.retrieve("epsilon", k=1)[0]["id"] == ""


def test_children_point_at_their_parent_under_numbered_ids():
    retriever, store, _, _ = parent_retriever(chunk_size=20)
    retriever.index_documents([{"id": "p", "content": "alpha beta gamma delta epsilon zeta",
                                "metadata": {"__parent_id": "forged", "topic": "greek"}}])
    children = store.similarity_search(hashed("alpha"), k=10)
    assert sorted(child["id"] for child in children) == [f"p#{n}" for n in range(len(children))]
    assert all(child["metadata"]["__parent_id"] == "p" and child["metadata"]["topic"] == "greek"
               for child in children)


def test_reindexing_replaces_children_in_every_store_kind():
    for store in (MemoryVectorStore(), HnswVectorStore()):
        retriever, store, docs, _ = parent_retriever(store=store)
        retriever.index_documents(PARENTS)
        count = len(store)
        retriever.index_documents(PARENTS)
        assert len(store) == count, type(store).__name__
        assert len(docs) == 3
        assert [hit["id"] for hit in retriever.retrieve("fish gills", k=3)][0] == "fish"


def test_fetch_size_and_child_k_factor():
    """The store is asked for max(k * factor, 16) children. Fourteen plain
    documents without a parent link match best and use up the fetch, so the
    number of parents that come back shows its size."""
    parents = [{"id": f"p{n}", "content": "shared words here too"} for n in range(40)]
    for factor, k, fetched in ((4, 2, 16), (4, 5, 20), (0, 5, 16), (1, 30, 30)):
        retriever, store, _, _ = parent_retriever(child_k_factor=factor)
        retriever.index_documents(parents)
        store.add([{"content": "plain"}] * 14, [hashed("shared words here")] * 14)
        hits = retriever.retrieve("shared words here", k=k)
        assert len(hits) == min(k, fetched - 14), (factor, k)


def test_hits_of_one_parent_collapse_and_missing_parents_are_skipped():
    store, docs = MemoryVectorStore(), MemoryDocStore()
    recorder = Recorder()
    retriever = MultiVectorRetriever(store, recorder.embeddings(), docs)
    retriever.index([{"parent": {"id": "A", "content": "a"}, "perspectives": ["one two three", "one two"]},
                     {"parent": {"id": "B", "content": "b"}, "perspectives": ["one"]},
                     {"parent": {"id": "C", "content": "c"}, "perspectives": ["one nine"]}])
    assert [hit["id"] for hit in retriever.retrieve("one two three", k=2)] == ["A", "B"]
    # A link to a parent the document store never had is skipped silently.
    store.add([{"content": "one two three", "metadata": {"__parent_id": "ghost"}}], [hashed("one two three")])
    assert [hit["id"] for hit in retriever.retrieve("one two three", k=2)][:1] == ["A"]
    assert "ghost" not in [hit["id"] for hit in retriever.retrieve("one two three", k=4)]


def test_multi_vector_index_blank_perspectives_and_parsing():
    store, docs, recorder = MemoryVectorStore(), MemoryDocStore(), Recorder()
    retriever = MultiVectorRetriever(store, recorder.embeddings(), docs, child_k_factor=0)
    assert repr(retriever) == "MultiVectorRetriever(child_k_factor=1)"
    assert retriever.index([]) == [] and recorder.sizes == []
    ids = retriever.index([{"parent": "plain text", "perspectives": [" ", "\u2003", ""]},
                           {"parent": {"id": "q", "content": "Q doc", "metadata": {"a": 1}},
                            "perspectives": ["  Q: what is X?  "], "extra": 1}])
    assert UUID4.match(ids[0]) and ids[1] == "q"
    assert len(docs) == 2 and len(store) == 1 and recorder.sizes == [1]
    assert retriever.retrieve("what is X", k=3) == [{"content": "Q doc", "id": "q", "metadata": {"a": "1"}}]
    for bad, error, text in (
            ([1], ValueError, "each item must be a dict {parent, perspectives}"),
            ([{"perspectives": []}], ValueError, "missing 'parent' key"),
            ([{"parent": None, "perspectives": []}], TypeError, "parent must be a str or doc dict"),
            ([{"parent": "p"}], ValueError, "missing 'perspectives' key"),
            ([{"parent": "p", "perspectives": ("a",)}], ValueError, "'perspectives' must be a list of str"),
            ([{"parent": {"id": "x"}, "perspectives": []}], ValueError, "missing 'content'"),
            ([{"parent": "ok", "perspectives": ["a"]}, 2], ValueError, "each item must be a dict")):
        with pytest.raises(error, match=re.escape(text)):
            retriever.index(bad)
    assert len(docs) == 2  # a parsing error stores nothing


def test_multi_vector_reindexing_replaces_perspectives():
    for store in (MemoryVectorStore(), HnswVectorStore()):
        retriever = MultiVectorRetriever(store, Recorder().embeddings(), MemoryDocStore())
        items = [{"parent": {"id": "p", "content": "P"}, "perspectives": ["summary one", "question two"]}]
        retriever.index(items)
        retriever.index(items)
        assert len(store) == 2, type(store).__name__


def test_chunked_embedding_call_sizes():
    recorder = Recorder()
    retriever = MultiVectorRetriever(MemoryVectorStore(), recorder.embeddings(), MemoryDocStore(),
                                     embed_chunk_size=3, embed_concurrency=2)
    retriever.index([{"parent": f"p{n}", "perspectives": [f"text {n}", f"more {n}"]} for n in range(4)])
    assert sorted(recorder.sizes) == [2, 3, 3]
    # The parent-document retriever embeds a large index in chunks of 1024 too.
    retriever, store, _, recorder = parent_retriever(chunk_size=10)
    retriever.index_documents([{"id": f"d{n}", "content": "word " * 300} for n in range(8)])
    assert sorted(recorder.sizes) == [176, 1024] and len(store) == 1200


@pytest.mark.parametrize("make", ["parent", "multi"])
def test_failure_after_parents_were_stored(make):
    recorder, docs, store = Recorder(short_by=1), MemoryDocStore(), MemoryVectorStore()
    if make == "parent":
        retriever = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=20, chunk_overlap=0), store,
                                            recorder.embeddings(), docs)
        call = lambda: retriever.index_documents([{"id": "x", "content": "one two three four five six seven"}])
    else:
        retriever = MultiVectorRetriever(store, recorder.embeddings(), docs)
        call = lambda: retriever.index([{"parent": {"id": "x", "content": "X"}, "perspectives": ["a", "b"]}])
    with pytest.raises(RuntimeError, match="expected .* embeddings"):
        call()
    assert len(docs) == 1 and len(store) == 0


def test_parent_document_constructor_checks_in_order():
    splitter, store, docs = RecursiveCharacterSplitter(chunk_size=50, chunk_overlap=0), MemoryVectorStore(), MemoryDocStore()
    good = Recorder().embeddings()
    retrying = RetryingEmbeddings(good)
    with pytest.raises(TypeError, match="parent_store"):
        ParentDocumentRetriever(CodeSplitter("python", chunk_size=50), store, good, object())
    for arguments, text in (
            ((CodeSplitter("python", chunk_size=50), store, good, docs),
             "child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, HtmlHeaderSplitter"),
            ((splitter, object(), good, docs),
             "vector_store must be MemoryVectorStore / HnswVectorStore / QdrantVectorStore / PgVectorStore / "
             "ChromaVectorStore / WeaviateVectorStore"),
            ((splitter, store, retrying, docs), "embeddings must be a tarnwick Embeddings type")):
        with pytest.raises(TypeError) as raised:
            ParentDocumentRetriever(*arguments)
        assert str(raised.value) == text
    with pytest.raises(OverflowError):
        ParentDocumentRetriever(splitter, store, good, docs, child_k_factor=-1)
    for other in (MarkdownHeaderSplitter(), HtmlHeaderSplitter()):
        ParentDocumentRetriever(other, store, good, docs)
    # The multi-vector retriever takes the decorators.
    MultiVectorRetriever(store, retrying, docs)
    with pytest.raises(TypeError, match="expected a tarnwick embeddings class"):
        MultiVectorRetriever(store, object(), docs)
    retriever, _, _, _ = parent_retriever()
    with pytest.raises(TypeError):
        retriever.index_documents(("a",))
    with pytest.raises(ValueError, match="doc must be dict"):
        retriever.index_documents(["a"])
    with pytest.raises(TypeError, match="query"):
        retriever.retrieve(1)


def test_parent_retrievers_serve_as_retrievers():
    from tarnwick.retrieval import RaceRetriever
    retriever, _, _, _ = parent_retriever()
    retriever.index_documents(PARENTS)
    race = RaceRetriever([retriever])
    assert race.retrieve("fish", 1)[0]["id"] == "fish"


# ---- time-weighted ----------------------------------------------------------

def time_weighted(decay_rate=0.01, over_fetch_factor=4):
    store = MemoryVectorStore()
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    return TimeWeightedRetriever(embeddings, store, decay_rate=decay_rate,
                                 over_fetch_factor=over_fetch_factor), store


def test_time_weighted_scores_with_decay_zero_and_one():
    for decay in (0.0, -0.5, 1.0, 2.0):
        retriever, store = time_weighted(decay_rate=decay)
        ids = retriever.add_documents([{"content": "near", "id": "n"}, {"content": "far", "id": "f"}],
                                      [[1.0, 0.0], [0.6, 0.8]])
        assert ids == ["n", "f"]
        store.add([{"content": "unlogged", "id": "u"}], [[0.0, 1.0]])
        hits = retriever.retrieve("q", k=3)
        if decay <= 0:
            # No decay: the full bonus of 1, logged or not.
            assert [(hit["id"], hit["score"]) for hit in hits] == [
                ("n", pytest.approx(2.0)), ("f", pytest.approx(1.6)), ("u", pytest.approx(1.0))]
        else:
            # Full decay: the bonus is 1 only within the millisecond of the
            # stamp (a slow machine may pass it; the native tests fix the
            # clock) and for a document never logged.
            scores = {hit["id"]: hit["score"] for hit in hits}
            assert scores["u"] == pytest.approx(1.0)
            assert scores["n"] in (pytest.approx(2.0), pytest.approx(1.0))
            assert scores["f"] in (pytest.approx(1.6), pytest.approx(0.6))
    retriever, _ = time_weighted()
    assert retriever.retrieve("q", k=0) == [] and retriever.access_log() == []


def test_time_weighted_access_log():
    retriever, store = time_weighted()
    assert retriever.access_log() == []
    retriever.add_documents([{"content": "b", "id": "b"}, {"content": "ab", "id": "ab"}, {"content": "a", "id": "a"}],
                            [[1.0, 0.0]] * 3)
    log = retriever.access_log()
    assert [entry["id"] for entry in log] == ["a", "ab", "b"]
    assert list(log[0]) == ["id", "last_accessed_ms"] and len({entry["last_accessed_ms"] for entry in log}) == 1
    retriever.add_documents([{"content": "a", "id": "a"}], [[1.0, 0.0]])
    assert len(retriever.access_log()) == 3
    store.add([{"content": "c", "id": "c"}], [[1.0, 0.0]])
    retriever.retrieve("q", k=4)
    assert [entry["id"] for entry in retriever.access_log()] == ["a", "ab", "b", "c"]
    with pytest.raises(RuntimeError, match="len mismatch"):
        retriever.add_documents([{"content": "x", "id": "x"}], [])
    assert "x" not in [entry["id"] for entry in retriever.access_log()]


def test_time_weighted_constructor_checks():
    good = FunctionEmbeddings(lambda texts: [[1.0] for _ in texts], dimensions=1)
    with pytest.raises(TypeError) as raised:
        TimeWeightedRetriever(RetryingEmbeddings(good), object())
    assert str(raised.value) == "embeddings must be a tarnWick Embeddings type"
    with pytest.raises(TypeError) as raised:
        TimeWeightedRetriever(good, object())
    assert str(raised.value) == "store must be a tarnWick VectorStore type"
    with pytest.raises(TypeError, match="retriever must be"):
        from tarnwick.retrieval import RaceRetriever
        RaceRetriever([TimeWeightedRetriever(good, MemoryVectorStore())])
    # A NaN decay rate is kept and retrieve still answers.
    retriever = TimeWeightedRetriever(good, MemoryVectorStore(), decay_rate=float("nan"))
    retriever.add_documents([{"content": "a"}], [[1.0]])
    assert len(retriever.retrieve("q", 1)) == 1


def test_time_weighted_serves_concurrent_calls():
    retriever, _ = time_weighted()
    errors = []

    def work(n):
        try:
            for round_ in range(20):
                retriever.add_documents([{"content": "t", "id": f"{n}-{round_}"}], [[1.0, 0.0]])
                assert 1 <= len(retriever.retrieve("q", k=3)) <= 3
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(retriever.access_log()) == 80 and len(retriever.retrieve("q", k=3)) == 3
