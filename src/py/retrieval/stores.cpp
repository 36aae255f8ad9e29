// The store classes: MemoryVectorStore and HnswVectorStore, and the
// conventions every store class shares (StoreFrame).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "binding/float_lists.hpp"
#include "binding/float_rows.hpp"
#include "documents/documents.hpp"
#include "retrieval/contents.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/waiting.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace tarnwick::py::retrieval {
namespace {

constexpr const char kAddDoc[] =
    "add($self, docs, embeddings)\n--\n\n"
    "Add documents with pre-computed embeddings.\n"
    "`docs` is a list of dicts `{content, id?, metadata?}`;\n"
    "`embeddings` is a list of list[float] with matching length.";

constexpr std::string_view kMemoryStoreDoc =
    "In-memory vector store: an exact cosine scan over every stored vector.\n"
    "Suited to tests and corpora of fewer than 10,000 documents; for production,\n"
    "a persistent store such as Qdrant is the better choice.";
constexpr std::string_view kHnswStoreDoc =
    "Embedded approximate-nearest-neighbour vector store (an HNSW graph in this\n"
    "process). An add inserts its documents into the graph while searches go on;\n"
    "the graph is built lazily, on the first search, and rebuilt whole only after\n"
    "a bulk load larger than it, when deletions have left too much of it dead, or\n"
    "when a vector is wider than its points.";

// `pickling`: the row that carries the store's content into a pickle.
template <class T>
ClassDef store_class(const char* name, std::string_view doc, Entry constructor, Entry add, Entry pickling) {
  using Bind = py::Bind<T>;
  // The rows for adding and pickling come in as arguments because they differ by store:
  // MemoryVectorStore binds an `add` of its own, HnswVectorStore the one of the frame. The Python
  // name is "delete", a keyword in C++, hence the member called remove. The role row is what makes
  // a store acceptable to the retriever constructors.
  return Bind::class_def(kModule, name, doc, {
      constructor,
      add,
      pickling,
      Bind::template method<&StoreFrame::similarity_search>("similarity_search", kStoreSearchSignature,
          kStoreSearchTypes,
          kStoreSearchStubDoc),
      Bind::template method<&StoreFrame::remove>("delete", kStoreDeleteSignature,
          kStoreDeleteTypes,
          kStoreDeleteStubDoc),
      Bind::template len<&StoreFrame::len>(),
      Bind::template yields<kVectorStoreRole, &StoreFrame::native>(),
  });
}

}  // namespace

// Both overloads copy the numbers into native vectors, so the result no longer depends on the
// Python lists and can be used while the lock is released.
std::vector<core::Embedding> embeddings_from_py(const List& embeddings) { return read_float_lists(embeddings.get()); }
std::vector<core::Embedding> embeddings_from_py(const VectorBatch& embeddings) {
  return read_float_lists(embeddings.rows.get());
}

std::vector<std::string> StoreFrame::add(const List& docs, const VectorBatch& embeddings) const {
  // Documents and vectors are converted before block_on because reading Python objects needs the
  // lock. The closure refers to these locals and empties them by moving, which works because
  // block_on returns the ids only after the work has run.
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  std::vector<core::Embedding> vectors = embeddings_from_py(embeddings);
  return block_on([store = native, &documents, &vectors] { return store->add(std::move(documents), std::move(vectors)); });
}

Object StoreFrame::similarity_search(std::vector<float> query_embedding, std::uint64_t k,
                                     std::optional<Dict> filter) const {
  // None and an empty dict are kept apart: None leaves the optional empty and the store receives a
  // null pointer, whereas an empty dict gives it a pointer to a filter without entries.
  std::optional<tarnwick::retrieval::MetadataFilter> metadata_filter;
  if (filter) metadata_filter = documents::metadata_from_py(filter->get());
  // The query and the filter are captured by reference because this call stays on the stack until
  // the documents are there. asimilarity_search returns earlier and therefore has to move them
  // into its closure.
  return documents_when_done([store = native, &query_embedding, k, &metadata_filter] {
    return store->similarity_search(query_embedding, static_cast<std::size_t>(k),
                                    metadata_filter ? &*metadata_filter : nullptr);
  });
}

void StoreFrame::remove(std::vector<std::string> ids) const {
  block_on([store = native, &ids] { store->remove(ids); });
}

Object StoreFrame::aadd(const List& docs, const VectorBatch& embeddings) const {
  // The conversions happen in the capture list, that is at the call itself, so malformed input
  // raises there and not when the result is awaited. `mutable` is needed to move the captured
  // lists into the store, after which the closure is spent and must not run a second time.
  return awaitable(
      [store = native, documents = documents::docs_from_py(docs), vectors = embeddings_from_py(embeddings)]() mutable {
        return store->add(std::move(documents), std::move(vectors));
      },
      [](std::vector<std::string>&& ids) { return to_python(std::move(ids)); });
}

