// The retrievers that answer with whole parent documents, their document
// store, and the time-weighted retriever.
#include "retrieval/parents.hpp"

#include "retrieval/contents.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "documents/documents.hpp"
#include "embeddings/extract.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/waiting.hpp"
#include "splitters/splitters.hpp"
#include "tarnwick/fanout/embed_concurrent.hpp"
#include "tarnwick/retrieval/doc_store.hpp"
#include "tarnwick/retrieval/parent.hpp"
#include "tarnwick/retrieval/time_weighted.hpp"

namespace tarnwick::py::retrieval {
namespace {

// Binds a document store and three retrievers: two that search small embedded texts and answer
// with the parent documents they belong to, and one that mixes similarity with recency. The
// retrievers' create functions check their Python arguments, share the natives with a new native
// retriever and record the embedder as a source. Indexing and adding convert Python lists to
// native values first and call block_on afterwards, so a malformed argument raises before the
// native is called. A parent store is shared between its Python object and the retrievers built
// over it, which is how it fills.
constexpr std::string_view kMemoryDocStoreDoc =
    "In-process hash-map store of parent documents, for `ParentDocumentRetriever`\n"
    "and `MultiVectorRetriever`. Nothing is durable: the documents are lost when\n"
    "the process ends.";

constexpr std::string_view kParentDocumentDoc =
    "Embeds small chunks for precision and returns their large parents for\n"
    "context. Indexing is not atomic: the parents are stored first, the children\n"
    "after them, so a failure part-way leaves the parents stored. Indexing the\n"
    "same parents (with their ids) again replaces their children.\n\n"
    "    splitter = RecursiveCharacterSplitter(chunk_size=200)\n"
    "    retriever = ParentDocumentRetriever(child_splitter=splitter,\n"
    "        vector_store=MemoryVectorStore(), embeddings=embedder,\n"
    "        parent_store=MemoryDocStore())\n"
    "    retriever.index_documents([{\"id\": \"guide\", \"content\": long_text}])\n"
    "    hits = retriever.retrieve(\"query\", k=2)   # full parent documents";

// An item with four perspectives becomes four embedded texts but one stored parent, so two hits on
// the same parent still return it once.
constexpr std::string_view kMultiVectorDoc =
    "The caller supplies N perspectives per parent (a summary, hypothetical\n"
    "questions, raw chunks, key entities); a hit on any perspective retrieves the\n"
    "parent. Unlike `ParentDocumentRetriever`, which derives its perspectives\n"
    "through a `ChildSplitter`, the caller generates them, typically through a\n"
    "structured-output model call. Indexing spreads the embedding work over\n"
    "concurrent chunks through `embed_documents_concurrent`, so a large index takes\n"
    "time in proportion to the number of chunks divided by the concurrency.\n"
    "Indexing is not atomic: the parents are stored first, the perspectives after\n"
    "them; indexing a parent again replaces its perspectives.\n\n"
    "    retriever = MultiVectorRetriever(MemoryVectorStore(), embedder, MemoryDocStore())\n"
    "    retriever.index([{\"parent\": {\"id\": \"p1\", \"content\": report},\n"
    "                      \"perspectives\": [\"Summary: quarterly revenue grew.\",\n"
    "                                       \"How did revenue change?\",\n"
    "                                       \"Which region grew fastest?\"]}])\n"
    "    hits = retriever.retrieve(\"revenue growth\", k=2)";

// Worked example with decay_rate=0.01: a hit of similarity 0.60 used 24 hours ago scores 0.60 +
// 0.99^24, about 1.39, and beats one of similarity 0.75 last used 100 hours ago, at 0.75 +
// 0.99^100, about 1.12. A store that reports a distance of 0.25 contributes a similarity of 1 /
// 1.25 = 0.8.
constexpr std::string_view kTimeWeightedDoc =
    "Ranks vector hits by similarity plus a recency boost that decays\n"
    "exponentially with the hours since a document was last used: suited to agent\n"
    "memory and chat-history retrieval, where recent turns matter more than older\n"
    "ones even at lower cosine similarity.\n\n"
    "    `combined_score = similarity_score + (1 - decay_rate)^hours_since_access`\n\n"
    "Every retrieved document has its last access bumped to now, so frequently\n"
    "used documents stay surfaced. The access log lives in memory, is never\n"
    "pruned and grows with every id added or returned. Where a store's scores\n"
    "are distances, the similarity is 1 / (1 + distance).\n\n"
    "    store = MemoryVectorStore()\n"
    "    memory = TimeWeightedRetriever(embedder, store, decay_rate=0.01)\n"
    "    memory.add_documents(docs, vectors)\n"
    "    hits = memory.retrieve(\"what did we decide?\", k=5)";

constexpr const char kVectorStoreRefusal[] =
    "vector_store must be MemoryVectorStore / HnswVectorStore / QdrantVectorStore / PgVectorStore / "
    "ChromaVectorStore / WeaviateVectorStore";

// Goes by role, not by a list of classes: the splitter's class must yield kChildSplitterRole. Any
// other object ends in the TypeError, so the caller tests nothing itself.
std::shared_ptr<const tarnwick::splitters::ChildSplitter> child_splitter_of(PyObject* object) {
  if (auto splitter = yielded_in(py::splitters::kChildSplitterRole, object)) return std::move(*splitter);
  throw PendingError(PyExc_TypeError,
                     "child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, "
                     "HtmlHeaderSplitter");
}

// Turns the nullptr of vector_store_of into a TypeError. The wording comes from the caller because
// the argument is called `vector_store` in two constructors and `store` in the third.
std::shared_ptr<tarnwick::retrieval::VectorStore> store_or_throw(PyObject* object, const char* refusal) {
  std::shared_ptr<tarnwick::retrieval::VectorStore> store = vector_store_of(object);
  if (store == nullptr) throw PendingError(PyExc_TypeError, refusal);
  return store;
}

// Bundles the concurrent embedding function with its limits. With chunk_size 1024 and concurrency
// 4, 3000 texts make chunks of 1024, 1024 and 952, and all three fit within the limit at once.
tarnwick::retrieval::ChunkedEmbedding chunked(std::uint64_t chunk_size, std::uint64_t concurrency) {
  return {&fanout::embed_documents_concurrent, chunk_size, concurrency};
}

ParentDocumentRetriever create_parent_document(const Object& child_splitter, const Object& vector_store,
                                               const Object& embeddings, const Shared<MemoryDocStore>& parent_store,
                                               std::uint64_t child_k_factor) {
  // Arguments are checked in the order splitter, store, embedder, and the first that fails decides
  // the error. No retriever exists yet at that point, so a refusal leaves nothing half made.
  std::shared_ptr<const tarnwick::splitters::ChildSplitter> splitter = child_splitter_of(child_splitter.get());
  std::shared_ptr<tarnwick::retrieval::VectorStore> store = store_or_throw(vector_store.get(), kVectorStoreRefusal);
  std::shared_ptr<core::Embeddings> embedder = embedder_of(embeddings.get());
  // embedder_of reports an unknown class as nullptr without raising, so the refusal has to be made
  // here, before the pointer goes into ParentLinks.
  if (embedder == nullptr) throw PendingError(PyExc_TypeError, "embeddings must be a tarnwick Embeddings type");
  SourceObjects sources;
  // embedder_of gives back only the native, so the Python object is taken from the argument
  // itself. The pair is added before `embedder` is moved into ParentLinks and left empty.
  sources.add(PyRef::borrow(embeddings.get()), embedder);
  // The provider embedders are called in chunks of 1024 texts, four at once.
  auto native = std::make_shared<tarnwick::retrieval::ParentDocumentRetriever>(
      std::move(splitter), tarnwick::retrieval::ParentLinks{std::move(store), std::move(embedder),
                                                            parent_store->native, child_k_factor, chunked(1024, 4),
                                                            std::nullopt});
  // bind takes the finished native, so it cannot run earlier, and it has to precede the move of
  // `sources` into the result.
  sources.bind(native);
  return ParentDocumentRetriever{{native, std::move(sources)}, native};
}

MultiVectorRetriever create_multi_vector(const Object& vector_store, const Object& embeddings,
                                         const Shared<MemoryDocStore>& parent_store, std::uint64_t child_k_factor,
                                         std::uint64_t embed_chunk_size, std::uint64_t embed_concurrency) {
  std::shared_ptr<tarnwick::retrieval::VectorStore> store = store_or_throw(vector_store.get(), kVectorStoreRefusal);
  // Unlike embedder_of in the other two retrievers, this extractor returns the native embedder
  // together with its Python source, so the source is moved out of the result rather than borrowed
  // from the argument.
  embeddings::ExtractedEmbeddings embedder = embeddings::extract_embeddings_with_source(embeddings.get());
  SourceObjects sources;
  sources.add(std::move(embedder.source), embedder.embedder);
  // `parent_store->native` is copied as a pointer, not moved: the Python store and the retriever
  // share one native, and parents indexed here count in the store's len(). The embedding limits
  // come from the caller, where create_parent_document fixes them.
  auto native = std::make_shared<tarnwick::retrieval::MultiVectorRetriever>(tarnwick::retrieval::ParentLinks{
      std::move(store), std::move(embedder.embedder), parent_store->native, child_k_factor,
      chunked(embed_chunk_size, embed_concurrency), std::nullopt});
  sources.bind(native);
  return MultiVectorRetriever{{native, std::move(sources)}, native};
}

TimeWeightedRetriever create_time_weighted(const Object& embeddings, const Object& store, double decay_rate,
                                           std::uint64_t over_fetch_factor) {
  // The embedder is checked before the store here, the reverse of create_parent_document, so with
  // both wrong the message names `embeddings`.
  std::shared_ptr<core::Embeddings> embedder = embedder_of(embeddings.get());
  if (embedder == nullptr) throw PendingError(PyExc_TypeError, "embeddings must be a tarnWick Embeddings type");
  std::shared_ptr<tarnwick::retrieval::VectorStore> native_store =
      store_or_throw(store.get(), "store must be a tarnWick VectorStore type");
  SourceObjects sources;
  sources.add(PyRef::borrow(embeddings.get()), embedder);
  auto native = std::make_shared<tarnwick::retrieval::TimeWeightedRetriever>(std::move(embedder),
                                                                             std::move(native_store));
  // Both settings go in before the object is handed out, so no retrieve can run without them. The
  // Python float arrives as a double and passes through nearest_float first.
  native->with_decay_rate(core::nearest_float(decay_rate)).with_over_fetch_factor(over_fetch_factor);
  sources.bind(native);
  // One pointer is enough: this class has its own retrieve in place of the frame's, so `native`
  // can be moved once bind is done with it.
  return TimeWeightedRetriever{std::move(native), std::move(sources)};
}

// One item of MultiVectorRetriever.index: {"parent": str | doc dict,
// "perspectives": [str, ...]}; other keys are ignored.
tarnwick::retrieval::MultiVectorRetriever::Item item_from_py(PyObject* item) {
  // Shape errors (not a dict, a missing key, perspectives that are no list) raise ValueError,
  // while a parent of the wrong type raises TypeError. `parent` is dealt with first, so its error
  // wins when both keys are bad.
  if (!PyDict_Check(item)) throw PendingError(PyExc_ValueError, "each item must be a dict {parent, perspectives}");
  PyObject* parent = documents::own_item(item, "parent");
  if (parent == nullptr) throw PendingError(PyExc_ValueError, "missing 'parent' key");
  tarnwick::retrieval::MultiVectorRetriever::Item parsed;
  // A bare string is shorthand for a document with that content: {"parent": "Q3 report",
  // "perspectives": ["Summary"]} sets parent.content to "Q3 report" and leaves the parent's other
  // fields as a new Item has them.
  if (PyUnicode_Check(parent)) {
    parsed.parent.content = from_python<std::string>(parent);
  } else if (PyDict_Check(parent)) {
    parsed.parent = documents::doc_from_py(parent);
  } else {
    throw PendingError(PyExc_TypeError, "parent must be a str or doc dict");
  }
  PyObject* perspectives = documents::own_item(item, "perspectives");
  if (perspectives == nullptr) throw PendingError(PyExc_ValueError, "missing 'perspectives' key");
  // Only a list or a subclass of it passes. A plain string is refused here rather than read letter
  // by letter, a tuple is refused too, and an empty list goes through with no perspectives.
  if (!PyList_Check(perspectives)) throw PendingError(PyExc_ValueError, "'perspectives' must be a list of str");
  for (Py_ssize_t index = 0; index < PyList_Size(perspectives); ++index) {
    parsed.perspectives.push_back(from_python<std::string>(PyList_GetItem(perspectives, index)));
  }
  return parsed;
}

}  // namespace

// ---- MemoryDocStore -------------------------------------------------------

const ClassDef& MemoryDocStore::definition() {
  using Bind = py::Bind<MemoryDocStore>;
  // The constructor takes no arguments, so a pickle has to carry the documents separately;
  // doc_store_content and restore_doc_store are the pair registered for that. The static is built
  // on the first call and the same definition is returned afterwards.
  static const ClassDef definition = Bind::class_def(kModule, "MemoryDocStore", kMemoryDocStoreDoc, {
      Bind::constructor<&MemoryDocStore::create>("()",
          "()"),
      Bind::pickles_with_content<&doc_store_content, &restore_doc_store>(),
      Bind::len<&MemoryDocStore::len>(),
      Bind::repr<&MemoryDocStore::repr>(),
  });
  return definition;
}

MemoryDocStore MemoryDocStore::create() {
  // Held by shared_ptr because create_parent_document and create_multi_vector take a share of it;
  // with a separate copy, indexing would not show in this object's len().
  return MemoryDocStore{std::make_shared<tarnwick::retrieval::MemoryDocStore>()};
}

std::size_t MemoryDocStore::len() const { return native->len(); }

std::string MemoryDocStore::repr() const { return fmt::format("MemoryDocStore(len={})", native->len()); }

// ---- ParentDocumentRetriever ------------------------------------------------

const ClassDef& ParentDocumentRetriever::definition() {
  using Bind = py::Bind<ParentDocumentRetriever>;
  // Three roles are yielded, so this class is taken by extract_retriever and can also be the base
  // of a MultiQueryRetriever or a HydeRetriever. Each role hands out the frame's `native`.
  static const ClassDef definition = Bind::class_def(kModule, "ParentDocumentRetriever", kParentDocumentDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_parent_document>(
          "(child_splitter, vector_store, embeddings, parent_store, child_k_factor=4)",
          "(child_splitter: ChildSplitter, vector_store: VectorStore, embeddings: PlainEmbedder | CachedEmbeddings, "
          "parent_store: "
          "MemoryDocStore, child_k_factor: int)"),
      Bind::method<&ParentDocumentRetriever::index_documents>(
          "index_documents",
          "index_documents($self, docs)\n--\n\n"
          "Index parent documents: split each into children, embed them in concurrent\n"
          "batches, add them to the vector store and store the parents (first).\n"
          "Returns the parent ids in input order.",
          "(docs: _Documents) -> list[str]"),
      Bind::method<&RetrieverFrame::retrieve>(
          "retrieve",
          "retrieve($self, query, k=4)\n--\n\n"
          "Return full parent documents, not child chunks.",
          kRetrieveTypes),
      Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::yields<kRetrieverRole, &RetrieverFrame::native>(),
      Bind::yields<kCompressionBaseRole, &RetrieverFrame::native>(),
      Bind::yields<kHydeBaseRole, &RetrieverFrame::native>(),
  });
  return definition;
}

