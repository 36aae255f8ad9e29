/*
 * Wraps a chat model so that its replies are asked for as JSON of a given schema. The response
 * format is built once at construction and put into a copy of the caller's options for each call.
 * Plain and structured invokes share checked_invoke, which parses the reply; streams are passed on
 * unparsed. The check covers JSON syntax only: the schema is sent to the inner model and not
 * applied to the reply here.
 */
#include "tarnwick/core/structured.hpp"

#include <fmt/format.h>

#include <cassert>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::core {

namespace {

Json build_response_format(const std::string& schema_name, const Json& schema, bool strict) {
  Json json_schema = Json::object();
  json_schema["name"] = schema_name;
  json_schema["schema"] = schema;
  json_schema["strict"] = strict;
  Json format = Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(json_schema);
  return format;
}

}  // namespace

// The format is built from the members, because the parameters have been moved from by then. The
// name, schema and strict members must therefore be declared before response_format_ in the class.
StructuredChatModel::StructuredChatModel(std::string schema_name, Json schema, std::shared_ptr<ChatModel> inner,
                                         bool strict)
    : schema_name_(std::move(schema_name)),
      schema_(std::move(schema)),
      inner_(std::move(inner)),
      strict_(strict),
      response_format_(build_response_format(schema_name_, *schema_, strict_)) {
  assert(inner_ && "a structured model wraps a model");
}

std::string_view StructuredChatModel::name() const { return inner_->name(); }

ChatOptions StructuredChatModel::structured_options(const ChatOptions& options) const {
  ChatOptions structured = options;
  // Replaces any response format the caller had set; the other options stay as given.
  structured.response_format = response_format_;
  return structured;
}

ChatResponse StructuredChatModel::do_invoke(std::vector<Message> messages, const ChatOptions& options) {
  return checked_invoke(std::move(messages), options, nullptr);
}

ChatResponse StructuredChatModel::checked_invoke(std::vector<Message> messages, const ChatOptions& options,
                                                 std::optional<BoxedJson>* parsed) {
  ChatResponse response = inner_->invoke(std::move(messages), structured_options(options));
  const std::string text = response.message.text();
  // An empty text is no error at this level: the response goes back as it is and parsed stays
  // unset, which invoke_structured then reports.
  if (text.empty()) return response;
  try {
    Json value = parse_json(text);
    // do_invoke passes null, so there the parse serves only as a check.
    if (parsed != nullptr) parsed->emplace(std::move(value));
  } catch (const JsonError& error) {
    throw Error::other(fmt::format("structured output: model returned non-JSON for schema `{}`: {}\n--- raw ---\n{}",
                                   schema_name_, error.what(), text::cut_for_quote(text, "reply")));
  }
  return response;
}

std::unique_ptr<ChatEventStream> StructuredChatModel::do_stream(std::vector<Message> messages,
                                                             const ChatOptions& options) {
  return inner_->stream(std::move(messages), structured_options(options));
}

Json StructuredChatModel::invoke_structured(std::vector<Message> messages, const ChatOptions& options) {
  // One parse serves both: the check of invoke already read the document, so
  // a non-empty reply that gets this far is the parsed value.
  std::optional<BoxedJson> parsed;
  checked_invoke(std::move(messages), options, &parsed);
  if (!parsed) {
    throw Error::other(fmt::format("structured output: model returned empty content for schema `{}`", schema_name_));
  }
  // The first dereference opens the optional, the second the box.
  return std::move(**parsed);
}

}  // namespace tarnwick::core