Object StoreFrame::asimilarity_search(std::vector<float> query_embedding, std::uint64_t k,
                                      std::optional<Dict> filter) const {
  std::optional<tarnwick::retrieval::MetadataFilter> metadata_filter;
  if (filter) metadata_filter = documents::metadata_from_py(filter->get());
  // The closure owns the query and the filter, since this function's locals are gone by the time
  // the search runs. The pointer given to the store leads into the closure's own optional, which
  // lives as long as the call that uses it.
  return documents_awaited([store = native, query_embedding = std::move(query_embedding), k,
                            metadata_filter = std::move(metadata_filter)] {
    return store->similarity_search(query_embedding, static_cast<std::size_t>(k),
                                    metadata_filter ? &*metadata_filter : nullptr);
  });
}

Object StoreFrame::aremove(std::vector<std::string> ids) const {
  // The second callable produces the Python result and has to return a reference it owns, so None
  // goes through Py_NewRef.
  return awaitable([store = native, ids = std::move(ids)] { store->remove(ids); }, [] { return Py_NewRef(Py_None); });
}

std::size_t StoreFrame::len() const {
  return block_on([store = native] { return store->len(); });
}

const ClassDef& MemoryVectorStore::definition() {
  static const ClassDef definition = store_class<MemoryVectorStore>(
      "MemoryVectorStore", kMemoryStoreDoc, Bind<MemoryVectorStore>::constructor<&MemoryVectorStore::create>("()",
          "()"),
      Bind<MemoryVectorStore>::method<&MemoryVectorStore::add>("add", kAddDoc,
          kStoreAddTypes),
      Bind<MemoryVectorStore>::pickles_with_content<&memory_store_content, &restore_memory_store>());
  return definition;
}

// Returns the same ids as the frame's add but reuses the callers' str objects where possible. The
// path is: read the documents and note their id objects, add the rows with native code, then fill
// a list by taking each id either from the notes or from the store's answer.
Object MemoryVectorStore::add(const List& docs, const VectorBatch& embeddings) const {
  std::vector<Object> given_ids;
  std::vector<core::Document> documents = documents::docs_from_py(docs, &given_ids);
  // Takes the embeddings as FloatRows, which add_rows accepts through rows(), where the frame's
  // version builds one vector per document with embeddings_from_py.
  const FloatRows rows = from_python<FloatRows>(embeddings.rows.get());
  // The frame knows the store only through its base type, and add_rows belongs to the memory
  // store. The cast to a reference throws std::bad_cast on a mismatch; create always puts a memory
  // store here.
  auto& store = dynamic_cast<stores::memory::MemoryVectorStore&>(*native);
  const std::vector<std::string> ids =
      block_on([&store, &documents, &rows] { return store.add_rows(std::move(documents), rows.rows()); });
  // The store keeps a document's own id as it is: a batch's ids cost no new
  // strings but the generated ones (and the references taken as the
  // documents were read go into the list).
  const Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) throw PythonErrorSet{};
  // given_ids and ids run in parallel, one entry per document. For a batch with ids "a" and none,
  // slot 0 receives the caller's own "a" object and slot 1 a new string made from the generated
  // ids[1].
  for (std::size_t index = 0; index < ids.size(); ++index) {
    Object& given = given_ids[index];
    // Only an exact str is reused; an instance of a str subclass is replaced by a plain str.
    // release() gives up the held reference, which PyList_SetItem then takes over, so no count has
    // to be adjusted. If a conversion fails, the throw frees the list, whose unfilled slots are
    // still null.
    PyObject* const id = given && PyUnicode_CheckExact(given.get()) ? given.release() : to_python(ids[index]);
    if (id == nullptr) throw PythonErrorSet{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), id);  // steals id
  }
  return list;
}

MemoryVectorStore MemoryVectorStore::create() {
  return MemoryVectorStore{{std::make_shared<stores::memory::MemoryVectorStore>()}};
}

const ClassDef& HnswVectorStore::definition() {
  // The pickling row names a pair of functions, one that reads the content out and one that
  // restores it, so both must agree on the format.
  static const ClassDef definition = store_class<HnswVectorStore>(
      "HnswVectorStore", kHnswStoreDoc,
      Bind<HnswVectorStore>::constructor<&HnswVectorStore::create>("(ef_search=64, ef_construction=200)",
          "(ef_search: int, ef_construction: int)"),
      Bind<HnswVectorStore>::method<&StoreFrame::add>("add", kStoreAddSignature,
          kStoreAddTypes,
          kStoreAddStubDoc),
      Bind<HnswVectorStore>::pickles_with_content<&hnsw_store_content, &restore_hnsw_store>());
  return definition;
}

// In an HNSW index ef_search is the size of the candidate list during a query and ef_construction
// the one during insertion. Larger values improve recall and cost time, in searches and in
// building respectively.
HnswVectorStore HnswVectorStore::create(std::uint64_t ef_search, std::uint64_t ef_construction) {
  return HnswVectorStore{{std::make_shared<stores::hnsw::HnswVectorStore>(static_cast<std::size_t>(ef_search),
                                                                          static_cast<std::size_t>(ef_construction))}};
}

}  // namespace tarnwick::py::retrieval