std::vector<std::string> ParentDocumentRetriever::index_documents(const List& docs) const {
  // Reading the Python list ends before block_on starts; the closure below holds native documents
  // and its own share of the retriever, no Python objects.
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  // `mutable` lets the body move the captured documents into the native call, which saves a copy
  // but makes the closure good for a single run.
  return block_on([retriever = parents, documents = std::move(documents)]() mutable {
    return retriever->index_documents(std::move(documents));
  });
}

// ---- MultiVectorRetriever -------------------------------------------------

const ClassDef& MultiVectorRetriever::definition() {
  using Bind = py::Bind<MultiVectorRetriever>;
  // Only kRetrieverRole is yielded, so HydeRetriever and MultiQueryRetriever refuse this class as
  // a base. Search width at child_k_factor=4: k=2 asks for 8 perspectives, raised to the minimum
  // of 16, and k=5 asks for 20.
  static const ClassDef definition = Bind::class_def(kModule, "MultiVectorRetriever", kMultiVectorDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_multi_vector>(
          "(vector_store, embeddings, parent_store, child_k_factor=4, embed_chunk_size=1024, "
          "embed_concurrency=4)",
          "(vector_store: VectorStore, embeddings: Embedder, parent_store: MemoryDocStore, child_k_factor: "
          "int, embed_chunk_size: int, embed_concurrency: int)"),
      Bind::method<&MultiVectorRetriever::index>(
          "index",
          "index($self, items)\n--\n\n"
          "Index a list of dicts {\"parent\": doc dict or str, \"perspectives\": [str, ...]}.\n"
          "Returns the parent ids in input order. The perspectives are embedded in\n"
          "concurrent chunks through `embed_documents_concurrent`.",
          "(items: list[dict[str, Any]]) -> list[str]"),
      Bind::method<&RetrieverFrame::retrieve>("retrieve", "retrieve($self, query, k=4)\n--\n\n",
          kRetrieveTypes,
          "Embeds `query`, searches the vector store for `child_k_factor` * `k` perspectives (at least 16), and "
          "returns the parents of the nearest, at most `k`, each once, in the order of their best hit, as the "
          "document dicts the parent store holds. Raises RuntimeError when the embedder or a store fails."),
      Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::repr<&MultiVectorRetriever::repr>(),
      Bind::yields<kRetrieverRole, &RetrieverFrame::native>(),
  });
  return definition;
}

