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

// The native embedder of `object` when it is a T.
template <class T>
bool share_if(PyObject* object, ExtractedEmbeddings& extracted) {
  if (!is_instance<T>(object)) return false;
  const Shared<T> borrowed = Shared<T>::take(object);
  extracted.embedder = borrowed->embedder;
  extracted.source = PyRef::borrow(object);
  return true;
}

}  // namespace

ExtractedEmbeddings extract_embeddings_with_source(PyObject* object) {
  ExtractedEmbeddings extracted;
  // A fixed trial order. The refusal names ten of the classes: race and
  // timeout objects are accepted all the same.
  if (share_if<OpenAIEmbeddings>(object, extracted) || share_if<CohereEmbeddings>(object, extracted) ||
      share_if<VoyageEmbeddings>(object, extracted) || share_if<GeminiEmbeddings>(object, extracted) ||
      share_if<BedrockEmbeddings>(object, extracted) || share_if<JinaEmbeddings>(object, extracted) ||
      share_if<FunctionEmbeddings>(object, extracted) || share_if<FallbackEmbeddings>(object, extracted) ||
      share_if<RaceEmbeddings>(object, extracted) || share_if<TimeoutEmbeddings>(object, extracted) ||
      share_if<RetryingEmbeddings>(object, extracted) || share_if<RateLimitedEmbeddings>(object, extracted)) {
    return extracted;
  }
  throw PendingError(PyExc_TypeError,
                     "expected a tarnwick embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                     "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / "
                     "FallbackEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)");
}

std::shared_ptr<core::Embeddings> extract_embeddings(PyObject* object) {
  return extract_embeddings_with_source(object).embedder;
}

}  // namespace tarnwick::py::embeddings
