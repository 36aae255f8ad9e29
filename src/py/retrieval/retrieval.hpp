// The classes of `tarnwick.retrieval`: vector stores, the BM25 index,
// rerankers and retrievers. Each object holds one shared pointer to its native
// object and nothing that changes; objects built over other module objects
// (a retriever over an embedder, a composite over its children) take a new
// share of those objects' natives, so one store or index serves them all and
// what is added later is seen everywhere.
//
// Methods that wait for native work convert their arguments with the lock
// held, release it while the native call runs (waiting.hpp), and convert
// the result back; native failures raise RuntimeError with the core error's
// text.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/float_lists.hpp"
#include "binding/object.hpp"
#include "binding/role.hpp"
#include "hidden_references.hpp"

namespace tarnwick::core {
class Reranker;
using Embedding = std::vector<float>;
}  // namespace tarnwick::core
namespace tarnwick::retrieval {
class Bm25Index;
class EnsembleReranker;
class EnsembleRetriever;
class HybridRetriever;
class RaceRetriever;
class Retriever;
class VectorStore;
}  // namespace tarnwick::retrieval

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::retrieval {

inline constexpr const char kModule[] = "tarnwick.retrieval";

// The roles these classes play for other bindings (extract.hpp); each class
// declares its own in its table.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::VectorStore>> kVectorStoreRole{"vector store", "VectorStore"};
inline constexpr Role<std::shared_ptr<core::Reranker>> kRerankerRole{"reranker", "Reranker"};
// An ensemble combines the hosted rerankers, never another ensemble.
inline constexpr Role<std::shared_ptr<core::Reranker>> kHostedRerankerRole{"hosted reranker", "HostedReranker"};
// The retrievers that the general extractor takes; the query-rewriting and
// compressing retrievers are not among them.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kRetrieverRole{"retriever", "Retriever"};
// The bases of the compression and multi-query retrievers: VectorRetriever,
// Bm25Index, RerankingRetriever, HybridRetriever, ParentDocumentRetriever and
// MultiQueryRetriever.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kCompressionBaseRole{"compression base", "CompressionBase"};
// The bases of the HyDE and MMR retrievers: those and HydeRetriever.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kHydeBaseRole{"HyDE base", "HydeBase"};
// The retrievers evaluate_retrieval scores: VectorRetriever and RerankingRetriever.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kEvaluatedRetrieverRole{"evaluated retriever", "EvaluatedRetriever"};
// The children of a HybridRetriever: VectorRetriever, RerankingRetriever and
// Bm25Index; an EnsembleRetriever takes HybridRetriever as well.
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kHybridChildRole{"hybrid child", "HybridChild"};
inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Retriever>> kEnsembleChildRole{"ensemble child", "EnsembleChild"};

// ---- stores -------------------------------------------------------------

// What every store class offers (the store conventions): add, search,
// delete and len over the shared native store.
struct StoreFrame {
  std::shared_ptr<tarnwick::retrieval::VectorStore> native;

  // `docs` then `embeddings` must be lists; documents through docs_from_py,
  // each vector as floats (their errors without an argument prefix).
  std::vector<std::string> add(const List& docs, const VectorBatch& embeddings) const;
  // `filter`: None, or a dict of str keys whose values match as the JSON
  // string of their str().
  Object similarity_search(std::vector<float> query_embedding, std::uint64_t k, std::optional<Dict> filter) const;
  void remove(std::vector<std::string> ids) const;
  std::size_t len() const;
  // The awaitable twins of add, similarity_search and delete.
  Object aadd(const List& docs, const VectorBatch& embeddings) const;
  Object asimilarity_search(std::vector<float> query_embedding, std::uint64_t k, std::optional<Dict> filter) const;
  Object aremove(std::vector<std::string> ids) const;
};

// The docstrings of store methods that carry only their signature.
inline constexpr const char kStoreAddSignature[] = "add($self, docs, embeddings)\n--\n\n";
inline constexpr const char kStoreSearchSignature[] =
    "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n";
inline constexpr const char kStoreDeleteSignature[] = "delete($self, ids)\n--\n\n";
// Their documentation in the stubs.
inline constexpr const char kStoreAddStubDoc[] =
    "Stores the document dicts with their vectors (one per document, in order) and returns their ids. Raises "
    "RuntimeError when the store fails, ValueError or TypeError for malformed documents or vectors.";
inline constexpr const char kStoreSearchStubDoc[] =
    "The `k` documents nearest to `query_embedding` (of those whose metadata match `filter`, when given), best "
    "first, with their scores. Raises RuntimeError when the store fails.";
inline constexpr const char kStoreDeleteStubDoc[] =
    "Removes the documents with these ids; returns None. Raises RuntimeError when the store fails.";
// The awaitable twins' docstrings: retrieve (with and without k's default), rerank, and
// the remote stores' add, similarity_search and delete.
inline constexpr const char kAretrieveDoc[] =
    "aretrieve($self, query, k=4)\n--\n\n"
    "Awaitable retrieve: the documents most relevant to `query`, at most `k`, as a list of\n"
    "document dicts, best first, with the event loop free while it waits. Raises as\n"
    "`retrieve` does: RuntimeError when a model, an embedder or a service fails. Cancelling\n"
    "the task cancels the work.";
inline constexpr const char kAretrieveRequiredKDoc[] =
    "aretrieve($self, query, k)\n--\n\n"
    "Awaitable retrieve: the documents most relevant to `query`, at most `k`, as a list of\n"
    "document dicts, best first, with the event loop free while it waits. Raises as\n"
    "`retrieve` does: RuntimeError when a model, an embedder or a service fails. Cancelling\n"
    "the task cancels the work.";
inline constexpr const char kArerankDoc[] =
    "arerank($self, query, docs, top_k)\n--\n\n"
    "Awaitable rerank: `docs` (document dicts) reordered by relevance to `query`, the best\n"
    "`top_k` with the reranker's scores, with the event loop free while it waits. Raises\n"
    "RuntimeError when the service fails. Cancelling the task cancels the request.";
inline constexpr const char kStoreAaddSignature[] =
    "aadd($self, docs, embeddings)\n--\n\n"
    "Awaitable add: stores the document dicts with their vectors (one per document) and\n"
    "returns their ids, with the event loop free while it waits. Raises RuntimeError when\n"
    "the store fails, ValueError or TypeError for malformed documents or vectors.";
inline constexpr const char kStoreAsearchSignature[] =
    "asimilarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"
    "Awaitable similarity_search: the `k` documents nearest to `query_embedding` (those\n"
    "whose metadata match `filter`, when given), best first, with their scores, the event\n"
    "loop free while it waits. Raises RuntimeError when the store fails.";
inline constexpr const char kStoreAdeleteSignature[] =
    "adelete($self, ids)\n--\n\n"
    "Awaitable delete: removes the documents with these ids, with the event loop free while\n"
    "it waits; returns None. Raises RuntimeError when the store fails.";
// The annotations of the shared methods in the type stubs.
inline constexpr const char kStoreAddTypes[] = "(docs: _Documents, embeddings: list[list[float]]) -> list[str]";
inline constexpr const char kStoreSearchTypes[] =
    "(query_embedding: Sequence[float], k: int, filter: dict[str, Any] | None) -> list[ScoredDocument]";
inline constexpr const char kStoreDeleteTypes[] = "(ids: Sequence[str]) -> None";
inline constexpr const char kStoreAaddTypes[] =
    "(docs: _Documents, embeddings: list[list[float]]) -> Coroutine[Any, Any, list[str]]";
inline constexpr const char kStoreAsearchTypes[] =
    "(query_embedding: Sequence[float], k: int, filter: dict[str, Any] | None) "
    "-> Coroutine[Any, Any, list[ScoredDocument]]";
inline constexpr const char kStoreAdeleteTypes[] = "(ids: Sequence[str]) -> Coroutine[Any, Any, None]";
inline constexpr const char kRetrieveTypes[] = "(query: str, k: int) -> list[Document]";
inline constexpr const char kAretrieveTypes[] = "(query: str, k: int) -> Coroutine[Any, Any, list[Document]]";
inline constexpr const char kRerankTypes[] = "(query: str, docs: _Documents, top_k: int) -> list[Document]";
inline constexpr const char kArerankTypes[] =
    "(query: str, docs: _Documents, top_k: int) -> Coroutine[Any, Any, list[Document]]";
// Each item of `embeddings` as a vector of floats, its conversion error
// without an argument prefix (the items are not arguments).
std::vector<core::Embedding> embeddings_from_py(const List& embeddings);
std::vector<core::Embedding> embeddings_from_py(const VectorBatch& embeddings);

struct MemoryVectorStore : StoreFrame {
  static const ClassDef& definition();
  static MemoryVectorStore create();
  // StoreFrame::add, the vectors read where they lie when they come as one
  // float matrix, and copied once into the store whatever their form; a
  // document's own id (a str) comes back as the very object it gave.
  Object add(const List& docs, const VectorBatch& embeddings) const;
};

struct HnswVectorStore : StoreFrame {
  static const ClassDef& definition();
  static HnswVectorStore create(std::uint64_t ef_search, std::uint64_t ef_construction);
};

// ---- the BM25 index -----------------------------------------------------

struct Bm25Index {
  std::shared_ptr<tarnwick::retrieval::Bm25Index> native;

  static const ClassDef& definition();
  static Bm25Index create();
  void add(const List& docs) const;
  Object search(std::string_view query, std::uint64_t k) const;
  std::size_t len() const;
  std::string repr() const;
};

// ---- rerankers ------------------------------------------------------------

struct RerankerFrame {
  std::shared_ptr<core::Reranker> native;

  Object rerank(std::string_view query, const List& docs, std::uint64_t top_k) const;
  Object arerank(std::string_view query, const List& docs, std::uint64_t top_k) const;  // its awaitable twin
};

struct JinaReranker : RerankerFrame {
  static const ClassDef& definition();
};
struct CohereReranker : RerankerFrame {
  static const ClassDef& definition();
};
struct VoyageReranker : RerankerFrame {
  static const ClassDef& definition();
};

struct EnsembleReranker : RerankerFrame {
  std::size_t child_count = 0;
  float rrf_k = 60.0f;

  static const ClassDef& definition();
  std::string repr() const;
};

// ---- retrievers -----------------------------------------------------------

// What every retriever class holds: its native retriever and the Python
// objects it was built over (an embedder's callable may lead back to it).
struct RetrieverFrame {
  std::shared_ptr<tarnwick::retrieval::Retriever> native;
  SourceObjects sources;

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
  Object retrieve(std::string_view query, std::uint64_t k) const;
  Object aretrieve(std::string_view query, std::uint64_t k) const;  // its awaitable twin
};

struct VectorRetriever : RetrieverFrame {
  static const ClassDef& definition();
  static VectorRetriever create(const Object& embeddings, const Object& store);
};

struct RerankingRetriever : RetrieverFrame {
  static const ClassDef& definition();
};

struct HybridRetriever : RetrieverFrame {
  std::size_t child_count = 0;
  float rrf_k = 60.0f;

  static const ClassDef& definition();
  std::string repr() const;
};

struct EnsembleRetriever : RetrieverFrame {
  std::size_t child_count = 0;
  float rrf_k = 60.0f;

  static const ClassDef& definition();
  std::string repr() const;
};

struct RaceRetriever : RetrieverFrame {
  std::size_t child_count = 0;

  static const ClassDef& definition();
  std::string repr() const;
};

// "{float}": the shortest positional text that reads back as the same
// 32-bit float ("60", "0.5", "inf", "-inf", "NaN").
std::string shortest_float_text(float value);

}  // namespace tarnwick::py::retrieval
