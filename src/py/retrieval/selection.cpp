// The MMR retriever and the document-selection functions.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binding/float_lists.hpp"
#include "binding/float_rows.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "embeddings/extract.hpp"
#include "retrieval/compressors.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/model_driven.hpp"
#include "tarnwick/retrieval/selection.hpp"

namespace tarnwick::py::retrieval {
namespace {

// In the usual formula a candidate scores lambda * relevance - (1 - lambda) * its highest
// similarity to a pick. At 0.5, a near-duplicate with relevance 0.9 and similarity 0.95 scores
// -0.025, while a candidate with 0.6 and 0.1 scores 0.25 and is picked first.
constexpr std::string_view kMmrRetrieverDoc =
    "Over-fetches candidates from `base` and picks the final `k` by maximal\n"
    "marginal relevance, balancing relevance to the query against novelty with\n"
    "respect to what is already picked, which cuts near-duplicate results.\n"
    "`lambda_mult` lies in [0, 1]: 1.0 is pure relevance, 0.5 balanced, 0.0 pure\n"
    "diversity. `fetch_k` (20 by default) is how many candidates the base surfaces\n"
    "before selection; the query and the candidates are embedded in one call.\n\n"
    "    mmr = MaxMarginalRelevanceRetriever(dense, emb, fetch_k=20, lambda_mult=0.5)\n"
    "    docs = mmr.retrieve(\"python web frameworks\", k=4)";
constexpr const char kMmrRetrieveDoc[] =
    "retrieve($self, query, k=4)\n--\n\n"
    "Asks the base for `fetch_k` documents (at least `k`), embeds the query and their\n"
    "contents, and returns `k` of them by maximal marginal relevance: relevant to the query\n"
    "yet unlike each other, as document dicts. Raises RuntimeError when the base or the\n"
    "embedder fails.";

// lambda_mult as the selection uses it: narrowed, then clamped into [0, 1]
// (a NaN stays NaN).
float clamped_lambda(double lambda_mult) {
  // Narrowing comes first so that the range check applies to the float that is really used. For
  // example 1.7 becomes 1.0 and -0.2 becomes 0.0. NaN is sorted out before std::clamp because it
  // has no place in the ordering that clamp relies on.
  const float narrowed = static_cast<float>(lambda_mult);
  return std::isnan(narrowed) ? narrowed : std::clamp(narrowed, 0.0f, 1.0f);
}

// `fetch_k` and `lambda_mult` convert before the base and the embedder are taken.
MaxMarginalRelevanceRetriever create_mmr(const Object& base, const Object& embeddings, std::uint64_t fetch_k,
                                         double lambda_mult) {
  // Acceptance goes by the HyDE base role, which VectorRetriever, RerankingRetriever and
  // HybridRetriever list in their tables and the ensemble and the race do not. The message names a
  // Retriever in general, so the role is the place to look when a class is refused.
  std::optional<ExtractedRetriever> extracted_base = retriever_in(kHydeBaseRole, base.get());
  if (!extracted_base) throw PendingError(PyExc_TypeError, "base must be a tarnWick Retriever");
  embeddings::ExtractedEmbeddings embedder = embeddings::extract_embeddings_with_source(embeddings.get());
  // A fetch_k of 0 is raised to 1 here. The adjusted values go both to the native retriever and
  // into the frame, so the repr reports what is in effect and not what the caller typed.
  const std::uint64_t stored_fetch_k = std::max<std::uint64_t>(fetch_k, 1);
  const float stored_lambda = clamped_lambda(lambda_mult);
  SourceObjects sources;
  // Both registrations copy the native pointers that the make_shared call below moves away, so
  // they must stay above it. Two sources are bound: the base and the embedder.
  sources.add(std::move(extracted_base->source), extracted_base->retriever);
  sources.add(std::move(embedder.source), embedder.embedder);
  auto native = std::make_shared<tarnwick::retrieval::MaxMarginalRelevanceRetriever>(
      std::move(extracted_base->retriever), std::move(embedder.embedder), static_cast<std::size_t>(stored_fetch_k),
      stored_lambda);
  sources.bind(native);
  return MaxMarginalRelevanceRetriever{{std::move(native), std::move(sources)}, stored_fetch_k, stored_lambda};
}

// Runs a selection with the lock released (inputs may be large). Its
// entries take kPreconditionValueErrors: the selection reports a caller's
// precondition failure (lists of different lengths, a NaN query) as
// std::invalid_argument, which is no operation failure.
template <class Work>
Object selected_documents(Work&& work) {
  // The work returns native documents, and only then are they turned into Python dicts, because
  // creating Python objects needs the lock again. The callers' closures capture by reference,
  // which holds because the result is awaited here before their locals go out of scope.
  return documents::docs_to_py(block_on(std::forward<Work>(work)));
}

Object mmr_select(std::vector<float> query_embedding, const List& candidates, const FloatRows& candidate_embeddings,
                  std::uint64_t k, double lambda_mult) {
  // Reading the dicts touches Python objects, so it has to finish before selected_documents
  // releases the lock. From then on the closure works on native documents and on the rows view of
  // an argument that outlives the call.
  std::vector<core::Document> documents = documents::docs_from_py(candidates);
  return selected_documents([&] {
    return tarnwick::retrieval::mmr_select(query_embedding, documents, candidate_embeddings.rows(),
                                           static_cast<std::size_t>(k), static_cast<float>(lambda_mult));
  });
}

Object long_context_reorder(const List& docs) {
  // Calls the reordering directly, without selected_documents, so it runs with the lock held. It
  // works on the order of the documents alone and has no vectors to compare.
  return documents::docs_to_py(tarnwick::retrieval::long_context_reorder(documents::docs_from_py(docs)));
}

Object embedding_redundant_filter(const List& candidates, const FloatLists& embeddings, double threshold) {
  std::vector<core::Document> documents = documents::docs_from_py(candidates);
  return selected_documents([&] {
    // The threshold is narrowed to float, and this can move it slightly: 0.95 becomes about
    // 0.94999999. A similarity right at the limit is thus judged against the rounded value.
    return tarnwick::retrieval::embedding_redundant_filter(documents, embeddings.vectors, static_cast<float>(threshold));
  });
}

}  // namespace

const ClassDef& MaxMarginalRelevanceRetriever::definition() {
  using Bind = py::Bind<MaxMarginalRelevanceRetriever>;
  // Written out by hand instead of going through retriever_class, and without a yields row, so
  // this table registers the class for no role. `retrieve` is the shared frame member; compared
  // with the dense retriever's binding, the signature text adds the default k=4.
  static const ClassDef definition = Bind::class_def(kModule, "MaxMarginalRelevanceRetriever", kMmrRetrieverDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_mmr>("(base, embeddings, fetch_k=20, lambda_mult=0.5)",
          "(base: HydeBase, embeddings: Embedder, fetch_k: int, lambda_mult: float)"),
      Bind::method<&RetrieverFrame::retrieve>("retrieve", kMmrRetrieveDoc,
          kRetrieveTypes),
      Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::repr<&MaxMarginalRelevanceRetriever::repr>(),
  });
  return definition;
}

