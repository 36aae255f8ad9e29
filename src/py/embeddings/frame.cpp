// What every class of the module shares: the blocking calls and the extractor.
#include <utility>

#include "binding/instance.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"
#include "binding/errors.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"
#include "tarnwick/providers/gemini/embeddings.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"

namespace tarnwick::py::embeddings {

core::Embedding embed_query_blocking(std::shared_ptr<core::Embeddings> embedder, std::string_view text) {
  return block_on([&] { return embedder->embed_query(text); });
}

std::vector<core::Embedding> embed_documents_blocking(std::shared_ptr<core::Embeddings> embedder,
                                                      std::vector<std::string> texts) {
  return block_on([&] { return embedder->embed_documents(texts); });
}

namespace {

// The native embedder of `object` when it is a T; null otherwise.
template <class T>
std::shared_ptr<core::Embeddings> share_if(PyObject* object) {
  if (!is_instance<T>(object)) return nullptr;
  const Shared<T> borrowed = Shared<T>::take(object);
  return borrowed->embedder;
}

}  // namespace

std::shared_ptr<core::Embeddings> extract_embeddings(PyObject* object) {
  std::shared_ptr<core::Embeddings> embedder;
  // A fixed trial order. The refusal names ten of the classes: race and
  // timeout objects are accepted all the same.
  ((embedder = share_if<OpenAIEmbeddings>(object)) || (embedder = share_if<CohereEmbeddings>(object)) ||
   (embedder = share_if<VoyageEmbeddings>(object)) || (embedder = share_if<GeminiEmbeddings>(object)) ||
   (embedder = share_if<BedrockEmbeddings>(object)) || (embedder = share_if<JinaEmbeddings>(object)) ||
   (embedder = share_if<FunctionEmbeddings>(object)) || (embedder = share_if<FallbackEmbeddings>(object)) ||
   (embedder = share_if<RaceEmbeddings>(object)) || (embedder = share_if<TimeoutEmbeddings>(object)) ||
   (embedder = share_if<RetryingEmbeddings>(object)) || (embedder = share_if<RateLimitedEmbeddings>(object)));
  if (embedder) return embedder;
  throw PendingError(PyExc_TypeError,
                     "expected a tarnwick embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                     "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / "
                     "FallbackEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)");
}

}  // namespace tarnwick::py::embeddings
