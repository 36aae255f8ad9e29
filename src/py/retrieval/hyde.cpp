// HydeRetriever: the passage a chat model writes is searched in place of the
// question.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "providers/extract.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/parents.hpp"
#include "tarnwick/retrieval/hyde.hpp"

namespace tarnwick::py::retrieval {
namespace {

// Binds a retriever that asks a chat model for a passage and searches its base with it.
// create_hyde checks the two Python arguments, notes them as sources and builds the native
// retriever. The definition exposes that native through the shared frame, which serves retrieve
// and aretrieve, while generate_hypothetical gives back the passage alone. The native is held
// twice, once as a general retriever for the frame and once under its own type for the preview.
constexpr const char kHydeRetrieveDoc[] = "retrieve($self, query, k=4)\n--\n\n";
constexpr const char kGenerateHypotheticalDoc[] =
    "generate_hypothetical($self, query)\n--\n\n"
    "Generate the hypothetical answer without retrieving \u2014 useful for\n"
    "previewing / caching outside the retrieval path.";

// `include_original` and `system_prompt` are converted by the frame first;
// then `base`, then `llm`.
HydeRetriever create_hyde(const Object& base, const Object& llm, bool include_original,
                          std::optional<std::string> system_prompt) {
  // A class counts as a base only if its table yields kHydeBaseRole, so another HydeRetriever is
  // accepted. This comes before the model is looked at: with both arguments wrong, the caller
  // hears about `base`.
  std::optional<ExtractedRetriever> extracted = retriever_in(kHydeBaseRole, base.get());
  if (!extracted) {
    throw PendingError(PyExc_TypeError,
                       "base must be a tarnwick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / "
                       "HybridRetriever / ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)");
  }
  providers::ExtractedChatModel model = providers::extract_chat_model_with_source(llm.get());
  SourceObjects sources;
  // Each add needs the native pointer beside its Python object, so both calls come before the
  // moves below, which leave `extracted->retriever` and `model.model` empty.
  sources.add(std::move(extracted->source), extracted->retriever);
  sources.add(std::move(model.source), model.model);
  // None selects kHydeSystemPrompt; an empty string counts as given and is passed on as it is.
  auto native = std::make_shared<tarnwick::retrieval::HydeRetriever>(
      std::move(extracted->retriever), std::move(model.model), include_original,
      system_prompt ? std::move(*system_prompt) : std::string(tarnwick::retrieval::kHydeSystemPrompt));
  sources.bind(native);
  HydeRetriever made{{native, std::move(sources)}, native};
  return made;
}

}  // namespace

const ClassDef& HydeRetriever::definition() {
  using Bind = py::Bind<HydeRetriever>;
  static const ClassDef definition = Bind::class_def(kModule, "HydeRetriever", "", {
      Bind::stub_doc(
          "Retrieval by hypothetical document: a chat model writes a short passage that would answer the query, "
          "and the base retriever is searched with it (and with the query too when `include_original`), the "
          "lists merged without duplicates and ordered by score. `generate_hypothetical` shows the passage."),
      Bind::pickles_as_made(),
      Bind::constructor<&create_hyde>("(base, llm, include_original=True, system_prompt=None)",
          "(base: HydeBase, llm: ChatModel, include_original: bool, system_prompt: str | None)"),
      Bind::method<&RetrieverFrame::retrieve>("retrieve", kHydeRetrieveDoc,
          kRetrieveTypes,
          "Has the chat model write a passage that would answer `query`, searches the base with it (and with "
          "`query` too when `include_original`), and returns the best `k` of the hits as document dicts, each "
          "document once, best first. Raises RuntimeError when the model or the base fails."),
      Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::method<&HydeRetriever::generate_hypothetical>("generate_hypothetical", kGenerateHypotheticalDoc,
          "(query: str) -> str"),
      Bind::yields<kHydeBaseRole, &RetrieverFrame::native>(),
  });
  return definition;
}

std::string HydeRetriever::generate_hypothetical(std::string_view query) const {
  // The lambda owns a string copy of the view and a share of the retriever, so the call does not
  // lean on the caller's buffer.
  return block_on([retriever = hyde, query = std::string(query)] { return retriever->generate_hypothetical(query); });
}

}  // namespace tarnwick::py::retrieval
