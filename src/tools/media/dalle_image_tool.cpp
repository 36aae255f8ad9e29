// "image_generate": the model's prompt and options posted to an
// /images/generations endpoint; only the reply's `data` list comes back.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/tools/media/media_tools.hpp"
#include "tarnwick/tools/web/web_arguments.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

constexpr std::array<std::string_view, 5> kDalleFields = {"prompt", "size", "quality", "n", "response_format"};
constexpr std::uint64_t kMaxImageCount = 255;  // the count is a byte on the wire record

}  // namespace

DalleImageTool::DalleImageTool(DalleConfig config)
    : config_(std::move(config)), client_(media_client(config_.timeout, "dalle", config_.api_key)) {}

core::ToolSchema DalleImageTool::schema() const {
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
  Json body = {{"model", config_.model}};
  try {
    const std::vector<const Json*> fields = web::read_fields(arguments, "DalleArgs", kDalleFields, 1);
    body["prompt"] = web::string_field(*fields[0]);
    if (auto size = web::optional_string_field(fields[1])) body["size"] = std::move(*size);
    if (auto quality = web::optional_string_field(fields[2])) body["quality"] = std::move(*quality);
    if (const std::optional<std::uint64_t> count = web::optional_u64_field(fields[3])) {
      if (*count > kMaxImageCount) throw core::invalid_value(core::describe_json(*fields[3]), "u8");
      body["n"] = *count;
    }
    if (auto format = web::optional_string_field(fields[4])) body["response_format"] = std::move(*format);
  } catch (const core::JsonError& error) {
    throw core::Error::invalid_input(fmt::format("dalle args: {}", error.what()));
  }
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/images/generations", service::without_trailing_slashes(config_.base_url));
  request.headers.push_back(service::bearer_authorization(config_.api_key));
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  request.body = core::to_json_text(body);
  const http::Reply answered = media_exchange(client_, std::move(request), "dalle");
  Json reply;
  try {
    reply = core::parse_json(web::reply_text(answered, false));
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("dalle parse json: {}", error.what()));
  }
  const Json* images = service::json_array(reply, "data");
  return Json{{"images", images != nullptr ? *images : Json::array()}};
}

}  // namespace tarnwick::tools::media
