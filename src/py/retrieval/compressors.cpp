// The compressor classes and the contextual compression retriever.
#include "retrieval/compressors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/extract.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/model_driven.hpp"
#include "tarnwick/retrieval/compressor.hpp"

namespace tarnwick::py::retrieval {
namespace {

constexpr std::string_view kPipelineDoc =
    "Runs its compressors in order, each on what the previous one kept. An empty\n"
    "result ends the pipeline early, so no later step (and no model call) runs on\n"
    "zero documents. Steps may be any compressor, another pipeline included.\n\n"
    "    pipeline = PipelineCompressor([EmbeddingsFilterCompressor(emb, 0.3),\n"
    "                                   LlmExtractCompressor(llm)])";
constexpr std::string_view kLlmExtractDoc =
    "Has a chat model rewrite each retrieved document to keep only the sentences\n"
    "relevant to the query, one call per document in parallel (at most\n"
    "`max_concurrency` at once). Documents the model marks `NO_OUTPUT` (or answers\n"
    "with nothing) are dropped; the others keep their id, metadata and score with\n"
    "the extracted text as content. A document whose call fails is kept\n"
    "unchanged; when every call fails, the first failure is raised.";
constexpr std::string_view kEmbeddingsFilterDoc =
    "A cheap pre-filter: keeps the documents whose embedding has at least\n"
    "`similarity_threshold` cosine similarity with the query's, best first, each\n"
    "scored by that similarity. Put it before an `LlmExtractCompressor` in a\n"
    "`PipelineCompressor` to spend model calls only on likely matches.";
constexpr std::string_view kCompressionRetrieverDoc =
    "Wraps a base retriever with a compressor: the base over-fetches\n"
    "`k * over_fetch_factor` documents, the compressor filters or extracts, and the\n"
    "first `k` of what it keeps are returned.\n\n"
    "    retriever = ContextualCompressionRetriever(base, LlmExtractCompressor(llm))\n"
    "    docs = retriever.retrieve(\"what changed in 2.0?\", k=4)";
// The first line up to the "--" is the form in which CPython expects a text signature: it is split
// off for inspect.signature and the rest becomes the visible doc. Keep the separator and the blank
// line after it when editing.
constexpr const char kCompressionRetrieveDoc[] =
    "retrieve($self, query, k=4)\n--\n\n"
    "Asks the base for `k` times `over_fetch_factor` documents, passes them through the\n"
    "compressor, and returns the first `k` it keeps as document dicts. Raises RuntimeError\n"
    "when the base or the compressor fails.";

// Builds two things side by side: the native steps, in list order, and the Python objects they
// came from, which sources keeps together with the native pipeline.
PipelineCompressor create_pipeline(const List& steps) {
  SourceObjects sources;
  std::vector<std::shared_ptr<tarnwick::retrieval::Compressor>> natives;
  // The size is read again on each pass, so a list that shrinks while a step is being extracted
  // ends the loop at its new length. An empty list gives a pipeline without steps.
  for (Py_ssize_t index = 0; index < PyList_Size(steps.get()); ++index) {
    ExtractedCompressor step = extract_compressor(PyList_GetItem(steps.get(), index));
    // Has to come before the push_back, which moves step.compressor away and would leave a null
    // pointer to record here.
    sources.add(std::move(step.source), step.compressor);
    natives.push_back(std::move(step.compressor));
  }
  // The full qualification matters: inside this namespace, plain PipelineCompressor means the
  // Python-facing wrapper.
  auto native = std::make_shared<tarnwick::retrieval::PipelineCompressor>(std::move(natives));
  // Binding needs the finished native object, and must come before the return moves both native
  // and sources into the wrapper. The other create functions keep the same order: add, make, bind,
  // move.
  sources.bind(native);
  return PipelineCompressor{{std::move(native), std::move(sources)}};
}

// `prompt` and `max_concurrency` convert before the model is taken.
LlmExtractCompressor create_llm_extract(const Object& llm, std::optional<std::string> prompt,
                                        std::uint64_t max_concurrency) {
  providers::ExtractedChatModel model = providers::extract_chat_model_with_source(llm.get());
  SourceObjects sources;
  // Records the model while the pointer is still set; the next statement moves it into the
  // compressor.
  sources.add(std::move(model.source), model.model);
  // The choice depends on whether a prompt was given and not on its text: None takes the default,
  // while an empty string is passed on as it is. The default is wrapped in std::string so that
  // both branches have one type.
  auto native = std::make_shared<tarnwick::retrieval::LlmExtractCompressor>(
      std::move(model.model), prompt ? std::move(*prompt) : std::string(tarnwick::retrieval::kDefaultExtractPrompt),
      static_cast<std::size_t>(max_concurrency));
  sources.bind(native);
  return LlmExtractCompressor{{std::move(native), std::move(sources)}};
}

EmbeddingsFilterCompressor create_embeddings_filter(const Object& embeddings, double similarity_threshold) {
  // A null result is how embedder_of reports an object it doesn't know, so it is tested here and
  // turned into a TypeError before anything is built.
  std::shared_ptr<core::Embeddings> embedder = embedder_of(embeddings.get());
  if (embedder == nullptr) throw PendingError(PyExc_TypeError, "embeddings must be a tarnWick Embeddings type");
  SourceObjects sources;
  // The argument is only borrowed from the caller, so a PyRef is made from it for sources to hold.
  sources.add(PyRef::borrow(embeddings.get()), embedder);
  // The threshold narrows from double to float: 0.3 becomes about 0.30000001, so a similarity very
  // close to the limit is judged against the rounded value.
  auto native = std::make_shared<tarnwick::retrieval::EmbeddingsFilterCompressor>(
      std::move(embedder), static_cast<float>(similarity_threshold));
  sources.bind(native);
  return EmbeddingsFilterCompressor{{std::move(native), std::move(sources)}};
}

// With the default factor of 2, a retrieve with k=4 asks the base for 8 documents; if the
// compressor keeps 3 of them, 3 are returned, as there is no second fetch.
ContextualCompressionRetriever create_compression_retriever(const Object& base, const Object& compressor,
                                                            std::uint64_t over_fetch_factor) {
  // Asks for the base under its own role, which Bm25Index offers in its definition. The base is
  // checked before the compressor, so when both arguments are wrong the error is about the base.
  std::optional<ExtractedRetriever> extracted_base = retriever_in(kCompressionBaseRole, base.get());
  if (!extracted_base) throw PendingError(PyExc_TypeError, "base must be a tarnWick Retriever");
  ExtractedCompressor extracted_compressor = extract_compressor(compressor.get());
  SourceObjects sources;
  // Both sources are added before the constructor call below moves the two native pointers out.
  sources.add(std::move(extracted_base->source), extracted_base->retriever);
  sources.add(std::move(extracted_compressor.source), extracted_compressor.compressor);
  auto native = std::make_shared<tarnwick::retrieval::ContextualCompressionRetriever>(
      std::move(extracted_base->retriever), std::move(extracted_compressor.compressor),
      static_cast<std::size_t>(over_fetch_factor));
  sources.bind(native);
  return ContextualCompressionRetriever{{std::move(native), std::move(sources)}};
}

}  // namespace

// Offering kCompressorRole is what lets one pipeline be a step of another. The member pointer
// names CompressorFrame because native is declared in that base and not in the wrapper itself.
const ClassDef& PipelineCompressor::definition() {
  using Bind = py::Bind<PipelineCompressor>;
  static const ClassDef definition = Bind::class_def(kModule, "PipelineCompressor", kPipelineDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_pipeline>("(steps)",
          "(steps: list[Compressor])"),
      Bind::yields<kCompressorRole, &CompressorFrame::native>(),
  });
  return definition;
}

