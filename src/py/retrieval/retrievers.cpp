// The retriever classes: the dense retriever, the fusing composites, the race
// and the reranking retriever.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/waiting.hpp"
#include "tarnwick/retrieval/fusion.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/retrieval/rerank.hpp"

namespace tarnwick::py::retrieval {
namespace {

// CPython splits a docstring of this shape at the line holding the two dashes: what stands before
// it becomes __text_signature__, what follows becomes __doc__. This text ends at the separator, so
// a class bound with it shows a signature and an empty docstring. The `k` in it carries no
// default.
constexpr const char kRetrieveDoc[] = "retrieve($self, query, k)\n--\n\n";
constexpr const char kRerankingRetrieveDoc[] =
    "retrieve($self, query, k)\n--\n\n"
    "Asks the base for candidates (`over_fetch_k` of them, else four times `k` and at least\n"
    "20), has the reranker reorder them, and returns its best `k` as document dicts with the\n"
    "reranker's scores. Raises RuntimeError when the base or the reranker fails.";
constexpr const char kRaceRetrieveDoc[] =
    "retrieve($self, query, k)\n--\n\n"
    "Sends the query to every child at once and returns the first child's answer that\n"
    "succeeds (at most `k` document dicts), aborting the others. Raises RuntimeError when\n"
    "every child fails.";

constexpr std::string_view kVectorRetrieverDoc =
    "Dense retriever: embeds the query with `embeddings` and returns the nearest\n"
    "documents of the vector `store`, each with the store's score.";
constexpr std::string_view kHybridDoc =
    "Fans a query out across its child retrievers concurrently and fuses their\n"
    "results by reciprocal rank fusion. Children may be any mix of\n"
    "`VectorRetriever`, `RerankingRetriever` and `Bm25Index`.";
constexpr std::string_view kEnsembleRetrieverDoc =
    "Weighted reciprocal rank fusion across child retrievers, fanned out\n"
    "concurrently. One weight per child lets a precise retriever outweigh a noisy\n"
    "one; the number of weights must equal the number of children. `weights=None`\n"
    "gives equal weights (the same fusion as `HybridRetriever`), and a weight of\n"
    "0.0 silences a branch entirely.\n\n"
    "    ensemble = EnsembleRetriever([dense, bm25], weights=[0.7, 0.3])\n"
    "    hits = ensemble.retrieve(\"query\", k=5)";
constexpr std::string_view kRaceDoc =
    "Latency hedge: sends the query to every child at once and answers with the\n"
    "first child that succeeds (an empty list counts as success), cancelling the\n"
    "others and waiting for them to stop before it returns; for example a fast\n"
    "in-process `Bm25Index` raced against a slow remote store. Unlike\n"
    "`EnsembleRetriever` it never fuses: the result is one child's list. It fails\n"
    "only when every child failed.";
// With None, k=3 gives max(12, 20) = 20 candidates, k=5 also gives 20, and k=10 gives max(40, 20)
// = 40. The floor of 20 therefore matters only for k below 5.
constexpr std::string_view kRerankingDoc =
    "Two-stage retriever: pulls `over_fetch_k` candidates (max(4 * k, 20) when\n"
    "None) from `base` and lets `reranker` narrow and order them to `k`.";

// Turns an empty result of embedder_of into a Python TypeError, so VectorRetriever::create can use
// the returned pointer without checking it. The class names are message text only: embedder_of
// decides what is accepted, so a new embeddings class has to be added in both places.
std::shared_ptr<core::Embeddings> retriever_embedder(PyObject* object) {
  if (std::shared_ptr<core::Embeddings> embedder = embedder_of(object)) return embedder;
  throw PendingError(PyExc_TypeError,
                     "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                     "GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, or CachedEmbeddings");
}

// The children a composite takes: the list's items in order, each of a
// class that plays `role`; the first other one throws TypeError `refusal`.
std::vector<ExtractedRetriever> children_of(const List& children,
                                            const Role<std::shared_ptr<tarnwick::retrieval::Retriever>>& role,
                                            const char* refusal) {
  std::vector<ExtractedRetriever> extracted;
  // The list belongs to the caller, so its length is read again on each pass. The index stays
  // below the current length even if the list shrinks during the loop.
  for (Py_ssize_t index = 0; index < PyList_Size(children.get()); ++index) {
    std::optional<ExtractedRetriever> child = retriever_in(role, PyList_GetItem(children.get(), index));
    if (!child) throw PendingError(PyExc_TypeError, refusal);
    extracted.push_back(std::move(*child));
  }
  return extracted;
}

// The natives of `children`, each also registered as a source of the
// composite built over them.
std::vector<std::shared_ptr<tarnwick::retrieval::Retriever>> natives_of(std::vector<ExtractedRetriever>& children,
                                                                        SourceObjects& sources) {
  std::vector<std::shared_ptr<tarnwick::retrieval::Retriever>> natives;
  natives.reserve(children.size());
  for (ExtractedRetriever& child : children) {
    // The retriever is copied into the registration and moved only by the next line. Swapping the
    // two lines would register an empty pointer for this child. The Python object is moved out
    // here as well, so `children` holds only husks once the function returns.
    sources.add(std::move(child.source), child.retriever);
    natives.push_back(std::move(child.retriever));
  }
  return natives;
}

// Looks at the number of items, not at what they are. Its callers run it before children_of, so
// [1] is refused with ValueError for its length, while [1, 2] passes here and gets TypeError for
// its first item.
void require_two_children(const List& children, const char* refusal) {
  if (PyList_Size(children.get()) < 2) throw PendingError(PyExc_ValueError, refusal);
}

// The composites here are built in one order: check the list, extract the children, collect
// natives and sources together, make the native, bind the sources to it, and move both into the
// frame. A failure in the checks throws before any native composite exists.
HybridRetriever create_hybrid(const List& children, float rrf_k, std::optional<std::uint64_t> per_child_k) {
  require_two_children(children, "HybridRetriever needs at least 2 children");
  std::vector<ExtractedRetriever> extracted =
      children_of(children, kHybridChildRole, "each child must be VectorRetriever, RerankingRetriever, or Bm25Index");
  SourceObjects sources;
  auto natives = natives_of(extracted, sources);
  // Read before `natives` is moved into the composite. Afterwards the vector is left without its
  // elements and the repr would show no children.
  const std::size_t count = natives.size();
  // per_child_k stays optional all the way down, so an omitted value remains distinct from an
  // explicit 0. The documented fallback of 2 * k depends on the k of each call and so cannot be
  // filled in at construction.
  auto native = std::make_shared<tarnwick::retrieval::HybridRetriever>(
      std::move(natives), tarnwick::retrieval::FusionSettings{rrf_k, per_child_k});
  // Binding has to come before the return statement, which moves both `native` and `sources` into
  // the frame. After those moves there would be no pointer left to bind to.
  sources.bind(native);
  return HybridRetriever{{std::move(native), std::move(sources)}, count, rrf_k};
}

EnsembleRetriever create_ensemble_retriever(const List& children, std::optional<std::vector<float>> weights,
                                            float rrf_k, std::optional<std::uint64_t> per_child_k) {
  require_two_children(children, "EnsembleRetriever needs at least 2 children");
  // The ensemble role is wider than the hybrid one: it also takes a HybridRetriever. A hybrid can
  // thus sit inside an ensemble, while create_hybrid refuses a nested hybrid.
  std::vector<ExtractedRetriever> extracted =
      children_of(children, kEnsembleChildRole,
                  "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever");
  SourceObjects sources;
  auto natives = natives_of(extracted, sources);
  const std::size_t count = natives.size();
  const tarnwick::retrieval::FusionSettings settings{rrf_k, per_child_k};
  std::shared_ptr<tarnwick::retrieval::EnsembleRetriever> native;
  // This tests whether weights were given, not whether there are any. An empty list for two
  // children still goes to with_weights as zero weights; only None selects the equal-weight
  // constructor.
  if (weights) {
    native = tarnwick::retrieval::EnsembleRetriever::with_weights(std::move(natives), *weights, settings);
  } else {
    native = std::make_shared<tarnwick::retrieval::EnsembleRetriever>(std::move(natives), settings);
  }
  sources.bind(native);
  return EnsembleRetriever{{std::move(native), std::move(sources)}, count, rrf_k};
}

RaceRetriever create_race(const List& children) {
  // One child is enough for a race, since its answer can be returned as it is, whereas the two
  // fusing composites demand two. Only the empty list is refused here.
  if (PyList_Size(children.get()) == 0) throw PendingError(PyExc_ValueError, "RaceRetriever needs at least one child");
  std::vector<ExtractedRetriever> extracted;
  for (Py_ssize_t index = 0; index < PyList_Size(children.get()); ++index) {
    // No role is passed and the result is not tested, so a refusal and its message come from
    // extract_retriever itself. This is why the loop does not use children_of, which needs a role
    // and a refusal text.
    extracted.push_back(extract_retriever(PyList_GetItem(children.get(), index)));
  }
  SourceObjects sources;
  auto natives = natives_of(extracted, sources);
  const std::size_t count = natives.size();
  auto native = std::make_shared<tarnwick::retrieval::RaceRetriever>(std::move(natives));
  sources.bind(native);
  return RaceRetriever{{std::move(native), std::move(sources)}, count};
}

// `base` converts first (a VectorRetriever only), then `over_fetch_k`, then
// the reranker is checked.
RerankingRetriever create_reranking(const Shared<VectorRetriever>& base, const Object& reranker,
                                    std::optional<std::uint64_t> over_fetch_k) {
  // Runs before anything is registered or built, so a wrong reranker leaves nothing to undo. The
  // base needs no such check here because its parameter type already requires a VectorRetriever.
  std::shared_ptr<core::Reranker> native_reranker = extract_reranker(reranker.get());
  SourceObjects sources;
  // Registers the Python object of the base next to its native retriever, the same pairing
  // natives_of makes for list children. The native pointer is copied from the base, which stays
  // usable on its own and shares that retriever with the new one.
  sources.add(PyRef::borrow(base.object()), base->native);
  // A missing over_fetch_k is handed on as nullopt because the default depends on k, which is
  // known only at retrieve time. The test is for presence, so an explicit 0 is passed on as 0 and
  // does not turn into the default.
  auto native = std::make_shared<tarnwick::retrieval::RerankingRetriever>(
      base->native, std::move(native_reranker),
      over_fetch_k ? std::optional<std::size_t>(static_cast<std::size_t>(*over_fetch_k)) : std::nullopt);
  sources.bind(native);
  return RerankingRetriever{{std::move(native), std::move(sources)}};
}

// Each class's `retrieve` docstring: the race and the reranking retriever say
// what theirs does, the others keep the signature alone.
template <class T>
constexpr const char* kRetrieveDocOf = kRetrieveDoc;
// An explicit specialization must be declared before the first use that would instantiate the
// primary template for the same class. These therefore have to stay above the definitions that
// call retriever_class.
template <>
constexpr const char* kRetrieveDocOf<RerankingRetriever> = kRerankingRetrieveDoc;
template <>
constexpr const char* kRetrieveDocOf<RaceRetriever> = kRaceRetrieveDoc;
// And the stubs' documentation of those that keep the signature alone.
template <class T>
constexpr const char* kRetrieveStubDocOf = nullptr;
// The primary template gives nullptr, which is what the reranking and race classes get, as their
// runtime docstrings already describe the call. A new class that relies on the bare signature
// needs its own specialization here to be described in the stubs.
template <>
constexpr const char* kRetrieveStubDocOf<VectorRetriever> =
    "Embeds `query` and returns the store's `k` nearest documents as document dicts, best first, each with the "
    "store's score. Raises RuntimeError when the embedder or the store fails.";
template <>
constexpr const char* kRetrieveStubDocOf<HybridRetriever> =
    "Asks every child at once for `per_child_k` documents (else 2 * `k`) and fuses their lists by reciprocal rank "
    "fusion; returns the best `k` as document dicts with their fused scores. Raises RuntimeError when a child "
    "fails.";
template <>
constexpr const char* kRetrieveStubDocOf<EnsembleRetriever> =
    "Asks every child at once for `per_child_k` documents (else 2 * `k`, at least 1) and fuses their lists by "
    "reciprocal rank fusion, each weighed by its child's weight; returns the best `k` as document dicts with their "
    "fused scores. Raises RuntimeError when a child fails.";

// The table of a class of this file: its constructor, `retrieve`, its own
// entries, and its rows in the general retriever role and in `kSubsetRoles`,
// the subsets of the retrievers (retrieval.hpp) it belongs to as well.
template <class T, const auto&... kSubsetRoles>
ClassDef retriever_class(const char* name, std::string_view doc, Entry constructor,
                         std::same_as<Entry> auto... own_entries) {
  using Bind = py::Bind<T>;
  // Every row of roles yields the same `native` pointer of the frame; the roles differ only in
  // which consumers accept the class. Both packs may be empty: RaceRetriever passes no subset role
  // and so appears in the general role alone. Roles are fixed by this table, so leaving one out
  // makes the matching constructor refuse the class.
  return Bind::class_def(kModule, name, doc, {
      Bind::pickles_as_made(),
      constructor,
      Bind::template method<&RetrieverFrame::retrieve>("retrieve", kRetrieveDocOf<T>,
          kRetrieveTypes,
          kRetrieveStubDocOf<T>),
      Bind::template method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveRequiredKDoc,
          kAretrieveTypes),
      own_entries...,
      Bind::template yields<kRetrieverRole, &RetrieverFrame::native>(),
      Bind::template yields<kSubsetRoles, &RetrieverFrame::native>()...,
  });
}

}  // namespace

// The qualification is essential. An unqualified call would find this function itself, since the
// inner namespace hides the outer one, and would recurse without end.
std::string shortest_float_text(float value) { return tarnwick::retrieval::shortest_float_text(value); }

// The work owns a share of the native retriever and its own copy of the query. It therefore needs
// neither the frame nor the character buffer behind the string_view while it runs.
// MaxMarginalRelevanceRetriever binds this same member instead of having one of its own.
Object RetrieverFrame::retrieve(std::string_view query, std::uint64_t k) const {
  return documents_when_done([retriever = native, query = std::string(query), k] {
    return retriever->retrieve(query, static_cast<std::size_t>(k));
  });
}

Object RetrieverFrame::aretrieve(std::string_view query, std::uint64_t k) const {
  return aretrieve_of(*this, query, k);
}

const ClassDef& VectorRetriever::definition() {
  // A function-local static is built on the first call, once even when threads race for it, and
  // lives until the program ends, so the returned reference stays valid. The five subset roles let
  // this class serve as a base for compression, HyDE and evaluation and as a child of both fusing
  // composites.
  static const ClassDef definition =
      retriever_class<VectorRetriever, kCompressionBaseRole, kHydeBaseRole, kEvaluatedRetrieverRole, kHybridChildRole,
                 kEnsembleChildRole>(
          "VectorRetriever", kVectorRetrieverDoc,
          Bind<VectorRetriever>::constructor<&VectorRetriever::create>("(embeddings, store)",
              "(embeddings: PlainEmbedder | CachedEmbeddings, store: VectorStore)"));
  return definition;
}

// The embeddings are checked before the store, so when both arguments are wrong the error is about
// the embeddings.
VectorRetriever VectorRetriever::create(const Object& embeddings, const Object& store) {
  std::shared_ptr<core::Embeddings> embedder = retriever_embedder(embeddings.get());
  std::shared_ptr<tarnwick::retrieval::VectorStore> native_store = vector_store_of(store.get());
  if (native_store == nullptr) {
    throw PendingError(PyExc_TypeError,
                       "store must be MemoryVectorStore, HnswVectorStore, QdrantVectorStore, PgVectorStore, "
                       "ChromaVectorStore, or WeaviateVectorStore");
  }
  SourceObjects sources;
  // Passes a copy of `embedder`, because the next line moves the pointer into the native
  // retriever. Registering after that move would hand over an empty pointer.
  sources.add(PyRef::borrow(embeddings.get()), embedder);
  auto native = std::make_shared<tarnwick::retrieval::VectorRetriever>(std::move(embedder), std::move(native_store));
  sources.bind(native);
  return VectorRetriever{{std::move(native), std::move(sources)}};
}

const ClassDef& RerankingRetriever::definition() {
  static const ClassDef definition =
      retriever_class<RerankingRetriever, kCompressionBaseRole, kHydeBaseRole, kEvaluatedRetrieverRole, kHybridChildRole,
                 kEnsembleChildRole>(
          "RerankingRetriever", kRerankingDoc,
          Bind<RerankingRetriever>::constructor<&create_reranking>("(base, reranker, over_fetch_k=None)",
              "(base: VectorRetriever, reranker: Reranker, over_fetch_k: int | None)"));
  return definition;
}

const ClassDef& HybridRetriever::definition() {
  // Compared with VectorRetriever this leaves out the hybrid child role and the evaluated
  // retriever role. The first omission is what keeps a hybrid from being nested in another hybrid.
  static const ClassDef definition =
      retriever_class<HybridRetriever, kCompressionBaseRole, kHydeBaseRole, kEnsembleChildRole>(
          "HybridRetriever", kHybridDoc,
          Bind<HybridRetriever>::constructor<&create_hybrid>("(children, rrf_k=60.0, per_child_k=None)",
              "(children: list[HybridChild], rrf_k: float, per_child_k: int | None)"),
          Bind<HybridRetriever>::repr<&HybridRetriever::repr>());
  return definition;
}

std::string HybridRetriever::repr() const {
  return fmt::format("HybridRetriever(children={}, rrf_k={})", child_count, shortest_float_text(rrf_k));
}

const ClassDef& EnsembleRetriever::definition() {
  // No subset role is named, so an ensemble plays the general retriever role only. create_race
  // does not restrict its children to a subset, but the hybrid, ensemble and MMR constructors look
  // for subset roles that this class does not have. Its constructor entry also names
  // kInvalidInputValueErrors, which the other retriever constructors here do not.
  static const ClassDef definition = retriever_class<EnsembleRetriever>(
      "EnsembleRetriever", kEnsembleRetrieverDoc,
      Bind<EnsembleRetriever>::constructor<&create_ensemble_retriever, kInvalidInputValueErrors>(
          "(children, weights=None, rrf_k=60.0, per_child_k=None)",
          "(children: list[EnsembleChild], weights: Sequence[float] | None, rrf_k: float, per_child_k: int | None)"),
      Bind<EnsembleRetriever>::repr<&EnsembleRetriever::repr>());
  return definition;
}

std::string EnsembleRetriever::repr() const {
  return fmt::format("EnsembleRetriever(children={}, rrf_k={})", child_count, shortest_float_text(rrf_k));
}

const ClassDef& RaceRetriever::definition() {
  static const ClassDef definition =
      retriever_class<RaceRetriever>("RaceRetriever", kRaceDoc,
                                     Bind<RaceRetriever>::constructor<&create_race>("(children)",
                                         "(children: list[Retriever])"),
                                     Bind<RaceRetriever>::repr<&RaceRetriever::repr>());
  return definition;
}

std::string RaceRetriever::repr() const { return fmt::format("RaceRetriever(children={})", child_count); }

}  // namespace tarnwick::py::retrieval
