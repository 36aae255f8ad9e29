"""tarnwick.retrieval: the LLM extraction, embeddings filter and pipeline
compressors and the contextual compression retriever, through the built
module, with the chat model served by the fake OpenAI service."""

import struct

import pytest

from tarnwick.embeddings import FunctionEmbeddings, RetryingEmbeddings
from tarnwick.providers import OpenAIChat
from tarnwick.retrieval import (Bm25Index, ContextualCompressionRetriever, EmbeddingsFilterCompressor,
                                EnsembleRetriever, LlmExtractCompressor, MaxMarginalRelevanceRetriever,
                                MemoryVectorStore, PipelineCompressor, VectorRetriever)

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)

DEFAULT_PROMPT = ("Given the following query and document, extract ONLY the verbatim sentences from the document "
                  "that are directly relevant to answering the query. Preserve the original wording. If NO sentences "
                  "are relevant, output exactly: NO_OUTPUT")


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def model_of(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def corpus(*contents):
    """A BM25 index holding `contents` (ids d0, d1, ...); "apple" finds every one."""
    index = Bm25Index()
    index.add([{"content": f"apple {text}", "id": f"d{i}", "metadata": {"i": i}} for i, text in enumerate(contents)])
    return index


def compress(compressor, query, docs, k=None):
    """Runs a compressor through a compression retriever over `docs`."""
    index = Bm25Index()
    index.add(docs)
    return ContextualCompressionRetriever(index, compressor, over_fetch_factor=1).retrieve(query, k or len(docs) or 1)


class Embedder:
    """A FunctionEmbeddings callable: a vector per text from a table, batches recorded."""

    def __init__(self, table):
        self.table = table
        self.batches = []

    def __call__(self, texts):
        self.batches.append(list(texts))
        return [self.table[text] for text in texts]


# ---- LlmExtractCompressor ---------------------------------------------------------

def test_extraction_rewrites_and_drops_by_reply(fake):
    fake.script(completion("  no_output \n"), completion("NO_OUTPUT."), completion(" The sentence. "))
    docs = [{"content": f"apple {name}", "id": name, "metadata": {"m": name}} for name in ("one", "two", "three")]
    result = compress(LlmExtractCompressor(model_of(fake), max_concurrency=1), "apple", docs)
    assert [(doc["id"], doc["content"], doc["metadata"]) for doc in result] == [
        ("two", "NO_OUTPUT.", {"m": "two"}), ("three", "The sentence.", {"m": "three"})]
    bodies = fake.bodies()
    assert len(bodies) == 3
    assert bodies[0]["messages"] == [
        {"role": "system", "content": DEFAULT_PROMPT},
        {"role": "user", "content": "Query: apple\n\nDocument:\napple one"}]
    assert bodies[0]["temperature"] == 0 and bodies[0]["max_tokens"] == 1024


@pytest.mark.parametrize("reply, kept", [
    ("NO_OUTPUT", False), ("No_Output", False), ("\t\n", False), ("", False), ("NO_OUTPUT NO_OUTPUT", True),
    ("NO_OUTPU", True), ("\u00a0NO_OUTPUT\u2003", False),  # Unicode white space is trimmed
])
def test_extraction_no_output_forms(fake, reply, kept):
    fake.script(completion(reply))
    result = compress(LlmExtractCompressor(model_of(fake), prompt="P"), "apple", [{"content": "apple", "id": "x"}])
    assert (result != []) is kept
    assert fake.bodies()[0]["messages"][0]["content"] == "P"


def test_extraction_runs_calls_concurrently_and_keeps_input_order(fake):
    # Each reply is held until all three requests are in flight together.
    gather = {"name": "g", "count": 3, "timeout_ms": 20000}
    fake.script(*[dict(completion("kept"), gather=gather) for _ in range(3)])
    docs = [{"content": f"apple {i}", "id": str(i)} for i in range(3)]
    result = compress(LlmExtractCompressor(model_of(fake)), "apple", docs)
    assert [doc["id"] for doc in result] == ["0", "1", "2"]
    assert {doc["content"] for doc in result} == {"kept"}


def test_extraction_takes_any_bound(fake):
    fake.script(completion("kept"))
    compressor = LlmExtractCompressor(model_of(fake), max_concurrency=2**64 - 1)
    assert [doc["content"] for doc in compress(compressor, "apple", [{"content": "apple"}])] == ["kept"]


def test_extraction_with_one_permit_is_sequential(fake):
    fake.script(*[completion(f"reply {i}") for i in range(4)])
    docs = [{"content": f"apple {i}", "id": str(i)} for i in range(4)]
    result = compress(LlmExtractCompressor(model_of(fake), max_concurrency=0), "apple", docs)
    assert [doc["content"] for doc in result] == ["reply 0", "reply 1", "reply 2", "reply 3"]
    assert fake.peak_overlap() == 1


def test_a_failed_call_keeps_its_document_unchanged(fake):
    fake.script(completion("first"), {"status": 429, "body": "slow down"}, completion("third"))
    docs = [{"content": f"apple {i}", "id": str(i)} for i in range(3)]
    result = compress(LlmExtractCompressor(model_of(fake), max_concurrency=1), "apple", docs)
    assert [(doc["id"], doc["content"]) for doc in result] == [("0", "first"), ("1", "apple 1"), ("2", "third")]


def test_every_call_failing_fails_the_compression(fake):
    fake.script({"status": 500, "body": "down"}, {"status": 503, "body": "later"})
    docs = [{"content": f"apple {i}", "id": str(i)} for i in range(2)]
    with pytest.raises(RuntimeError, match=r"^provider error: 500 Internal Server Error: down$"):
        compress(LlmExtractCompressor(model_of(fake), max_concurrency=1), "apple", docs)


def test_extraction_over_nothing_calls_no_model(fake):
    retriever = ContextualCompressionRetriever(Bm25Index(), LlmExtractCompressor(model_of(fake)))
    assert retriever.retrieve("apple") == []
    assert fake.requests() == []


def test_llm_extract_constructor_errors(fake):
    for call, error, text in [
        (lambda: LlmExtractCompressor("gpt"), ValueError, "model must be"),
        (lambda: LlmExtractCompressor(model_of(fake), max_concurrency=None), TypeError, "argument 'max_concurrency': "),
        (lambda: LlmExtractCompressor("gpt", prompt=3), TypeError, "argument 'prompt': "),
        (lambda: LlmExtractCompressor("gpt", max_concurrency=-1), OverflowError, ""),
    ]:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(text)
    assert LlmExtractCompressor.__text_signature__ == "(llm, prompt=None, max_concurrency=8)"


# ---- EmbeddingsFilterCompressor ---------------------------------------------------------

def filter_of(table, threshold):
    embedder = Embedder(table)
    return EmbeddingsFilterCompressor(FunctionEmbeddings(embedder, dimensions=2), threshold), embedder


# Against the query [1, 0, 0, 0]: "half" is exactly 0.5 similar, "low" 0.4999,
# "long" 1 over the common length (and far less over its own).
FILTER_TABLE = {"apple": [1.0, 0.0, 0.0, 0.0], "apple zero": [0.0, 0.0, 0.0, 0.0], "apple half": [1.0, 1.0, 1.0, 1.0],
                "apple low": [0.4999, (1 - 0.4999 ** 2) ** 0.5, 0.0, 0.0], "apple same": [2.0, 0.0, 0.0, 0.0],
                "apple same2": [3.0, 0.0, 0.0, 0.0], "apple long": [1.0, 0.0, 0.0, 0.0, 5.0]}


@pytest.mark.parametrize("names, threshold, kept", [
    (["zero"], 0.0, ["zero"]),  # an all-zero vector scores 0
    (["low", "half"], 0.5, ["half"]),  # 0.4999 is dropped, exactly 0.5 is kept
    (["half", "same", "zero"], 0.2, ["same", "half"]),  # best first
    (["same", "same2"], 1.0, ["same", "same2"]),  # ties keep input order
    (["long"], 0.7, ["long"]),  # compared over the shorter length: [1, 1] · [1, 0]
    (["half", "same"], 1.5, []),
    (["half", "zero", "low"], -0.1, ["half", "low", "zero"]),
    (["half"], float("nan"), []),
])
def test_embeddings_filter(names, threshold, kept):
    compressor, embedder = filter_of(FILTER_TABLE, threshold)
    docs = [{"content": f"apple {name}", "id": name} for name in names]
    result = compress(compressor, "apple", docs)
    assert [doc["id"] for doc in result] == kept
    assert embedder.batches[0] == ["apple"] and len(embedder.batches) == 2


def test_embeddings_filter_sets_scores_and_refuses_short_batches():
    compressor, _ = filter_of(FILTER_TABLE, 0.0)
    result = compress(compressor, "apple", [{"content": "apple half", "id": "h", "metadata": {"a": 1}}])
    assert result == [{"content": "apple half", "id": "h", "score": 0.5, "metadata": {"a": "1"}}]
    short = EmbeddingsFilterCompressor(FunctionEmbeddings(lambda texts: [[1.0, 0.0]], dimensions=2), 0.0)
    with pytest.raises(RuntimeError, match=r"^other: embeddings filter: expected 2 vectors, got 1$"):
        compress(short, "apple", [{"content": "apple a"}, {"content": "apple b"}])


def test_embeddings_filter_constructor_errors():
    embeddings = FunctionEmbeddings(lambda texts: [[1.0] for _ in texts], dimensions=1)
    EmbeddingsFilterCompressor(embeddings, 1)
    with pytest.raises(TypeError, match=r"^argument 'similarity_threshold': "):
        EmbeddingsFilterCompressor("x", "high")
    with pytest.raises(TypeError, match=r"^embeddings must be a tarnWick Embeddings type$"):
        EmbeddingsFilterCompressor(RetryingEmbeddings(embeddings), 0.5)
    with pytest.raises(TypeError):
        EmbeddingsFilterCompressor(embeddings)


# ---- PipelineCompressor -------------------------------------------------------------------

def test_pipeline_runs_steps_in_order_and_stops_when_empty(fake):
    keep_all, first = filter_of({"apple": [1.0, 0.0], "apple a": [1.0, 0.0], "apple b": [0.6, 0.8]}, -1.0)
    keep_none, second = filter_of({"apple": [1.0, 0.0], "apple a": [1.0, 0.0], "apple b": [0.6, 0.8]}, 2.0)
    extract = LlmExtractCompressor(model_of(fake))
    docs = [{"content": "apple a", "id": "a"}, {"content": "apple b", "id": "b"}]
    # No steps: unchanged.
    assert [doc["id"] for doc in compress(PipelineCompressor([]), "apple", docs)] == ["a", "b"]
    # A nested pipeline runs in place; the empty result stops before the model.
    inner = PipelineCompressor([keep_all])
    result = compress(PipelineCompressor([inner, keep_none, extract]), "apple", docs)
    assert result == [] and fake.requests() == []
    assert len(first.batches) == 2 and len(second.batches) == 2
    fake.script(completion("A"), completion("B"))
    result = compress(PipelineCompressor([keep_all, extract]), "apple", docs)
    assert sorted(doc["content"] for doc in result) == ["A", "B"]


def test_pipeline_constructor_errors(fake):
    compressor, _ = filter_of({}, 0.0)
    with pytest.raises(TypeError, match=r"^argument 'steps': 'tuple' object cannot be converted to 'PyList'$"):
        PipelineCompressor((compressor,))
    message = r"^compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor$"
    retriever = ContextualCompressionRetriever(corpus("a"), compressor)
    for bad in [None, "x", lambda docs: docs, retriever, corpus("a")]:
        with pytest.raises(TypeError, match=message):
            PipelineCompressor([compressor, bad])
        with pytest.raises(TypeError, match=message):
            ContextualCompressionRetriever(corpus("a"), bad)


# ---- ContextualCompressionRetriever ----------------------------------------------------------

@pytest.mark.parametrize("factor, k, asked, returned", [(None, 3, 6, 3), (2, 4, 8, 4), (0, 3, 3, 3), (3, 0, 0, 0)])
def test_compression_retriever_over_fetches_and_cuts(factor, k, asked, returned):
    table = {"apple": [1.0, 0.0]}
    table.update({f"apple {i}": [1.0, 0.0] for i in range(20)})
    compressor, embedder = filter_of(table, 0.0)
    kwargs = {} if factor is None else {"over_fetch_factor": factor}
    retriever = ContextualCompressionRetriever(corpus(*map(str, range(20))), compressor, **kwargs)
    assert len(retriever.retrieve("apple", k)) == returned
    # The filter embeds what the base gave (nothing when it gave nothing).
    assert [len(batch) for batch in embedder.batches[1:]] == ([asked] if asked else [])
    assert len(embedder.batches) == (2 if asked else 0)


def test_compression_retriever_constructor():
    compressor, _ = filter_of({}, 0.0)
    embeddings = FunctionEmbeddings(lambda texts: [[1.0] for _ in texts], dimensions=1)
    dense = VectorRetriever(embeddings, MemoryVectorStore())
    for base in [EnsembleRetriever([dense, corpus("a")]), MaxMarginalRelevanceRetriever(dense, embeddings),
                 ContextualCompressionRetriever(dense, compressor), "x"]:
        with pytest.raises(TypeError, match=r"^base must be a tarnWick Retriever$"):
            ContextualCompressionRetriever(base, compressor)
    with pytest.raises(TypeError, match=r"^argument 'over_fetch_factor': "):
        ContextualCompressionRetriever("x", "y", over_fetch_factor=None)
    with pytest.raises(OverflowError):
        ContextualCompressionRetriever("x", "y", over_fetch_factor=-2)
    # One compressor object may serve several retrievers.
    one, embedder = filter_of({"apple": [1.0, 0.0], "apple a": [1.0, 0.0]}, 0.0)
    first = ContextualCompressionRetriever(corpus("a"), one)
    second = ContextualCompressionRetriever(corpus("a"), PipelineCompressor([one]))
    assert first.retrieve("apple") == second.retrieve("apple")
    assert len(embedder.batches) == 4
    assert ContextualCompressionRetriever.__text_signature__ == "(base, compressor, over_fetch_factor=2)"
    assert ContextualCompressionRetriever.retrieve.__text_signature__ == "($self, query, k=4)"


def test_a_cycle_through_an_embedder_callable_is_collected():
    import gc
    import weakref

    class Callable:
        def __call__(self, texts):
            return [[1.0, 0.0] for _ in texts]

    embed = Callable()
    embeddings = FunctionEmbeddings(embed, dimensions=2)
    filter_step = EmbeddingsFilterCompressor(embeddings, 0.0)
    retriever = ContextualCompressionRetriever(corpus("a"), PipelineCompressor([filter_step]))
    mmr = MaxMarginalRelevanceRetriever(corpus("b"), embeddings)
    embed.back = (retriever, mmr)  # the callable leads back to what holds it
    marker = weakref.ref(embed)
    assert len(retriever.retrieve("apple")) == 1
    del embed, embeddings, filter_step, retriever, mmr
    gc.collect()
    assert marker() is None