std::vector<std::string> MultiVectorRetriever::index(const List& items) const {
  std::vector<tarnwick::retrieval::MultiVectorRetriever::Item> parsed;
  // The whole list is parsed before anything is indexed, so a bad tenth item raises with the first
  // nine not stored. The size is read afresh on each pass, which keeps `index` in range should the
  // list change length during a conversion. An empty list still reaches the native, with no items.
  for (Py_ssize_t index = 0; index < PyList_Size(items.get()); ++index) {
    parsed.push_back(item_from_py(PyList_GetItem(items.get(), index)));
  }
  return block_on([retriever = parents, parsed = std::move(parsed)]() mutable {
    return retriever->index(std::move(parsed));
  });
}

std::string MultiVectorRetriever::repr() const {
  // The factor is read from the native, so the text shows the value in use, for example
  // MultiVectorRetriever(child_k_factor=4).
  return fmt::format("MultiVectorRetriever(child_k_factor={})", parents->child_k_factor());
}

// ---- TimeWeightedRetriever ------------------------------------------------

const ClassDef& TimeWeightedRetriever::definition() {
  using Bind = py::Bind<TimeWeightedRetriever>;
  // A content pair is registered for pickling because the access log grows after construction and
  // the constructor arguments cannot rebuild it. No role is yielded, so extract_retriever and the
  // bases of the model-driven retrievers do not take this class. aretrieve comes from the
  // aretrieve_of template rather than from the frame.
  static const ClassDef definition = Bind::class_def(kModule, "TimeWeightedRetriever", kTimeWeightedDoc, {
      Bind::constructor<&create_time_weighted>("(embeddings, store, decay_rate=0.01, over_fetch_factor=4)",
          "(embeddings: PlainEmbedder | CachedEmbeddings, store: VectorStore, decay_rate: float, over_fetch_factor: "
          "int)"),
      Bind::pickles_with_content<&time_weighted_content, &restore_time_weighted>(),
      Bind::method<&TimeWeightedRetriever::retrieve>("retrieve", "retrieve($self, query, k=4)\n--\n\n",
          kRetrieveTypes,
          "Embeds `query`, takes `over_fetch_factor` * `k` hits of the store, scores each by its similarity plus "
          "the recency boost of its last access, and returns the best `k` as document dicts with those scores; "
          "their last access becomes now. Raises RuntimeError when the embedder or the store fails."),
      Bind::method<&aretrieve_of<TimeWeightedRetriever>>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::method<&TimeWeightedRetriever::add_documents>(
          "add_documents",
          "add_documents($self, docs, embeddings)\n--\n\n"
          "Add documents and initialise their last-access timestamps to \"now\".\n"
          "Returns the assigned ids.",
          "(docs: _Documents, embeddings: list[list[float]]) -> list[str]"),
      Bind::method<&TimeWeightedRetriever::access_log>(
          "access_log",
          "access_log($self)\n--\n\n"
          "Snapshot of (id, last_accessed_ms) \u2014 useful for observability\n"
          "dashboards showing which docs the system is actually using.",
          "() -> list[dict[str, Any]]"),
  });
  return definition;
}

