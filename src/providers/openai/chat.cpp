// The Chat Completions client: its wire, the request written straight from
// the typed values, and the same request as a JSON tree (build_request) for
// the hooks and middleware that read or change the body before it is sent.
// The replies are read in chat_reply.cpp.
#include "tarnwick/providers/openai/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat_event_stream.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;
// Literal pieces of the request are appended with their length known.
using namespace std::string_view_literals;

// ---- The request written straight from the typed values ---------------------
// Every object below lists its keys in ascending byte order, as the general
// value does: the bytes are those of build_request's tree.

void write_key(std::string& out, std::string_view quoted_key_and_colon, bool& is_first) {
  // The comma goes in front of a key, not after a value, so optional members can be skipped
  // without leaving a stray comma. The text passed in may also carry the start of the value, as
  // "messages":[ does, or the whole of it, as "stream":true does.
  if (!is_first) out.push_back(',');
  is_first = false;
  out.append(quoted_key_and_colon);
}

// Content takes one of two shapes: a plain JSON string when no part is an image, or an array of
// typed parts. A message with no parts counts as all text and goes through message.text().
void write_content(std::string& out, const core::Message& message) {
  bool is_all_text = true;
  for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
  if (is_all_text) {
    // A single part is written from where it lies, without building a joined string first. text_if
    // cannot be null here, since the loop above found the part to be text.
    if (message.content.size() == 1) return core::write_json_string(out, *message.content.front().text_if());
    return core::write_json_string(out, message.text());
  }
  out.push_back('[');
  bool is_first = true;
  for (const core::ContentPart& part : message.content) {
    if (!is_first) out.push_back(',');
    is_first = false;
    if (const std::string* text = part.text_if()) {
      out.append(R"({"text":)"sv);
      core::write_json_string(out, *text);
      out.append(R"(,"type":"text"})"sv);
    } else {
      // std::get throws if the part holds neither text nor an image, so a new kind of part needs
      // its own branch here and in content_of.
      const auto& image = std::get<core::ContentPart::Image>(part.value);
      out.append(R"({"image_url":{"url":)"sv);
      core::write_json_string(out, image_url(image.source));
      out.append(R"(},"type":"image_url"})"sv);
    }
  }
  out.push_back(']');
}

// Writes the members in the order content, name, role, tool_call_id, tool_calls. The optional ones
// can put their comma first because content is written unconditionally. The caller lends scratch
// so that its storage is reused from message to message.
void write_message(std::string& out, const core::Message& message, std::string& scratch) {
  out.append(R"({"content":)"sv);
  write_content(out, message);
  if (message.name) {
    out.append(R"(,"name":)"sv);
    core::write_json_string(out, *message.name);
  }
  // Role names are plain lower-case words: nothing to escape.
  out.append(R"(,"role":")"sv);
  out.append(core::role_name(message.role));
  out.push_back('"');
  if (message.tool_call_id) {
    out.append(R"(,"tool_call_id":)"sv);
    core::write_json_string(out, *message.tool_call_id);
  }
  // Without calls the key is left out rather than sent as an empty array, as in message_object.
  if (!message.tool_calls.empty()) {
    out.append(R"(,"tool_calls":[)"sv);
    bool is_first = true;
    for (const core::ToolCall& call : message.tool_calls) {
      if (!is_first) out.push_back(',');
      is_first = false;
      // The arguments travel as JSON text inside a JSON string, so they are encoded twice. The
      // object {"a":1} is first written to scratch, then escaped into the body as "{\"a\":1}".
      // Without the clear, the text of the call before would run into this one.
      scratch.clear();
      core::write_json(scratch, *call.arguments);
      out.append(R"({"function":{"arguments":)"sv);
      core::write_json_string(out, scratch);
      out.append(R"(,"name":)"sv);
      core::write_json_string(out, call.name);
      out.append(R"(},"id":)"sv);
      core::write_json_string(out, call.id);
      out.append(R"(,"type":"function"})"sv);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// Floats pass through widened here and in build_request, which keeps the number the same on both
// paths.
void write_widened(std::string& out, float value) { core::write_json(out, widened(value)); }

// A first guess at the body's size, so that it is written without growing.
std::size_t body_size_hint(std::span<const core::Message> messages, const core::ChatOptions& options) {
  // One message with a single 100-byte text and no tools gives 160 + 48 + 132 = 340. Images, tool
  // calls and the length of tool schemas are not counted; a low guess costs a reallocation, not a
  // wrong body.
  std::size_t size = 160 + 64 * options.tools.size();
  for (const core::Message& message : messages) {
    size += 48;
    for (const core::ContentPart& part : message.content) {
      if (const std::string* text = part.text_if()) size += text->size() + 32;
    }
  }
  return size;
}

// ---- The request as a JSON tree ----------------------------------------------

Json content_of(const core::Message& message) {
  // The choice between string and array must stay the same as in write_content, or the two paths
  // would send different bodies.
  bool is_all_text = true;
  for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
  if (is_all_text) return message.text();
  Json parts = Json::array();
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      parts.push_back({{"type", "text"}, {"text", *text}});
    } else {
      const auto& image = std::get<core::ContentPart::Image>(part.value);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(image.source)}}}});
    }
  }
  return parts;
}

