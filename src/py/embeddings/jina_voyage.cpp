// The Voyage and Jina embedder classes.
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "embeddings/class_frame.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/settings.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"

namespace tarnwick::py::embeddings {

namespace {

// Builds the Python-facing Voyage and Jina embedder objects and describes their classes to the
// binding layer. A constructor call reaches create_voyage or create_jina, which fills in the
// settings the caller left out, packs them into the provider's config and hands that to
// provider_object with the model name and the width to report. definition() ties constructor,
// Python signature and docstring together, and repr() reads back the model and width the object
// holds. The default URLs already include the version path.
constexpr const char kVoyageBaseUrl[] = "https://api.voyageai.com/v1";
constexpr const char kJinaBaseUrl[] = "https://api.jina.ai/v1";

// The input types are nested optionals because three cases must stay apart: an omitted argument
// leaves the outer optional empty and takes the default, None sets the outer one with nothing
// inside and leaves the field out, and a string is used as given.
VoyageEmbeddings create_voyage(std::string api_key, std::string model, std::uint64_t dimensions,
                               std::optional<std::string> base_url, std::uint64_t timeout_s,
                               std::optional<std::optional<std::string>> input_type_document,
                               std::optional<std::optional<std::string>> input_type_query) {
  // `model` is copied because it is moved into the object below. The designated initializers have
  // to follow the order in which the config struct declares its members.
  providers::voyage::VoyageEmbeddingsConfig config{
      .api_key = std::move(api_key),
      .base_url = std::move(base_url).value_or(kVoyageBaseUrl),
      .model = model,
      .input_type_document = text_or_default(std::move(input_type_document), "document"),
      .input_type_query = text_or_default(std::move(input_type_query), "query"),
      .timeout = timeout_from_seconds(timeout_s),
      .dimensions = dimensions,
  };
  return provider_object<VoyageEmbeddings, providers::voyage::VoyageEmbeddings>(std::move(model), dimensions,
                                                                               std::move(config));
}

JinaEmbeddings create_jina(std::string api_key, std::string model, std::uint64_t dimensions,
                           std::optional<std::string> base_url, std::uint64_t timeout_s,
                           std::optional<std::optional<std::string>> task_document,
                           std::optional<std::optional<std::string>> task_query,
                           std::optional<std::uint64_t> output_dimensions) {
  // The requested width wins: dimensions=1024 with output_dimensions=256 gives 256 in both the
  // config and the object, while output_dimensions=None gives 1024.
  const std::uint64_t effective = output_dimensions.value_or(dimensions);
  // The unresolved optional goes in beside the resolved width, so a requested truncation stays
  // distinguishable from the model's own width.
  providers::jina::JinaEmbeddingsConfig config{
      .output_dimensions = output_dimensions,
      .api_key = std::move(api_key),
      .base_url = std::move(base_url).value_or(kJinaBaseUrl),
      .model = model,
      .task_document = text_or_default(std::move(task_document), "retrieval.passage"),
      .task_query = text_or_default(std::move(task_query), "retrieval.query"),
      .timeout = timeout_from_seconds(timeout_s),
      .dimensions = effective,
  };
  return provider_object<JinaEmbeddings, providers::jina::JinaEmbeddings>(std::move(model), effective,
                                                                         std::move(config));
}

constexpr std::string_view kVoyageDoc =
    "Embeddings over Voyage's embeddings endpoint (\"/v1/embeddings\").\n\n"
    "Queries are sent with the input type \"query\" and documents with \"document\" by\n"
    "default; passing None for `input_type_query` or `input_type_document` leaves the\n"
    "field out, so that the service applies its own default.";

constexpr std::string_view kJinaDoc =
    "Embeddings over Jina's embeddings endpoint (\"/v1/embeddings\").\n\n"
    "Documents are sent with the task \"retrieval.passage\" and queries with\n"
    "\"retrieval.query\" by default (None leaves the task out); the service also knows\n"
    "\"text-matching\", \"classification\" and \"separation\". `output_dimensions` asks\n"
    "for truncated vectors and becomes the reported dimensions.";

}  // namespace

std::string VoyageEmbeddings::repr() const { return provider_repr("VoyageEmbeddings", model, dimension_count); }
std::string JinaEmbeddings::repr() const { return provider_repr("JinaEmbeddings", model, dimension_count); }

// The local static is built on the first call; later calls return a reference to the same object.
const ClassDef& VoyageEmbeddings::definition() {
  // The names here follow the parameter order of create_voyage. That function declares no
  // defaults, so 120 and None stand only in this text, and `...` marks the arguments for which
  // leaving them out differs from None.
  static const ClassDef definition = provider_class<VoyageEmbeddings, kChunkingEmbedderRole>(
      "VoyageEmbeddings", kVoyageDoc,
      Bind<VoyageEmbeddings>::constructor<&create_voyage>(
          "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=..., "
          "input_type_query=...)",
          "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int, input_type_document: "
          "str | None, input_type_query: str | None)"));
  return definition;
}

const ClassDef& JinaEmbeddings::definition() {
  // No chunking role is given, unlike for VoyageEmbeddings, because the semantic chunker does not
  // take this class.
  static const ClassDef definition = provider_class<JinaEmbeddings>(
      "JinaEmbeddings", kJinaDoc,
      Bind<JinaEmbeddings>::constructor<&create_jina>(
          "(api_key, model, dimensions, base_url=None, timeout_s=120, task_document=..., task_query=..., "
          "output_dimensions=None)",
          "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int, task_document: str | "
          "None, task_query: str | None, output_dimensions: int | None)"));
  return definition;
}

}  // namespace tarnwick::py::embeddings
