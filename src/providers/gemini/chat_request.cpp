// The generateContent request as a JSON tree: contents, system instruction,
// generation settings, tools. Apart from the client and the reply reading,
// each about as costly to compile.
#include "tarnwick/providers/gemini/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

Json text_part(std::string text) { return {{"text", std::move(text)}}; }

// Text is tried first, and std::get then relies on a part without text being an image. An image
// goes out either as a reference to its URL or as its base64 data with the media type.
Json content_part(const core::ContentPart& part) {
  if (const std::string* text = part.text_if()) return text_part(*text);
  const core::ImageSource& source = std::get<core::ContentPart::Image>(part.value).source;
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) {
    return {{"file_data", {{"file_uri", url->url}}}};
  }
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return {{"inline_data", {{"data", inline_data.data}, {"mime_type", inline_data.media_type}}}};
}

// A tool result as the service takes it: the JSON value the text holds, or
// the text itself as a string.
Json tool_result(const std::string& text) {
  // A tool's text need not be JSON, so a parse failure is an ordinary outcome here: {"temp": 20}
  // is sent as an object, while the bare word sunny is sent as a string.
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return text;
  }
}

// Turns one message into an entry of "contents". System messages do not come here, since
// build_request collects them separately.
Json content_of(const core::Message& message) {
  Json parts = Json::array();
  switch (message.role) {
    case core::Role::kTool:
      parts.push_back({{"function_response", {{"name", message.name.value_or("")}, {"response", tool_result(message.text())}}}});
      return {{"role", "function"}, {"parts", std::move(parts)}};
    case core::Role::kAssistant:
      if (!message.tool_calls.empty()) {
        // Text goes before the calls, and empty text adds no part, so a message that only calls
        // tools holds nothing but function_call parts.
        if (std::string text = message.text(); !text.empty()) parts.push_back(text_part(std::move(text)));
        for (const core::ToolCall& call : message.tool_calls) {
          parts.push_back({{"function_call", {{"args", *call.arguments}, {"name", call.name}}}});
        }
        return {{"role", "model"}, {"parts", std::move(parts)}};
      }
      // An assistant message without calls is sent like a user message, part by part, and differs
      // only in its role.
      [[fallthrough]];
    default:
      for (const core::ContentPart& part : message.content) parts.push_back(content_part(part));
      return {{"role", message.role == core::Role::kUser ? "user" : "model"}, {"parts", std::move(parts)}};
  }
}

// Any type other than json_object or json_schema, or none at all, leaves the settings untouched.
// Both of these ask for JSON output, but only json_schema can add a schema.
void add_response_format(const std::optional<core::BoxedJson>& response_format, Json& generation) {
  if (!response_format) return;
  const std::string* type = json_string(**response_format, "type");
  if (type == nullptr || (*type != "json_object" && *type != "json_schema")) return;
  generation["responseMimeType"] = "application/json";
  if (*type != "json_schema") return;
  if (const Json* json_schema = json_member(**response_format, "json_schema")) {
    const Json* schema = json_member(*json_schema, "schema");
    // The schema is normally nested under "schema"; when that key is absent, the json_schema value
    // is itself sent as the schema.
    generation["responseSchema"] = schema != nullptr ? *schema : *json_schema;
  }
}

}  // namespace

// Sorts the messages into contents and one system instruction, then adds the optional sections. An
// unset option leaves its key out of the body, whereas "contents" is written even when it is an
// empty array.
Json GeminiChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options) const {
  Json body = Json::object();
  Json contents = Json::array();
  std::string system;
  bool has_system = false;
  for (const core::Message& message : messages) {
    if (message.role != core::Role::kSystem) {
      contents.push_back(content_of(message));
      continue;
    }
    // System texts are joined by newlines in message order, wherever they stand in the
    // conversation: A and B give A, a newline, then B. The flag, unlike a test for empty text,
    // keeps the separator after a first system message that is empty.
    if (has_system) system.push_back('\n');
    system += message.text();
    has_system = true;
  }
  body["contents"] = std::move(contents);
  if (!system.empty()) body["system_instruction"] = {{"parts", Json::array({text_part(std::move(system))})}};

  Json generation = Json::object();
  if (options.max_tokens) generation["maxOutputTokens"] = *options.max_tokens;
  add_response_format(options.response_format, generation);
  if (options.stop) generation["stopSequences"] = *options.stop;
  if (options.temperature) generation["temperature"] = common::widened(*options.temperature);
  if (options.top_p) generation["topP"] = common::widened(*options.top_p);
  // Checked after every setting has had its chance to add a key, so that a request without
  // settings carries no empty generationConfig.
  if (!generation.empty()) body["generationConfig"] = std::move(generation);

  if (!options.tools.empty()) {
    Json declarations = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      declarations.push_back({{"description", tool.description}, {"name", tool.name}, {"parameters", *tool.parameters}});
    }
    // All declarations share a single entry of the tools array, rather than one entry for each
    // tool.
    body["tools"] = Json::array({{{"function_declarations", std::move(declarations)}}});
  }
  return body;
}

}  // namespace tarnwick::providers::gemini