// Members may be set in whatever order is handy, since the object sorts its keys. What must agree
// with write_message is which members are present and what they hold.
Json message_object(const core::Message& message) {
  Json object = Json::object();
  object["role"] = std::string(core::role_name(message.role));
  object["content"] = content_of(message);
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const core::ToolCall& call : message.tool_calls) {
      // to_json_text makes the arguments a string value, so they are not nested as an object.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}}}});
    }
    object["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
  if (message.name) object["name"] = *message.name;
  return object;
}

// The direct path: the body written and the reply read without a tree.
class OpenAIWire final : public common::ChatWire {
 public:
  // What every request of the client sends alike, made once.
  OpenAIWire(const OpenAIChat& chat, const OpenAIChatConfig& config)
      : chat_(chat),
        url_(openai::endpoint(config.base_url, "/chat/completions")),
        headers_(openai::request_headers(config.api_key, config.organization)) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                  bool stream) const override {
    return chat_.build_request(messages, options, stream);
  }
  // Announces the text path through write_body. build_body remains for callers that need a tree to
  // read or change.
  bool writes_body_text() const override { return true; }
  std::string write_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                         bool stream) const override {
    return chat_.write_request(messages, options, stream);
  }
  // Streamed and plain requests share one address; the "stream" member of the body tells them
  // apart.
  std::string endpoint(bool) const override { return url_; }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    // A fresh copy is handed out per request, so what is added to it does not reach the shared
    // list.
    std::vector<http::Header> headers;
    headers.reserve(headers_.size() + 1);  // the transport adds the content type
    headers.insert(headers.end(), headers_.begin(), headers_.end());
    return headers;
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_openai", "openai invoke", {"model", chat_.config().model});
  }
  core::ChatResponse read_reply_text(std::string_view body) const override {
    return OpenAIChat::read_reply(body, chat_.config().model);
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return OpenAIChat::parse_reply(reply, chat_.config().model);
  }
  // The stream takes over the reply and gets its own copy of the model name, so it keeps no
  // reference to the chat.
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport&) const override {
    return std::make_unique<ChatEventStreamOverSse>(std::move(reply), chat_.config().model);
  }

 private:
  // Refers back to the chat that builds this wire, so the chat must stay at the same address for
  // as long as the wire is used.
  const OpenAIChat& chat_;
  std::string url_;
  std::vector<http::Header> headers_;
};

}  // namespace