std::string MaxMarginalRelevanceRetriever::repr() const {
  return fmt::format("MaxMarginalRelevanceRetriever(fetch_k={}, lambda_mult={})", fetch_k,
                     shortest_float_text(lambda_mult));
}

// The precondition option turns a rejected argument, such as lists of unequal length, into
// ValueError. long_context_reorder does without it, having a single list and nothing to match it
// against.
constexpr FunctionEntry kMmrSelect = function<&mmr_select, kPreconditionValueErrors>(
    "mmr_select",
    "mmr_select(query_embedding, candidates, candidate_embeddings, k, lambda_mult=0.5)\n--\n\n"
    "Maximal marginal relevance over documents and embeddings you supply.\n\n"
    "`query_embedding` is the query's embedding; `candidates` are document dicts\n"
    "(\"content\", optional \"id\" and \"metadata\"); `candidate_embeddings` holds one\n"
    "embedding per candidate, in the same order. Returns up to `k` documents in\n"
    "the order picked. `lambda_mult` runs from 0.0 (pure diversity) to 1.0 (pure\n"
    "relevance). Candidates whose embedding differs in length from the query's\n"
    "never take part. Lists of different lengths, or a query embedding holding\n"
    "NaN, raise ValueError.",
    "(query_embedding: Sequence[float], candidates: _Documents, candidate_embeddings: Sequence[Sequence[float]], "
    "k: int, lambda_mult: float) -> list[Document]");

constexpr FunctionEntry kLongContextReorder = function<&long_context_reorder>(
    "long_context_reorder",
    "long_context_reorder(docs)\n--\n\n"
    "Reorders a relevance-sorted list (best first) so that the top documents end\n"
    "up at the edges and the least relevant in the middle, where models attend\n"
    "least. A pure permutation; no embeddings needed.",
    "(docs: _Documents) -> list[Document]");

// Comparison is with kept documents only. With threshold 0.95, let B be 0.96 similar to A, and C
// 0.97 similar to B but 0.80 to A. B is dropped because of A, and C stays because B is no longer
// there to compare with. The result thus depends on the input order.
constexpr FunctionEntry kEmbeddingRedundantFilter = function<&embedding_redundant_filter, kPreconditionValueErrors>(
    "embedding_redundant_filter",
    "embedding_redundant_filter(candidates, embeddings, threshold=0.95)\n--\n\n"
    "Drops each document whose embedding has at least `threshold` cosine\n"
    "similarity with that of an earlier kept document; the kept documents come\n"
    "back in input order. A higher threshold keeps more documents. `embeddings`\n"
    "holds one embedding per candidate; lists of different lengths raise\n"
    "ValueError.",
    "(candidates: _Documents, embeddings: Sequence[Sequence[float]], threshold: float) -> list[Document]");

}  // namespace tarnwick::py::retrieval
