#include "tarnwick/providers/openai/chat.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "chat_event_stream.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;
// Literal pieces of the request are appended with their length known.
using namespace std::string_view_literals;

Json content_of(const core::Message& message) {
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

Json message_object(const core::Message& message) {
  Json object = Json::object();
  object["role"] = std::string(core::role_name(message.role));
  object["content"] = content_of(message);
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const core::ToolCall& call : message.tool_calls) {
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

// Argument text that is not JSON (the empty text included) gives null.
Json parse_arguments_or_null(std::string_view text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return nullptr;
  }
}

// ---- The request written straight from the typed values ---------------------
// Every object below lists its keys in ascending byte order, as the general
// value does: the bytes are those of build_request's tree.

void write_key(std::string& out, std::string_view quoted_key_and_colon, bool& is_first) {
  if (!is_first) out.push_back(',');
  is_first = false;
  out.append(quoted_key_and_colon);
}

void write_content(std::string& out, const core::Message& message) {
  bool is_all_text = true;
  for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
  if (is_all_text) {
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
      const auto& image = std::get<core::ContentPart::Image>(part.value);
      out.append(R"({"image_url":{"url":)"sv);
      core::write_json_string(out, image_url(image.source));
      out.append(R"(},"type":"image_url"})"sv);
    }
  }
  out.push_back(']');
}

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
  if (!message.tool_calls.empty()) {
    out.append(R"(,"tool_calls":[)"sv);
    bool is_first = true;
    for (const core::ToolCall& call : message.tool_calls) {
      if (!is_first) out.push_back(',');
      is_first = false;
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

void write_widened(std::string& out, float value) { core::write_json(out, widened(value)); }

// A first guess at the body's size, so that it is written without growing.
std::size_t body_size_hint(std::span<const core::Message> messages, const core::ChatOptions& options) {
  std::size_t size = 160 + 64 * options.tools.size();
  for (const core::Message& message : messages) {
    size += 48;
    for (const core::ContentPart& part : message.content) {
      if (const std::string* text = part.text_if()) size += text->size() + 32;
    }
  }
  return size;
}

// ---- The reply read straight into the response ------------------------------
// Each member is judged as parse_reply judges it in the tree, where a key
// given twice keeps its last value: a member read again starts over. Every
// value not taken is still stepped over with the tree's checks, so that the
// reader refuses exactly the texts that parse_json refuses.

// A key against a known name: a length check and a compare of known size,
// which the compiler turns into a few word compares (no library call).
template <std::size_t kSize>
bool is_key(std::string_view key, const char (&name)[kSize]) noexcept {
  return key.size() == kSize - 1 && std::memcmp(key.data(), name, kSize - 1) == 0;
}

// A string value, or nullopt (and the value stepped over) for anything else.
std::optional<std::string> read_string_if_any(core::JsonReader& reader) {
  if (reader.peek() == '"') return reader.read_string();
  reader.check_value();
  return std::nullopt;
}

// One element of "tool_calls", kept when parse_tool_call would keep it.
void read_tool_call(core::JsonReader& reader, std::vector<core::ToolCall>& calls) {
  if (reader.peek() != '{') return reader.check_value();
  std::optional<std::string> id;
  bool has_function = false;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "id")) {
      id = read_string_if_any(reader);
    } else if (is_key(*key, "function")) {
      has_function = false;
      name.reset();
      arguments.reset();
      if (reader.peek() != '{') {
        reader.check_value();
        continue;
      }
      has_function = true;
      reader.begin_object();
      while (const std::optional<std::string_view> inner = reader.next_key()) {
        if (is_key(*inner, "name")) {
          name = read_string_if_any(reader);
        } else if (is_key(*inner, "arguments")) {
          arguments = read_string_if_any(reader);
        } else {
          reader.check_value();
        }
      }
      reader.end_object();
    } else {
      reader.check_value();
    }
  }
  reader.end_object();
  if (!id || !has_function || !name || !arguments) return;
  core::ToolCall call;
  call.id = std::move(*id);
  call.name = std::move(*name);
  call.arguments = parse_arguments_or_null(*arguments);
  calls.push_back(std::move(call));
}

// What the reply's first choice holds.
struct FirstChoice {
  bool is_object = false;
  bool has_message = false;
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  std::optional<core::FinishReason> finish_reason;
};

void read_message(core::JsonReader& reader, FirstChoice& choice) {
  choice.has_message = true;
  choice.text.clear();
  choice.tool_calls.clear();
  if (reader.peek() != '{') return reader.check_value();
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "content")) {
      choice.text.clear();
      if (reader.peek() == '"') {
        reader.read_string_into(choice.text);
      } else {
        reader.check_value();
      }
    } else if (is_key(*key, "tool_calls")) {
      choice.tool_calls.clear();
      if (reader.peek() != '[') {
        reader.check_value();
        continue;
      }
      reader.begin_array();
      while (reader.next_element()) read_tool_call(reader, choice.tool_calls);
      reader.end_array();
    } else {
      reader.check_value();
    }
  }
  reader.end_object();
}

void read_first_choice(core::JsonReader& reader, FirstChoice& choice) {
  if (reader.peek() != '{') return reader.check_value();
  choice.is_object = true;
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "message")) {
      read_message(reader, choice);
    } else if (is_key(*key, "finish_reason")) {
      choice.finish_reason.reset();
      if (std::optional<std::string> reason = read_string_if_any(reader)) {
        choice.finish_reason = finish_reason_from(*reason);
      }
    } else {
      reader.check_value();
    }
  }
  reader.end_object();
}

