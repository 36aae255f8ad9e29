// The Cohere, Gemini and Bedrock embedder classes.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "embeddings/class_frame.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/settings.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"
#include "tarnwick/providers/gemini/embeddings.hpp"

namespace tarnwick::py::embeddings {

namespace {

// Builds the Python-facing Cohere, Gemini and Bedrock embedder objects and describes their classes
// to the binding layer. A create function turns the Python arguments into the provider's config,
// replacing absent values with defaults, and passes it to provider_object with the model name and
// the width to report. Bedrock takes an extra step, since it serves two model families with
// different request bodies: body_format picks one before the embedder is made. The default URLs
// stop at the host, because the version belongs to the endpoint path that follows.
constexpr const char kCohereBaseUrl[] = "https://api.cohere.com";
constexpr const char kGeminiBaseUrl[] = "https://generativelanguage.googleapis.com";

// The input types are plain optionals, so None and an omitted argument mean the same and both
// select the default. Unlike with Gemini's task types, there is no way to leave the field out.
CohereEmbeddings create_cohere(std::string api_key, std::string model, std::uint64_t dimensions,
                               std::optional<std::string> base_url, std::uint64_t timeout_s,
                               std::optional<std::string> input_type_document,
                               std::optional<std::string> input_type_query) {
  // `model` is copied because the object takes the original below. The designated initializers
  // have to keep the declaration order of the config struct, which is why their order differs from
  // one provider to another.
  providers::cohere::CohereEmbeddingsConfig config{
      .api_key = std::move(api_key),
      .model = model,
      .base_url = std::move(base_url).value_or(kCohereBaseUrl),
      .input_type_document = std::move(input_type_document).value_or("search_document"),
      .input_type_query = std::move(input_type_query).value_or("search_query"),
      .timeout = timeout_from_seconds(timeout_s),
      .dimensions = dimensions,
  };
  return provider_object<CohereEmbeddings, providers::cohere::CohereEmbeddings>(std::move(model), dimensions,
                                                                               std::move(config));
}

// The nested optionals of the task types separate an omitted argument, which takes the default,
// from None, which sends no task type.
GeminiEmbeddings create_gemini(std::string api_key, std::string model, std::uint64_t dimensions,
                               std::optional<std::string> base_url, std::uint64_t timeout_s,
                               std::optional<std::optional<std::string>> task_type_document,
                               std::optional<std::optional<std::string>> task_type_query,
                               std::optional<std::uint64_t> output_dimensionality) {
  // A requested size replaces `dimensions`: 3072 with output_dimensionality=768 is reported as
  // 768, and without the request it stays 3072.
  const std::uint64_t effective = output_dimensionality.value_or(dimensions);
  // Both widths are stored: `dimensions` holds the settled one, while `output_dimensionality`
  // stays empty unless the caller asked for shortened vectors.
  providers::gemini::GeminiEmbeddingsConfig config{
      .api_key = std::move(api_key),
      .model = model,
      .base_url = std::move(base_url).value_or(kGeminiBaseUrl),
      .dimensions = effective,
      .task_type_document = text_or_default(std::move(task_type_document), "RETRIEVAL_DOCUMENT"),
      .task_type_query = text_or_default(std::move(task_type_query), "RETRIEVAL_QUERY"),
      .output_dimensionality = output_dimensionality,
      .timeout = timeout_from_seconds(timeout_s),
  };
  return provider_object<GeminiEmbeddings, providers::gemini::GeminiEmbeddings>(std::move(model), effective,
                                                                               std::move(config));
}

// ASCII letters lower-cased, other bytes unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // For example 'C' becomes 67 - 65 + 97 = 99, which is 'c'. The explicit range test does not
    // depend on the locale and leaves the bytes of multi-byte UTF-8 characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Chooses the request body for Bedrock. An explicit format takes precedence over the model id, so
// a "cohere." model with format="titan" gets the Titan body. Both the id and the format are
// compared without regard to ASCII case.
providers::bedrock::BedrockEmbeddingFormat body_format(const std::string& model_id,
                                                       const std::optional<std::string>& format) {
  using providers::bedrock::BedrockEmbeddingFormat;
  if (!format) {
    // The prefix must stand at the very start of the id, dot included: "Cohere.embed-english-v3"
    // selects the Cohere body and "amazon.titan-embed-text-v2:0" the Titan one. Titan is also the
    // answer for an id of any other family.
    return ascii_lower(model_id).starts_with("cohere.") ? BedrockEmbeddingFormat::kCohere
                                                         : BedrockEmbeddingFormat::kTitan;
  }
  // Lower-casing first lets "Titan" and "COHERE" through. The whole word must match, so an empty
  // string is refused and does not fall back to detection.
  const std::string named = ascii_lower(*format);
  if (named == "cohere") return BedrockEmbeddingFormat::kCohere;
  if (named == "titan") return BedrockEmbeddingFormat::kTitan;
  // The message quotes the lower-cased text: format="Nova" is reported as 'nova'.
  throw PendingError(PyExc_ValueError, fmt::format("format must be 'titan' or 'cohere', got '{}'", named));
}

// The two Cohere input types can be passed for a Titan model as well; they are stored in the
// config whatever format is chosen.
BedrockEmbeddings create_bedrock(std::string access_key_id, std::string secret_access_key, std::string region,
                                 std::string model_id, std::uint64_t dimensions,
                                 std::optional<std::string> session_token, std::uint64_t timeout_s,
                                 std::optional<std::string> endpoint_override, std::optional<std::string> format,
                                 std::uint64_t max_concurrency, bool normalize,
                                 std::optional<std::string> cohere_input_type_document,
                                 std::optional<std::string> cohere_input_type_query) {
  // Initializers run in the order written, and `model_id` is only copied here, so body_format
  // still sees the full id. If it throws, no embedder has been created yet.
  providers::bedrock::BedrockEmbeddingsConfig config{
      .credentials = {std::move(access_key_id), std::move(secret_access_key), std::move(session_token)},
      .region = std::move(region),
      .model_id = model_id,
      .cohere_input_type_document = std::move(cohere_input_type_document).value_or("search_document"),
      .cohere_input_type_query = std::move(cohere_input_type_query).value_or("search_query"),
      .endpoint_override = std::move(endpoint_override),
      .timeout = timeout_from_seconds(timeout_s),
      .dimensions = dimensions,
      .max_concurrency = std::max<std::size_t>(max_concurrency, 1),
      .format = body_format(model_id, format),
      .normalize = normalize,
  };
  // Only now is `model_id` moved from, after the config has its own copy and the format has been
  // chosen.
  return provider_object<BedrockEmbeddings, providers::bedrock::BedrockEmbeddings>(std::move(model_id), dimensions,
                                                                                  std::move(config));
}

// The defaults quoted in this docstring repeat the literals in create_cohere and have to change
// together with them.
constexpr std::string_view kCohereDoc =
    "Embeddings over Cohere's v2 embed endpoint (\"/v2/embed\").\n\n"
    "Queries and documents are sent with different input types: \"search_query\" and\n"
    "\"search_document\" by default; `input_type_query` and `input_type_document`\n"
    "override them. `base_url` is the scheme and host (and any prefix), without a\n"
    "version path.";

constexpr std::string_view kGeminiDoc =
    "Embeddings over Gemini's batch endpoint (\"/v1beta/models/{model}:batchEmbedContents\"),\n"
    "authenticated with the API key.\n\n"
    "Queries and documents are sent with different task types: \"RETRIEVAL_QUERY\" and\n"
    "\"RETRIEVAL_DOCUMENT\" by default; `task_type_query` and `task_type_document`\n"
    "override them (None sends no task type). The service also knows\n"
    "\"SEMANTIC_SIMILARITY\", \"CLASSIFICATION\", \"CLUSTERING\", \"QUESTION_ANSWERING\" and\n"
    "\"FACT_VERIFICATION\". `output_dimensionality` asks for shortened vectors and\n"
    "becomes the reported dimensions.";

// The detection rule described here is the one in body_format; the parallel requests and their
// ordering are the native embedder's work.
constexpr std::string_view kBedrockDoc =
    "Embeddings over Amazon Bedrock's InvokeModel, for the Titan Embed family and\n"
    "Cohere on Bedrock.\n\n"
    "The body format is detected from the model id (\"cohere.\" models use the Cohere\n"
    "body) and can be forced with format=\"titan\" or format=\"cohere\". Titan takes one\n"
    "input text per request, so embed_documents sends the batch as parallel requests,\n"
    "at most `max_concurrency` at a time, keeping the input order; Cohere sends the\n"
    "whole batch in one request.";

}  // namespace

// The three repr methods pass on just the class name, model and width, so keys and credentials do
// not appear in the text.
std::string CohereEmbeddings::repr() const { return provider_repr("CohereEmbeddings", model, dimension_count); }
std::string GeminiEmbeddings::repr() const { return provider_repr("GeminiEmbeddings", model, dimension_count); }
std::string BedrockEmbeddings::repr() const { return provider_repr("BedrockEmbeddings", model, dimension_count); }

// The definition is built once, on the first call, and later calls share it.
const ClassDef& CohereEmbeddings::definition() {
  // None is shown as the default for the input types, not `...`, because create_cohere treats None
  // as a request for the default.
  static const ClassDef definition = provider_class<CohereEmbeddings, kChunkingEmbedderRole>(
      "CohereEmbeddings", kCohereDoc,
      Bind<CohereEmbeddings>::constructor<&create_cohere>(
          "(api_key, model, dimensions, base_url=None, timeout_s=120, input_type_document=None, "
          "input_type_query=None)",
          "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int, input_type_document: "
          "str | None, input_type_query: str | None)"));
  return definition;
}

const ClassDef& GeminiEmbeddings::definition() {
  // `...` marks the task types, where None has a meaning of its own; output_dimensionality uses
  // None because it simply means that no size was requested.
  static const ClassDef definition = provider_class<GeminiEmbeddings, kChunkingEmbedderRole>(
      "GeminiEmbeddings", kGeminiDoc,
      Bind<GeminiEmbeddings>::constructor<&create_gemini>(
          "(api_key, model, dimensions, base_url=None, timeout_s=120, task_type_document=..., "
          "task_type_query=..., output_dimensionality=None)",
          "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int, task_type_document: "
          "str | None, task_type_query: str | None, output_dimensionality: int | None)"));
  return definition;
}

const ClassDef& BedrockEmbeddings::definition() {
  // Names and order follow the parameters of create_bedrock. The defaults 8 for max_concurrency
  // and True for normalize are written only here, as the C++ function declares none.
  static const ClassDef definition = provider_class<BedrockEmbeddings, kChunkingEmbedderRole>(
      "BedrockEmbeddings", kBedrockDoc,
      Bind<BedrockEmbeddings>::constructor<&create_bedrock>(
          "(access_key_id, secret_access_key, region, model_id, dimensions, session_token=None, timeout_s=120, "
          "endpoint_override=None, format=None, max_concurrency=8, normalize=True, cohere_input_type_document=None, "
          "cohere_input_type_query=None)",
          "(access_key_id: str, secret_access_key: str, region: str, model_id: str, dimensions: int, "
          "session_token: str | None, timeout_s: int, endpoint_override: str | None, format: Literal[\"titan\", "
          "\"cohere\"] | None, max_concurrency: int, normalize: bool, cohere_input_type_document: str | None, "
          "cohere_input_type_query: str | None)"));
  return definition;
}

}  // namespace tarnwick::py::embeddings
