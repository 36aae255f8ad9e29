// MultiQueryRetriever: the base retriever searched with every phrasing a
// chat model writes of the query.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "providers/extract.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/parents.hpp"
#include "tarnwick/retrieval/multi_query.hpp"

namespace tarnwick::py::retrieval {
namespace {

// Binds a retriever that has a chat model rephrase the query and runs the base once per phrasing.
// create_multi_query turns the Python arguments into native pointers, records the objects they
// came from, and returns one native held under two types: the frame's general one, behind retrieve
// and aretrieve, and the concrete one, behind generate_queries, which returns the phrasings
// without a search. The definition declares two roles, which decide the classes that may take this
// retriever as their base.
constexpr const char kMultiQueryRetrieveDoc[] = "retrieve($self, query, k=4)\n--\n\n";
constexpr const char kGenerateQueriesDoc[] =
    "generate_queries($self, query)\n--\n\n"
    "Generate paraphrases without retrieving \u2014 useful for previewing /\n"
    "caching the LLM output outside the retrieval path.";
// With num_variations=4 and the query itself included, one retrieve() costs one model call and up
// to five base searches, whose hits are reduced to at most k distinct documents.
constexpr std::string_view kMultiQueryDoc =
    "A chat model paraphrases the query into N variations; the base retriever\n"
    "runs for each of them (and for the query itself) in parallel, and the union\n"
    "is deduplicated and cut to the top k. This improves recall on queries whose\n"
    "vocabulary differs from the indexed documents. Cost: one model call per\n"
    "`retrieve()` plus N base retrievals in parallel.\n\n"
    "    from tarnwick.providers import OpenAIChat\n"
    "    llm = OpenAIChat(api_key, \"gpt-4o-mini\")\n"
    "    multi = MultiQueryRetriever(vector_retriever, llm, num_variations=4)\n"
    "    hits = multi.retrieve(\"how do I reset my password\", k=5)";

// `num_variations`, `include_original` and `system_prompt` are converted by
// the frame first; then `base`, then `llm`.
MultiQueryRetriever create_multi_query(const Object& base, const Object& llm, std::uint64_t num_variations,
                                       bool include_original, std::optional<std::string> system_prompt) {
  // The role asked for is kCompressionBaseRole, not the kHydeBaseRole of create_hyde. A
  // HydeRetriever yields only the latter and is refused here, while a MultiQueryRetriever yields
  // both and can be nested.
  std::optional<ExtractedRetriever> extracted = retriever_in(kCompressionBaseRole, base.get());
  if (!extracted) {
    throw PendingError(PyExc_TypeError,
                       "base must be a tarnWick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / "
                       "HybridRetriever / ParentDocumentRetriever / MultiQueryRetriever)");
  }
  providers::ExtractedChatModel model = providers::extract_chat_model_with_source(llm.get());
  SourceObjects sources;
  // Sources are recorded while both native pointers are still set; the make_shared call below
  // moves them away.
  sources.add(std::move(extracted->source), extracted->retriever);
  sources.add(std::move(model.source), model.model);
  // Without a system_prompt kMultiQuerySystemPrompt is used; an empty string still replaces it.
  auto native = std::make_shared<tarnwick::retrieval::MultiQueryRetriever>(
      std::move(extracted->retriever), std::move(model.model), static_cast<std::size_t>(num_variations),
      include_original,
      system_prompt ? std::move(*system_prompt) : std::string(tarnwick::retrieval::kMultiQuerySystemPrompt));
  sources.bind(native);
  // The inner braces fill the RetrieverFrame base, the last `native` the concrete pointer.
  // `sources` may be moved only now, after bind has used it.
  MultiQueryRetriever made{{native, std::move(sources)}, native};
  return made;
}

}  // namespace

const ClassDef& MultiQueryRetriever::definition() {
  using Bind = py::Bind<MultiQueryRetriever>;
  static const ClassDef definition = Bind::class_def(kModule, "MultiQueryRetriever", kMultiQueryDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_multi_query>(
          "(base, llm, num_variations=4, include_original=True, system_prompt=None)",
          "(base: CompressionBase, llm: ChatModel, num_variations: int, include_original: bool, system_prompt: str "
          "| None)"),
      Bind::method<&RetrieverFrame::retrieve>("retrieve", kMultiQueryRetrieveDoc,
          kRetrieveTypes,
          "Has the chat model phrase `query` anew, searches the base with every phrasing (and with `query` too "
          "when `include_original`) in parallel, and returns at most `k` of the hits as document dicts, each "
          "document once, in the order the searches finish. A failed phrasing leaves `query` alone; raises "
          "RuntimeError when every search fails."),
      Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::method<&MultiQueryRetriever::generate_queries>("generate_queries", kGenerateQueriesDoc,
          "(query: str) -> list[str]"),
      Bind::yields<kCompressionBaseRole, &RetrieverFrame::native>(),
      Bind::yields<kHydeBaseRole, &RetrieverFrame::native>(),
  });
  return definition;
}

std::vector<std::string> MultiQueryRetriever::generate_queries(std::string_view query) const {
  // Query and retriever are captured by value, so the work keeps its own text and its own share of
  // the native while it runs.
  return block_on([retriever = multi_query, query = std::string(query)] { return retriever->generate_queries(query); });
}

}  // namespace tarnwick::py::retrieval