// The base is initialised before config_, so the wire is built while the parameter is still whole,
// and the move comes last. At that point the chat is not yet constructed: the wire's constructor
// may store the reference but must not read config() through it.
OpenAIChat::OpenAIChat(OpenAIChatConfig config)
    : JsonChatModel(config.timeout, config.base_url, secrets(config.api_key, config.organization),
                    std::make_unique<OpenAIWire>(*this, config)),
      config_(std::move(config)) {
  // The model name is quoted and escaped once here, and write_request appends the result as it
  // stands. It is read from config_ because the parameter has been moved from.
  core::write_json_string(model_text_, config_.model);
}

// Builds the body in a single pass, so the order of the blocks below is the order of the keys in
// the output. A new option must go in at its sorted place: "tool_choice" comes before "tools"
// because '_' is a lower byte than 's', and "stop" before "stream" because 'o' is lower than 'r'.
// The same option must be added to build_request.
std::string OpenAIChat::write_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                      bool stream) const {
  std::string out;
  out.reserve(body_size_hint(messages, options));
  std::string scratch;
  bool is_first = true;
  out.push_back('{');
  // Presence decides, not the value: a limit set to 0 is still written.
  if (options.max_tokens) {
    write_key(out, R"("max_tokens":)", is_first);
    core::write_json_unsigned(out, *options.max_tokens);
  }
  write_key(out, R"("messages":[)", is_first);
  bool is_first_message = true;
  for (const core::Message& message : messages) {
    if (!is_first_message) out.push_back(',');
    is_first_message = false;
    write_message(out, message, scratch);
  }
  out.push_back(']');
  write_key(out, R"("model":)", is_first);
  out.append(model_text_);
  if (options.response_format) {
    write_key(out, R"("response_format":)", is_first);
    // The first star opens the optional and the second follows what it holds, so an option that is
    // set must not hold a null.
    core::write_json(out, **options.response_format);
  }
  if (options.seed) {
    write_key(out, R"("seed":)", is_first);
    core::write_json_unsigned(out, *options.seed);
  }
  // A list that is set but empty is written as "stop":[], which is also what the tree gives.
  if (options.stop) {
    write_key(out, R"("stop":[)", is_first);
    bool is_first_stop = true;
    for (const std::string& stop : *options.stop) {
      if (!is_first_stop) out.push_back(',');
      is_first_stop = false;
      core::write_json_string(out, stop);
    }
    out.push_back(']');
  }
  // Written whether true or false, so the member is present in both kinds of request.
  write_key(out, stream ? R"("stream":true)" : R"("stream":false)", is_first);
  if (options.temperature) {
    write_key(out, R"("temperature":)", is_first);
    write_widened(out, *options.temperature);
  }
  if (options.tool_choice) {
    write_key(out, R"("tool_choice":)", is_first);
    core::write_json(out, **options.tool_choice);
  }
  if (!options.tools.empty()) {
    write_key(out, R"("tools":[)", is_first);
    bool is_first_tool = true;
    for (const core::ToolSchema& tool : options.tools) {
      if (!is_first_tool) out.push_back(',');
      is_first_tool = false;
      // The nested keys are sorted too: description, name and parameters inside "function", then
      // "type" after it.
      out.append(R"({"function":{"description":)"sv);
      core::write_json_string(out, tool.description);
      out.append(R"(,"name":)"sv);
      core::write_json_string(out, tool.name);
      out.append(R"(,"parameters":)"sv);
      core::write_json(out, *tool.parameters);
      out.append(R"(},"type":"function"})"sv);
    }
    out.push_back(']');
  }
  if (options.top_p) {
    write_key(out, R"("top_p":)", is_first);
    write_widened(out, *options.top_p);
  }
  out.push_back('}');
  return out;
}

// Options that are not set add no key, matching the conditions in write_request. An unset option
// must not become a null member, which would change the bytes.
Json OpenAIChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = widened(*options.temperature);
  if (options.top_p) body["top_p"] = widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop"] = *options.stop;
  if (options.seed) body["seed"] = *options.seed;
  if (!options.tools.empty()) body["tools"] = common::function_tools(options.tools);
  if (options.response_format) body["response_format"] = **options.response_format;
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

}  // namespace tarnwick::providers::openai
