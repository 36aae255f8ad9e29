"""tarnwick.retrieval: which retriever classes each consumer takes as its base
or children, and the refusal each one raises for the others. Nothing here
searches: building the consumer is the check."""
import pytest

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.providers import OpenAIChat
from tarnwick.retrieval import (Bm25Index, CohereReranker, ContextualCompressionRetriever, EmbeddingsFilterCompressor,
                                EnsembleRetriever, HybridRetriever, HydeRetriever, MaxMarginalRelevanceRetriever,
                                MemoryDocStore, MemoryVectorStore, MultiQueryRetriever, MultiVectorRetriever,
                                ParentDocumentRetriever, RaceRetriever, RerankingRetriever, SelfQueryRetriever,
                                TimeWeightedRetriever, VectorRetriever, evaluate_retrieval)
from tarnwick.splitters import RecursiveCharacterSplitter

EMBEDDER = FunctionEmbeddings(lambda texts: [[0.0, 1.0] for _ in texts], dimensions=2)
LLM = OpenAIChat(api_key="sk-test", model="gpt-test", base_url="http://127.0.0.1:9/v1")
COMPRESSOR = EmbeddingsFilterCompressor(EMBEDDER, similarity_threshold=0.5)


def every_retriever():
    vector = VectorRetriever(EMBEDDER, MemoryVectorStore())
    return {
        "VectorRetriever": vector,
        "Bm25Index": Bm25Index(),
        "RerankingRetriever": RerankingRetriever(vector, CohereReranker(api_key="k")),
        "HybridRetriever": HybridRetriever([Bm25Index(), Bm25Index()]),
        "EnsembleRetriever": EnsembleRetriever([Bm25Index(), Bm25Index()]),
        "RaceRetriever": RaceRetriever([Bm25Index()]),
        "ParentDocumentRetriever": ParentDocumentRetriever(RecursiveCharacterSplitter(), MemoryVectorStore(),
                                                           EMBEDDER, MemoryDocStore()),
        "MultiVectorRetriever": MultiVectorRetriever(MemoryVectorStore(), EMBEDDER, MemoryDocStore()),
        "MultiQueryRetriever": MultiQueryRetriever(vector, LLM),
        "HydeRetriever": HydeRetriever(vector, LLM),
        "MaxMarginalRelevanceRetriever": MaxMarginalRelevanceRetriever(vector, EMBEDDER),
        "ContextualCompressionRetriever": ContextualCompressionRetriever(vector, COMPRESSOR),
        "TimeWeightedRetriever": TimeWeightedRetriever(EMBEDDER, MemoryVectorStore()),
        "SelfQueryRetriever": SelfQueryRetriever(EMBEDDER, MemoryVectorStore(), LLM, "notes", []),
    }


BASES = {"VectorRetriever", "Bm25Index", "RerankingRetriever", "HybridRetriever", "ParentDocumentRetriever",
         "MultiQueryRetriever"}
GENERAL = {"VectorRetriever", "Bm25Index", "RerankingRetriever", "HybridRetriever", "EnsembleRetriever",
           "ParentDocumentRetriever", "MultiVectorRetriever", "RaceRetriever"}

def evaluate(retriever):
    # A retriever it takes gets as far as the empty dataset.
    with pytest.raises(RuntimeError, match=r"^other: evaluate_retrieval: empty dataset$"):
        evaluate_retrieval(retriever, [])


CONSUMERS = [
    ("compression", lambda retriever: ContextualCompressionRetriever(retriever, COMPRESSOR), BASES,
     "base must be a tarnWick Retriever"),
    ("multi-query", lambda retriever: MultiQueryRetriever(retriever, LLM), BASES,
     "base must be a tarnWick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
     "ParentDocumentRetriever / MultiQueryRetriever)"),
    ("hyde", lambda retriever: HydeRetriever(retriever, LLM), BASES | {"HydeRetriever"},
     "base must be a tarnwick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
     "ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)"),
    ("mmr", lambda retriever: MaxMarginalRelevanceRetriever(retriever, EMBEDDER), BASES | {"HydeRetriever"},
     "base must be a tarnWick Retriever"),
    ("evaluation", evaluate, {"VectorRetriever", "RerankingRetriever"},
     "retriever must be VectorRetriever or RerankingRetriever"),
    ("hybrid", lambda retriever: HybridRetriever([retriever, retriever]),
     {"VectorRetriever", "RerankingRetriever", "Bm25Index"},
     "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"),
    ("ensemble", lambda retriever: EnsembleRetriever([retriever, retriever]),
     {"VectorRetriever", "RerankingRetriever", "Bm25Index", "HybridRetriever"},
     "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever"),
    ("race", lambda retriever: RaceRetriever([retriever]), GENERAL,
     "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, "
     "ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever"),
]


@pytest.mark.parametrize("consumer, build, accepted, refusal", CONSUMERS, ids=[row[0] for row in CONSUMERS])
def test_each_consumer_takes_its_own_retrievers_and_refuses_the_rest(consumer, build, accepted, refusal):
    for name, retriever in every_retriever().items():
        if name in accepted:
            build(retriever)
        else:
            with pytest.raises(TypeError) as raised:
                build(retriever)
            assert str(raised.value) == refusal, name
    with pytest.raises(TypeError) as raised:
        build(object())
    assert str(raised.value) == refusal