const ClassDef& LlmExtractCompressor::definition() {
  using Bind = py::Bind<LlmExtractCompressor>;
  // The defaults stand in the signature text, as create_llm_extract has no C++ default arguments.
  // A changed parameter list there has to be matched in both strings here.
  static const ClassDef definition = Bind::class_def(kModule, "LlmExtractCompressor", kLlmExtractDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_llm_extract>("(llm, prompt=None, max_concurrency=8)",
          "(llm: ChatModel, prompt: str | None, max_concurrency: int)"),
      Bind::yields<kCompressorRole, &CompressorFrame::native>(),
  });
  return definition;
}

const ClassDef& EmbeddingsFilterCompressor::definition() {
  using Bind = py::Bind<EmbeddingsFilterCompressor>;
  // The signature gives similarity_threshold no default, so callers have to choose one.
  static const ClassDef definition = Bind::class_def(kModule, "EmbeddingsFilterCompressor", kEmbeddingsFilterDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_embeddings_filter>("(embeddings, similarity_threshold)",
          "(embeddings: PlainEmbedder | CachedEmbeddings, similarity_threshold: float)"),
      Bind::yields<kCompressorRole, &CompressorFrame::native>(),
  });
  return definition;
}

const ClassDef& ContextualCompressionRetriever::definition() {
  using Bind = py::Bind<ContextualCompressionRetriever>;
  // Unlike the compressors, this class yields no role in its definition. Its two methods come from
  // RetrieverFrame; retrieve has a doc text of its own, while aretrieve uses kAretrieveDoc, so a
  // change in behaviour may need both texts looked at.
  static const ClassDef definition =
      Bind::class_def(kModule, "ContextualCompressionRetriever", kCompressionRetrieverDoc, {
          Bind::pickles_as_made(),
          Bind::constructor<&create_compression_retriever>("(base, compressor, over_fetch_factor=2)",
              "(base: CompressionBase, compressor: Compressor, over_fetch_factor: int)"),
          Bind::method<&RetrieverFrame::retrieve>("retrieve", kCompressionRetrieveDoc,
              kRetrieveTypes),
          Bind::method<&RetrieverFrame::aretrieve>("aretrieve", kAretrieveDoc,
              kAretrieveTypes),
      });
  return definition;
}

}  // namespace tarnwick::py::retrieval
