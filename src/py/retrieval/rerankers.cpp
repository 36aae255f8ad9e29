// The reranker classes: the three hosted services and their ensemble.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "documents/documents.hpp"
#include "embeddings/settings.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/waiting.hpp"
#include "tarnwick/rerankers/http_rerankers.hpp"
#include "tarnwick/retrieval/fusion.hpp"

namespace tarnwick::py::retrieval {
namespace {

// The services' public API roots, as the embedder classes of the same
// services use them.
constexpr const char kJinaBaseUrl[] = "https://api.jina.ai/v1";
// Unlike the other two roots this one carries no version segment. A caller's base_url replaces the
// whole root, so an override for Jina or Voyage has to account for the version part as well.
constexpr const char kCohereBaseUrl[] = "https://api.cohere.com";
constexpr const char kVoyageBaseUrl[] = "https://api.voyageai.com/v1";

// Shared by the hosted classes and the ensemble. Nothing follows the marker, so the docstring
// carries only the signature; the descriptions live in the stub texts below, which differ between
// the two kinds.
constexpr const char kRerankDoc[] = "rerank($self, query, docs, top_k)\n--\n\n";
// What the stubs say of it.
constexpr const char kHostedRerankStubDoc[] =
    "Sends `query` and the contents of `docs` (document dicts) to the service and returns its best `top_k` of "
    "them, best first, each with the service's relevance score. Raises RuntimeError when the service fails.";
constexpr const char kEnsembleRerankStubDoc[] =
    "Has every child rerank all of `docs` at once and fuses their orderings by weighted reciprocal rank fusion; "
    "returns the best `top_k` as document dicts with their fused scores (none for no documents or a `top_k` of "
    "0). Raises RuntimeError when a child fails.";

constexpr std::string_view kJinaDoc =
    "Jina AI `/v1/rerank` adapter (`jina-reranker-v2-base-multilingual` and family).";
constexpr std::string_view kCohereDoc =
    "Cohere `/v2/rerank` adapter. Pass to `RerankingRetriever` to wrap any base\n"
    "retriever with cross-encoder reranking.";
constexpr std::string_view kVoyageDoc =
    "Voyage AI `/v1/rerank` adapter (rerank-2 / rerank-2-lite). Pairs naturally\n"
    "with `tarnwick.embeddings.VoyageEmbeddings` but works against any base\n"
    "retriever.";
constexpr std::string_view kEnsembleRerankerDoc =
    "Fans the same candidate set out to several rerankers and fuses their orderings\n"
    "by weighted reciprocal-rank fusion. All children run in parallel, so the latency\n"
    "is that of the slowest child, not the sum. Use it when no single reranker is\n"
    "reliably better and per-model bias should be smoothed out.\n\n"
    "`weights` emphasises the children you trust more; when given it must have the\n"
    "length of `children`. A weight of 0.0 mutes that child.\n\n"
    "    from tarnwick.retrieval import (CohereReranker, EnsembleReranker,\n"
    "                                    RerankingRetriever, VoyageReranker)\n"
    "    reranker = EnsembleReranker([CohereReranker(api_key=co_key),\n"
    "                                 VoyageReranker(api_key=vo_key)], weights=[0.6, 0.4])\n"
    "    retriever = RerankingRetriever(base=hybrid, reranker=reranker)";

// Makes the table of a hosted reranker; only the name, the docstring and the constructor row vary
// between the three. Each is registered under two roles: the general reranker role and the hosted
// one, which is what ensemble_child looks for. Dropping the hosted row would make ensembles reject
// the class.
template <class T>
ClassDef reranker_class(const char* name, std::string_view doc, Entry constructor) {
  using Bind = py::Bind<T>;
  return Bind::class_def(kModule, name, doc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      constructor,
      Bind::template method<&RerankerFrame::rerank>("rerank", kRerankDoc,
          kRerankTypes,
          kHostedRerankStubDoc),
      Bind::template method<&RerankerFrame::arerank>("arerank", kArerankDoc,
          kArerankTypes),
      Bind::template yields<kRerankerRole, &RerankerFrame::native>(),
      Bind::template yields<kHostedRerankerRole, &RerankerFrame::native>(),
  });
}

// Gathers the settings common to the three services. The designated initializers have to stay in
// the order in which HttpRerankerConfig declares its members. The default root is used only when
// base_url is None; an empty string counts as given and is kept.
rerankers::HttpRerankerConfig http_config(std::string api_key, std::string model, std::optional<std::string> base_url,
                                          const char* default_base_url, std::uint64_t timeout_s) {
  return rerankers::HttpRerankerConfig{
      .api_key = std::move(api_key),
      .base_url = std::move(base_url).value_or(default_base_url),
      .model = std::move(model),
      .timeout = embeddings::timeout_from_seconds(timeout_s),
  };
}

JinaReranker create_jina(std::string api_key, std::string model, std::optional<std::string> base_url,
                         std::uint64_t timeout_s) {
  // The inner braces initialise the RerankerFrame base, where the concrete pointer becomes one to
  // core::Reranker. The inherited rerank and arerank need nothing more.
  return JinaReranker{{std::make_shared<rerankers::JinaReranker>(
      http_config(std::move(api_key), std::move(model), std::move(base_url), kJinaBaseUrl, timeout_s))}};
}

CohereReranker create_cohere(std::string api_key, std::string model, std::optional<std::string> base_url,
                             std::uint64_t timeout_s) {
  return CohereReranker{{std::make_shared<rerankers::CohereReranker>(
      http_config(std::move(api_key), std::move(model), std::move(base_url), kCohereBaseUrl, timeout_s))}};
}

VoyageReranker create_voyage(std::string api_key, std::string model, std::optional<std::string> base_url,
                             std::uint64_t timeout_s, bool truncation) {
  rerankers::VoyageRerankerConfig config;
  // Assigns just the HttpRerankerConfig part of the larger config. The cast must be to a
  // reference: a cast to the plain type would make a temporary copy, and the settings would be
  // lost with it.
  static_cast<rerankers::HttpRerankerConfig&>(config) =
      http_config(std::move(api_key), std::move(model), std::move(base_url), kVoyageBaseUrl, timeout_s);
  config.truncation = truncation;
  return VoyageReranker{{std::make_shared<rerankers::VoyageReranker>(std::move(config))}};
}

// The hosted rerankers an ensemble takes.
std::shared_ptr<core::Reranker> ensemble_child(PyObject* object) {
  if (std::optional<std::shared_ptr<core::Reranker>> child = yielded_in(kHostedRerankerRole, object)) {
    return std::move(*child);
  }
  // An EnsembleReranker ends up here too, because its table yields the general reranker role but
  // not the hosted one. This is what keeps ensembles from nesting.
  throw PendingError(PyExc_TypeError, "each child must be CohereReranker, VoyageReranker, or JinaReranker");
}

// Turns a Python list of hosted rerankers into one native ensemble that shares the children's
// native objects. A list of one is refused with ValueError, and a child of the wrong kind with
// TypeError before any ensemble is built.
EnsembleReranker create_ensemble_reranker(const List& children, std::optional<std::vector<float>> weights,
                                          float rrf_k) {
  const Py_ssize_t count = PyList_Size(children.get());
  if (count < 2) throw PendingError(PyExc_ValueError, "EnsembleReranker needs at least 2 children");
  std::vector<std::shared_ptr<core::Reranker>> natives;
  natives.reserve(static_cast<std::size_t>(count));
  // The size is read again on each pass, so the index stays inside the list even if its length
  // changes during the loop; count serves only the check and the reserve. PyList_GetItem lends its
  // reference, so there is nothing to release.
  for (Py_ssize_t index = 0; index < PyList_Size(children.get()); ++index) {
    natives.push_back(ensemble_child(PyList_GetItem(children.get(), index)));
  }
  // Taken before natives is moved into the ensemble, after which its size could no longer be
  // relied on.
  const std::size_t child_count = natives.size();
  std::shared_ptr<core::Reranker> ensemble;
  // Only None selects the unweighted constructor; an empty sequence is still a value and goes to
  // with_weights.
  if (weights) {
    ensemble = tarnwick::retrieval::EnsembleReranker::with_weights(std::move(natives), *weights, rrf_k);
  } else {
    ensemble = std::make_shared<tarnwick::retrieval::EnsembleReranker>(std::move(natives), rrf_k);
  }
  // The count and rrf_k are kept beside the native pointer because repr prints them without asking
  // the native object, which is held only as a general reranker.
  return EnsembleReranker{{std::move(ensemble)}, child_count, rrf_k};
}

}  // namespace