Object TimeWeightedRetriever::retrieve(std::string_view query, std::uint64_t k) const {
  // With k=5 and over_fetch_factor=4 the store is asked for 20 hits and 5 survive the rescoring,
  // so a recently used document ranked eighteenth by similarity can still come first. The call is
  // const but changes the shared native: returned documents get a new last access, and the same
  // query may rank differently next time.
  return documents_when_done([retriever = native, query = std::string(query), k] {
    return retriever->retrieve(query, static_cast<std::size_t>(k));
  });
}

std::vector<std::string> TimeWeightedRetriever::add_documents(const List& docs, const List& embeddings) const {
  // Documents are converted before vectors, so an error in `docs` is raised first, and either
  // error comes before the native has stored or logged anything.
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  std::vector<core::Embedding> vectors = embeddings_from_py(embeddings);
  return block_on([retriever = native, documents = std::move(documents), vectors = std::move(vectors)]() mutable {
    return retriever->add_documents(std::move(documents), std::move(vectors));
  });
}

Object TimeWeightedRetriever::access_log() const {
  // The local vector fixes the entries for the whole call: the list is sized from it and filled
  // from it, so later accesses cannot make the two disagree.
  const std::vector<tarnwick::retrieval::AccessEntry> entries = native->access_log();
  // PyList_New leaves its slots empty, so every one must be set before the list reaches Python;
  // the loop does so by running over the same size. An empty log gives an empty list.
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) throw PythonErrorSet{};
  for (std::size_t index = 0; index < entries.size(); ++index) {
    Object entry = dict_of({{"id", entries[index].id},
                            {"last_accessed_ms", entries[index].last_accessed_ms}});
    // PyList_SetItem takes over the reference even when it fails, so `entry` gives its own up with
    // release() and must not drop it again. On failure the throw destroys `list`, and with it the
    // entries set so far.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), entry.release()) != 0) throw PythonErrorSet{};
  }
  return list;
}

}  // namespace tarnwick::py::retrieval
