// "image_generate": the model's prompt and options posted to an
// /images/generations endpoint; only the reply's `data` list comes back.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/html/charset.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/tools/media/media_tools.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

// Turns one tool call into one JSON POST and reduces the answer to an "images" list. The arguments
// are decoded into this record, the count is checked, and the body is built from the record and
// the configured model before anything is sent. The configuration and client are set at
// construction and only read by a run, which keeps its working state in local variables.
struct DalleArgs {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::uint64_t> count;
  std::optional<std::string> response_format;

  static constexpr std::string_view kRecordName = "DalleArgs";
  // The member `count` travels as "n", a name that must stay the same here, in the schema and in
  // the request body.
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("prompt", &DalleArgs::prompt),
                           core::record_field_or_default("size", &DalleArgs::size),
                           core::record_field_or_default("quality", &DalleArgs::quality),
                           core::record_field_or_default("n", &DalleArgs::count),
                           core::record_field_or_default("response_format", &DalleArgs::response_format));
  }
};

constexpr std::uint64_t kMaxImageCount = 255;  // the count is a byte on the wire record

}  // namespace

// `config_` is declared before `client_`, so it is already filled when the client is built from
// it; swapping the two members would make media_client read an unconstructed object.
DalleImageTool::DalleImageTool(DalleConfig config)
    : config_(std::move(config)), client_(media_client(config_.timeout, "dalle", config_.base_url, config_.api_key)) {}

core::ToolSchema DalleImageTool::schema() const {
  // nlohmann reads a braced list as an object when every element is a pair starting with a string,
  // and as an array otherwise, so {"prompt"} becomes a one-item array.
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"prompt", {{"type", "string"}, {"description", "Description of the desired image."}}},
        {"size", {{"type", "string"}, {"enum", {"1024x1024", "1024x1792", "1792x1024"}}}},
        {"quality", {{"type", "string"}, {"enum", {"standard", "hd"}}}},
        {"n", {{"type", "integer"}, {"minimum", 1}, {"maximum", 10}}},
        {"response_format", {{"type", "string"}, {"enum", {"url", "b64_json"}}}}}},
      {"required", {"prompt"}}};
  return core::ToolSchema{
      "image_generate",
      "Generate images from a text prompt using a DALL-E-compatible endpoint. Required: `prompt` (description of "
      "the desired image). Optional: `size` (e.g. \"1024x1024\", \"1024x1792\", \"1792x1024\"), `quality` "
      "(\"standard\" | \"hd\"), `n` (number of images, dall-e-3 enforces 1), `response_format` (\"url\" returns "
      "hosted CDN URLs, default; \"b64_json\" returns base64-encoded PNGs inline). Returns `{images: [{url|b64_json: "
      "...}, ...]}`.",
      std::move(parameters)};
}

Json DalleImageTool::do_run(Json arguments) {
  DalleArgs args = core::read_arguments<DalleArgs>(arguments, "dalle args");
  // An absent count skips the check; 255 passes, and 256 is refused before any request is made.
  if (args.count && *args.count > kMaxImageCount) {
    throw core::Error::invalid_input(
        fmt::format("dalle args: {}", core::invalid_value(fmt::format("integer `{}`", *args.count), "u8").what()));
  }
  Json body = {{"model", config_.model}, {"prompt", std::move(args.prompt)}};
  // An option the model left out adds no key at all, not a null, so the endpoint applies its own
  // default.
  if (args.size) body["size"] = std::move(*args.size);
  if (args.quality) body["quality"] = std::move(*args.quality);
  if (args.count) body["n"] = *args.count;
  if (args.response_format) body["response_format"] = std::move(*args.response_format);
  http::Request request;
  request.method = "POST";
  // Trailing slashes are cut first, so a base ending in "/v1/" yields "/v1/images/generations"
  // without a doubled slash.
  request.url = fmt::format("{}/images/generations", service::without_trailing_slashes(config_.base_url));
  request.headers.push_back(service::bearer_authorization(config_.api_key));
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  request.body = core::to_json_text(body);
  const http::Reply answered = media_exchange(client_, std::move(request), "dalle");
  Json reply;
  try {
    reply = core::parse_json(html::body_text(answered.body, http::find_header(answered.headers, "content-type"), false));
  } catch (const core::JsonError& error) {
    // The parser's error is rethrown as a core::Error whose lead names the tool and the step that
    // failed.
    throw core::Error::other(fmt::format("dalle parse json: {}", error.what()));
  }
  // `images` points into `reply`, so the list is copied into the result while `reply` is still
  // alive. Its entries pass unchanged, whether they hold URLs or base64 data; a null pointer gives
  // an empty list, not an error.
  const Json* images = service::json_array(reply, "data");
  return Json{{"images", images != nullptr ? *images : Json::array()}};
}

}  // namespace tarnwick::tools::media