// Converts the documents first, while the interpreter lock is held, then waits for the native
// call. The closure takes its own share of the reranker and its own copy of the query, so neither
// depends on the Python objects during the wait.
Object RerankerFrame::rerank(std::string_view query, const List& docs, std::uint64_t top_k) const {
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  // documents is captured by reference, which is sound only because the work finishes before this
  // function returns. The call moves the documents out, so the closure can run just once.
  return documents_when_done([reranker = native, query = std::string(query), &documents, top_k] {
    return reranker->rerank(query, std::move(documents), static_cast<std::size_t>(top_k));
  });
}

Object RerankerFrame::arerank(std::string_view query, const List& docs, std::uint64_t top_k) const {
  // Here the closure must own everything, since the work goes on after arerank has returned its
  // awaitable. The capture converts the documents at the call itself, so malformed ones raise
  // there and not at the await. It is mutable so that they can be moved out.
  return documents_awaited(
      [reranker = native, query = std::string(query), documents = documents::docs_from_py(docs), top_k]() mutable {
        return reranker->rerank(query, std::move(documents), static_cast<std::size_t>(top_k));
      });
}

const ClassDef& JinaReranker::definition() {
  // The names in both strings follow the parameter order of create_jina. That function has no
  // default arguments, so the default model and timeout are stated only in this signature text.
  static const ClassDef definition = reranker_class<JinaReranker>(
      "JinaReranker", kJinaDoc,
      Bind<JinaReranker>::constructor<&create_jina>(
          "(api_key, model=\"jina-reranker-v2-base-multilingual\", base_url=None, timeout_s=60)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int)"));
  return definition;
}

