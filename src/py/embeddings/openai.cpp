// OpenAIEmbeddings and the two functions that build it for other services
// speaking the same protocol.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "embeddings/class_frame.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/settings.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"

namespace tarnwick::py::embeddings {

namespace {

// Makes OpenAIEmbeddings objects for OpenAI itself and for other servers that speak its protocol.
// The class constructor and the two module functions differ only in their default URL and in
// whether a width can be requested; they all end in build_openai_embeddings, which settles the
// width, creates the native embedder and fills the object. A change to the config or to the
// object's fields therefore belongs in that one function.
constexpr const char kOpenAIBaseUrl[] = "https://api.openai.com/v1";
constexpr const char kTogetherBaseUrl[] = "https://api.together.xyz/v1";

// Takes a URL that is already resolved, since the default depends on the caller. The override
// stays optional so that the config can record whether a width was asked for.
OpenAIEmbeddings build_openai_embeddings(std::string api_key, std::string base_url, std::string model,
                                         std::uint64_t dimensions, std::optional<std::uint64_t> override_dimensions,
                                         std::uint64_t timeout_s) {
  // With dimensions=1536 and override_dimensions=512 the width is 512 from here on; without an
  // override it is 1536.
  const std::uint64_t effective = override_dimensions.value_or(dimensions);
  // `model` is copied, not moved, because the object needs it after the config has been given
  // away.
  providers::openai::OpenAIEmbeddingsConfig config{
      .api_key = std::move(api_key),
      .base_url = std::move(base_url),
      .model = model,
      .timeout = timeout_from_seconds(timeout_s),
      .dimensions = effective,
      .override_dimensions = override_dimensions,
  };
  OpenAIEmbeddings object;
  // The embedder is held by shared_ptr so that native receivers can take their own share and
  // outlive the Python object.
  object.embedder = std::make_shared<providers::openai::OpenAIEmbeddings>(std::move(config));
  object.model = std::move(model);
  // The object keeps the same width as the config, so repr() agrees with what the embedder was set
  // up for.
  object.dimension_count = effective;
  return object;
}

OpenAIEmbeddings create_openai(std::string api_key, std::string model, std::uint64_t dimensions,
                               std::optional<std::string> base_url, std::uint64_t timeout_s,
                               std::optional<std::uint64_t> override_dimensions) {
  // Only a missing base_url is replaced by the default; an empty string counts as given and is
  // passed on.
  return build_openai_embeddings(std::move(api_key), std::move(base_url).value_or(kOpenAIBaseUrl), std::move(model),
                                 dimensions, override_dimensions, timeout_s);
}

OpenAIEmbeddings tei_embeddings(std::string base_url, std::uint64_t dimensions, std::string model,
                                std::string api_key, std::uint64_t timeout_s) {
  // No override is passed, so `dimensions` only states the width of the server's vectors and does
  // not ask for shorter ones. The URL has no fallback because a self-hosted server has no common
  // address.
  return build_openai_embeddings(std::move(api_key), std::move(base_url), std::move(model), dimensions, std::nullopt,
                                 timeout_s);
}

OpenAIEmbeddings together_embeddings(std::string api_key, std::string model, std::uint64_t dimensions,
                                     std::optional<std::string> base_url, std::uint64_t timeout_s) {
  // As for TEI, there is no override: the caller's `dimensions` has to match what the model
  // returns.
  return build_openai_embeddings(std::move(api_key), std::move(base_url).value_or(kTogetherBaseUrl),
                                 std::move(model), dimensions, std::nullopt, timeout_s);
}

constexpr std::string_view kOpenAIDoc =
    "Embeddings over the OpenAI embeddings endpoint (\"{base_url}/embeddings\") and any\n"
    "server that speaks the same protocol.\n\n"
    "`dimensions` is the width reported for the model's vectors. `override_dimensions`\n"
    "asks the service for shortened vectors: it is sent with every request and\n"
    "replaces `dimensions` everywhere.";

}  // namespace

std::string OpenAIEmbeddings::repr() const { return provider_repr("OpenAIEmbeddings", model, dimension_count); }

const ClassDef& OpenAIEmbeddings::definition() {
  // The chunking role lets the semantic chunker accept this class, including the objects made by
  // tei_embeddings and together_embeddings, which have the same type.
  static const ClassDef definition = provider_class<OpenAIEmbeddings, kChunkingEmbedderRole>(
      "OpenAIEmbeddings", kOpenAIDoc,
      Bind<OpenAIEmbeddings>::constructor<&create_openai>(
          "(api_key, model, dimensions, base_url=None, timeout_s=120, override_dimensions=None)",
          "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int, override_dimensions: "
          "int | None)"));
  return definition;
}

// The signature text follows the order of the C++ parameters, which puts base_url and dimensions
// first. The defaults "tei", the empty key and 120 appear only here.
constexpr FunctionEntry kTeiEmbeddings = function<&tei_embeddings>(
    "tei_embeddings",
    "tei_embeddings(base_url, dimensions, model=\"tei\", api_key=\"\", timeout_s=120)\n--\n\n"
    "An OpenAIEmbeddings for a self-hosted Text Embeddings Inference server.\n\n"
    "`base_url` includes the version path (for example \"http://localhost:8080/v1\").",
    "(base_url: str, dimensions: int, model: str, api_key: str, timeout_s: int) -> OpenAIEmbeddings");

// The None shown for base_url becomes the Together URL inside together_embeddings, so the address
// is kept in one constant.
constexpr FunctionEntry kTogetherEmbeddings = function<&together_embeddings>(
    "together_embeddings",
    "together_embeddings(api_key, model, dimensions, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIEmbeddings for Together AI's embeddings endpoint.",
    "(api_key: str, model: str, dimensions: int, base_url: str | None, timeout_s: int) -> OpenAIEmbeddings");

}  // namespace tarnwick::py::embeddings