// A token count as token_count reads it: an unsigned integer, else 0.
std::uint32_t read_token_count(core::JsonReader& reader) {
  const int next = reader.peek();
  if (next != '-' && (next < '0' || next > '9')) {
    reader.check_value();
    return 0;
  }
  const std::optional<std::uint64_t> count = reader.read_number_if_unsigned();
  return count ? static_cast<std::uint32_t>(*count) : 0;
}

core::Usage read_usage(core::JsonReader& reader) {
  core::Usage usage;
  if (reader.peek() != '{') {
    reader.check_value();
    return usage;
  }
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "prompt_tokens")) {
      usage.prompt = read_token_count(reader);
    } else if (is_key(*key, "completion_tokens")) {
      usage.completion = read_token_count(reader);
    } else if (is_key(*key, "total_tokens")) {
      usage.total = read_token_count(reader);
    } else {
      reader.check_value();
    }
  }
  reader.end_object();
  return usage;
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
  bool writes_body_text() const override { return true; }
  std::string write_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                         bool stream) const override {
    return chat_.write_request(messages, options, stream);
  }
  std::string endpoint(bool) const override { return url_; }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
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
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport&) const override {
    return std::make_unique<ChatEventStreamOverSse>(std::move(reply), chat_.config().model);
  }

 private:
  const OpenAIChat& chat_;
  std::string url_;
  std::vector<http::Header> headers_;
};

}  // namespace

OpenAIChat::OpenAIChat(OpenAIChatConfig config)
    : JsonChatModel(config.timeout, secrets(config.api_key, config.organization),
                    std::make_unique<OpenAIWire>(*this, config)),
      config_(std::move(config)) {
  core::write_json_string(model_text_, config_.model);
}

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

std::string OpenAIChat::write_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                      bool stream) const {
  std::string out;
  out.reserve(body_size_hint(messages, options));
  std::string scratch;
  bool is_first = true;
  out.push_back('{');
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
    core::write_json(out, **options.response_format);
  }
  if (options.seed) {
    write_key(out, R"("seed":)", is_first);
    core::write_json_unsigned(out, *options.seed);
  }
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

std::optional<core::ToolCall> OpenAIChat::parse_tool_call(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  const auto function = element.find("function");
  if (id == element.end() || !id->is_string() || function == element.end() || !function->is_object()) {
    return std::nullopt;
  }
  const auto name = function->find("name");
  const auto arguments = function->find("arguments");
  if (name == function->end() || !name->is_string() || arguments == function->end() || !arguments->is_string()) {
    return std::nullopt;
  }
  core::ToolCall call;
  call.id = id->get<std::string>();
  call.name = name->get<std::string>();
  call.arguments = parse_arguments_or_null(arguments->get_ref<const std::string&>());
  return call;
}

core::ChatResponse OpenAIChat::parse_reply(const Json& reply, std::string_view model) {
  if (!reply.is_object()) throw core::Error::provider("missing choices");
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw core::Error::provider("missing choices");
  }
  const Json& choice = choices->front();
  if (!choice.is_object() || !choice.contains("message")) throw core::Error::provider("missing message");
  const Json& message = choice["message"];

  std::string text;
  std::vector<core::ToolCall> tool_calls;
  if (message.is_object()) {
    if (const auto content = message.find("content"); content != message.end() && content->is_string()) {
      text = content->get<std::string>();
    }
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const Json& element : *calls) {
        if (std::optional<core::ToolCall> call = parse_tool_call(element)) tool_calls.push_back(std::move(*call));
      }
    }
  }
  core::ChatResponse response;
  response.message = assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
    response.finish_reason = finish_reason_from(reason->get_ref<const std::string&>());
  }
  if (const auto usage = reply.find("usage"); usage != reply.end()) {
    response.usage.prompt = token_count(*usage, "prompt_tokens");
    response.usage.completion = token_count(*usage, "completion_tokens");
    response.usage.total = token_count(*usage, "total_tokens");
  }
  return response;
}

core::ChatResponse OpenAIChat::read_reply(std::string_view body, std::string_view model) {
  core::JsonReader reader(body);
  bool is_object = false;
  bool has_choices = false;  // a non-empty "choices" array
  FirstChoice choice;
  core::Usage usage;
  if (reader.peek() != '{') {
    reader.check_value();
  } else {
    is_object = true;
    reader.begin_object();
    while (const std::optional<std::string_view> key = reader.next_key()) {
      if (is_key(*key, "choices")) {
        has_choices = false;
        choice = FirstChoice();
        if (reader.peek() != '[') {
          reader.check_value();
          continue;
        }
        reader.begin_array();
        while (reader.next_element()) {
          if (has_choices) {
            reader.check_value();
          } else {
            has_choices = true;
            read_first_choice(reader, choice);
          }
        }
        reader.end_array();
      } else if (is_key(*key, "usage")) {
        usage = read_usage(reader);
      } else {
        reader.check_value();
      }
    }
    reader.end_object();
  }
  reader.finish();
  if (!is_object || !has_choices) throw core::Error::provider("missing choices");
  if (!choice.is_object || !choice.has_message) throw core::Error::provider("missing message");
  core::ChatResponse response;
  response.message = assistant_message(std::move(choice.text), std::move(choice.tool_calls));
  response.model = std::string(model);
  if (choice.finish_reason) response.finish_reason = *choice.finish_reason;
  response.usage = usage;
  return response;
}

}  // namespace tarnwick::providers::openai