const ClassDef& CohereReranker::definition() {
  static const ClassDef definition = reranker_class<CohereReranker>(
      "CohereReranker", kCohereDoc,
      Bind<CohereReranker>::constructor<&create_cohere>(
          "(api_key, model=\"rerank-english-v3.0\", base_url=None, timeout_s=60)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int)"));
  return definition;
}

// Differs from its siblings by the trailing truncation flag, which create_voyage takes as its
// fifth parameter; the two signature strings and that function have to change together.
const ClassDef& VoyageReranker::definition() {
  static const ClassDef definition = reranker_class<VoyageReranker>(
      "VoyageReranker", kVoyageDoc,
      Bind<VoyageReranker>::constructor<&create_voyage>(
          "(api_key, model=\"rerank-2\", base_url=None, timeout_s=60, truncation=True)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, truncation: bool)"));
  return definition;
}

// Written out rather than made by reranker_class because it has its own stub text and a repr, adds
// kInvalidInputValueErrors to its constructor, and leaves out the hosted role.
const ClassDef& EnsembleReranker::definition() {
  using Bind = py::Bind<EnsembleReranker>;
  static const ClassDef definition = Bind::class_def(kModule, "EnsembleReranker", kEnsembleRerankerDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_ensemble_reranker, kInvalidInputValueErrors>("(children, weights=None, rrf_k=60.0)",
          "(children: list[Reranker], weights: Sequence[float] | None, rrf_k: float)"),
      Bind::method<&RerankerFrame::rerank>("rerank", kRerankDoc,
          kRerankTypes,
          kEnsembleRerankStubDoc),
      Bind::method<&RerankerFrame::arerank>("arerank", kArerankDoc,
          kArerankTypes),
      Bind::repr<&EnsembleReranker::repr>(),
      Bind::yields<kRerankerRole, &RerankerFrame::native>(),
  });
  return definition;
}

std::string EnsembleReranker::repr() const {
  // Prints the number of children, not the children themselves: two children with the default
  // rrf_k give `EnsembleReranker(children=2, rrf_k=60)`.
  return fmt::format("EnsembleReranker(children={}, rrf_k={})", child_count, shortest_float_text(rrf_k));
}

}  // namespace tarnwick::py::retrieval
