// The server side: one message to its reply, and the line loop over a pair
// of descriptors.
#include "tarnwick/mcp/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/runtime/fd_wait.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "reply_writer.hpp"

namespace tarnwick::mcp {

namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kInternalError = -32603;
// How many entries of one batch run at once.
constexpr std::size_t kBatchEntriesAtOnce = 64;
// How long Ctrl-C waits for cancelled calls before it abandons them.
constexpr std::chrono::milliseconds kAbandonCallsAfter{250};

struct RpcError {
  std::int64_t code;
  std::string message;
};

// A tool call's value kept out of its reply, and what it is counted against.
struct KeptResult {
  std::optional<Json> value;
  runtime::SemaphorePermit hold;
};

Json error_reply(const Json& id, const RpcError& error) {
  return {{"error", {{"code", error.code}, {"message", error.message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json result_reply(const Json& id, Json result) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

Json arguments_of(const Json& params) {
  const auto found = params.find("arguments");
  return found != params.end() ? *found : Json::object();
}

Json initialize_result(const McpServerCore& core) {
  Json capabilities = {{"tools", {{"listChanged", false}}}};
  if (!core.resources.empty()) capabilities["resources"] = {{"listChanged", false}, {"subscribe", false}};
  if (!core.prompts.empty()) capabilities["prompts"] = {{"listChanged", false}};
  return {{"capabilities", std::move(capabilities)},
          {"protocolVersion", "2024-11-05"},
          {"serverInfo", {{"name", core.server_name}, {"version", core.server_version}}}};
}

Json tools_list_result(const McpServerCore& core) {
  Json tools = Json::array();
  for (const auto& tool : core.tools) {
    const core::ToolSchema schema = tool->schema();
    tools.push_back({{"description", schema.description}, {"inputSchema", schema.parameters.get()}, {"name", schema.name}});
  }
  return {{"tools", std::move(tools)}};
}

Json tool_text_result(std::string text, bool is_error) {
  return {{"content", Json::array({{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
}

// A failing tool is a result the model reads, never a protocol error. Given
// `kept`, a successful call's value and hold (core/tool.hpp) go there, and
// the reply's text is left empty for whoever writes the reply to fill.
std::variant<Json, RpcError> call_tool(const McpServerCore& core, const Json& params, KeptResult* kept) {
  const std::string* name = string_member(params, "name");
  if (name == nullptr) return RpcError{kInvalidParams, "missing `name`"};
  for (const auto& tool : core.tools) {
    if (tool->name() != *name) continue;
    try {
      core::HeldResult result = tool->run_held(arguments_of(params));
      Json& value = *result.value;
      if (kept != nullptr) {
        kept->value = std::move(value);
        kept->hold = std::move(result.hold);
        return tool_text_result(std::string(), false);
      }
      return tool_text_result(value.is_string() ? std::move(value.get_ref<std::string&>()) : core::to_json_text(value),
                              false);
    } catch (const core::Error& error) {
      return tool_text_result(fmt::format("tool error: {}", error.display_text()), true);
    }
  }
  return RpcError{kInvalidParams, fmt::format("unknown tool `{}`", *name)};
}

Json prompts_list_result(const McpServerCore& core) {
  Json prompts = Json::array();
  for (const McpPrompt& prompt : core.prompts) {
    Json arguments = Json::array();
    for (const McpPromptArgument& argument : prompt.arguments) {
      arguments.push_back({{"description", argument.description}, {"name", argument.name}, {"required", argument.required}});
    }
    prompts.push_back({{"arguments", std::move(arguments)}, {"description", prompt.description}, {"name", prompt.name}});
  }
  return {{"prompts", std::move(prompts)}};
}

std::variant<Json, RpcError> prompts_get_result(const McpServerCore& core, const Json& params) {
  const std::string* name = string_member(params, "name");
  if (name == nullptr) return RpcError{kInvalidParams, "missing `name`"};
  const Json arguments = arguments_of(params);
  for (const McpPrompt& prompt : core.prompts) {
    if (prompt.name != *name) continue;
    for (const McpPromptArgument& argument : prompt.arguments) {
      const bool is_missing = !arguments.is_object() || !arguments.contains(argument.name) || arguments[argument.name].is_null();
      if (argument.required && is_missing) {
        return RpcError{kInvalidParams, fmt::format("missing required argument `{}`", argument.name)};
      }
    }
    std::vector<McpPromptMessage> messages;
    try {
      messages = prompt.renderer(arguments);
    } catch (const HandlerError& error) {
      return RpcError{kInternalError, fmt::format("prompt render failed: {}", error.text())};
    }
    Json rendered = Json::array();
    for (McpPromptMessage& message : messages) {
      rendered.push_back({{"content", {{"text", std::move(message.text)}, {"type", "text"}}}, {"role", std::move(message.role)}});
    }
    return Json{{"description", prompt.description}, {"messages", std::move(rendered)}};
  }
  return RpcError{kInvalidParams, fmt::format("unknown prompt `{}`", *name)};
}

Json resources_list_result(const McpServerCore& core) {
  Json resources = Json::array();
  for (const McpResource& resource : core.resources) {
    resources.push_back({{"description", resource.description}, {"mimeType", resource.mime_type}, {"name", resource.name},
                         {"uri", resource.uri}});
  }
  return {{"resources", std::move(resources)}};
}

std::variant<Json, RpcError> resources_read_result(const McpServerCore& core, const Json& params) {
  const std::string* uri = string_member(params, "uri");
  if (uri == nullptr) return RpcError{kInvalidParams, "missing `uri`"};
  for (const McpResource& resource : core.resources) {
    if (resource.uri != *uri) continue;
    std::string text;
    try {
      text = resource.reader();
    } catch (const HandlerError& error) {
      return RpcError{kInternalError, fmt::format("read failed: {}", error.text())};
    }
    return Json{{"contents", Json::array({{{"mimeType", resource.mime_type}, {"text", std::move(text)}, {"uri", resource.uri}}})}};
  }
  return RpcError{kInvalidParams, fmt::format("unknown resource `{}`", *uri)};
}

std::variant<Json, RpcError> outcome_of(const McpServerCore& core, const std::string& method, const Json& params,
                                        KeptResult* kept) {
  if (method == "initialize") return initialize_result(core);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return tools_list_result(core);
  if (method == "tools/call") return call_tool(core, params, kept);
  if (method == "prompts/list") return prompts_list_result(core);
  if (method == "prompts/get") return prompts_get_result(core, params);
  if (method == "resources/list") return resources_list_result(core);
  if (method == "resources/read") return resources_read_result(core, params);
  if (method == "notifications/initialized" || method == "notifications/cancelled" ||
      method == "notifications/progress") {
    return Json();
  }
  return RpcError{kMethodNotFound, fmt::format("method not found: {}", method)};
}

bool is_tool_call(const Json& message) {
  const std::string* method = string_member(message, "method");
  return method != nullptr && *method == "tools/call" && message.contains("id");
}

// Lines of a descriptor, each at most kMaxServerLineBytes (a longer one is
// read to its end and reported, never kept whole).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { kLine, kTooLong, kEnd };

  Status next(std::string& line) {
    line.clear();
    bool is_too_long = false;
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (!is_too_long) line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return is_too_long ? Status::kTooLong : Status::kLine;
      }
      if (buffer_.size() > kMaxServerLineBytes) {
        is_too_long = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (!fill()) {
        if (is_too_long) return Status::kTooLong;
        if (buffer_.empty()) return Status::kEnd;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Status::kLine;
      }
    }
  }

 private:
  bool fill() {
    char chunk[65536];
    for (;;) {
      runtime::wait_fd(fd_, runtime::FdEvent::kReadable);
      const ssize_t count = ::read(fd_, chunk, sizeof chunk);
      if (count > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
      }
      if (count == 0) return false;
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// The text of the top-level "id" member of `line` exactly as sent (the last
// one, as the parse keeps it), or empty when it cannot be found.
std::string_view raw_id_text(std::string_view line) {
  std::string_view raw;
  try {
    core::JsonReader reader(line);
    reader.begin_object();
    while (const std::optional<std::string_view> key = reader.next_key()) {
      const bool is_id = *key == "id";
      const std::size_t start = reader.offset();
      reader.skip_value();
      if (is_id) raw = line.substr(start, reader.offset() - start);
    }
  } catch (const std::exception&) {
    return {};
  }
  while (!raw.empty() && (raw.front() == ':' || text::is_white_space(static_cast<unsigned char>(raw.front())))) {
    raw.remove_prefix(1);
  }
  return raw;
}

// The reply's text. An id that the general value holds only approximately
// (an integer beyond 64 bits, read as a double) goes back as it was sent:
// a host matches replies by the id it chose.
std::string reply_text(const Json& reply, const Json& message, std::string_view line) {
  std::string text = core::to_json_text(reply);
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_float()) return text;
  const std::string_view raw = raw_id_text(line);
  const std::string written = "\"id\":" + core::to_json_text(*id);
  const std::size_t at = text.find(written);
  if (raw.empty() || at == std::string::npos) return text;
  return text.replace(at + 5, written.size() - 5, raw);
}

}  // namespace

namespace {

// mcp_dispatch, a tool call's value kept apart in `kept` when given.
std::optional<Json> dispatch(const McpServerCore& core, const Json& message, KeptResult* kept) {
  const bool has_id = message.is_object() && message.contains("id");
  const std::string* method = string_member(message, "method");
  static const Json kNoParams;
  const auto params = message.is_object() ? message.find("params") : message.end();
  std::variant<Json, RpcError> outcome =
      outcome_of(core, method ? *method : std::string(), params != message.end() ? *params : kNoParams, kept);
  if (!has_id) return std::nullopt;
  const Json& id = message["id"];
  if (auto* error = std::get_if<RpcError>(&outcome)) return error_reply(id, *error);
  return result_reply(id, std::move(std::get<Json>(outcome)));
}

}  // namespace

std::optional<Json> mcp_dispatch(const McpServerCore& core, const Json& message) {
  return dispatch(core, message, nullptr);
}

std::optional<std::string> answer_line(const McpServerCore& core, std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  Json message;
  try {
    message = core::parse_json(line);
  } catch (const core::JsonError& error) {
    return core::to_json_text(error_reply(Json(), RpcError{kParseError, fmt::format("parse error: {}", error.what())}));
  }
  if (!message.is_array()) {
    std::optional<Json> reply = mcp_dispatch(core, message);
    return reply ? std::optional(reply_text(*reply, message, line)) : std::nullopt;
  }
  // The entries run side by side, as single messages would: one slow entry
  // holds up only the batch's reply, which comes when all are done.
  const std::vector<Json> entries(message.begin(), message.end());
  std::vector<runtime::Outcome<std::optional<Json>>> outcomes =
      runtime::map_concurrent(entries, kBatchEntriesAtOnce, [&core](const Json& entry) {
        const runtime::BlockingRegion blocking;  // a Python tool holds its worker
        return mcp_dispatch(core, entry);
      });
  Json replies = Json::array();
  for (runtime::Outcome<std::optional<Json>>& outcome : outcomes) {
    if (std::optional<Json> reply = std::move(outcome).value()) replies.push_back(std::move(*reply));
  }
  return replies.empty() ? std::nullopt : std::optional(core::to_json_text(replies));
}

namespace {

using ServedCore = std::shared_ptr<const McpServerCore>;
using Writer = std::shared_ptr<ReplyWriter>;

// The line of a tool call's reply whose text was left empty for `value`.
ReplyLine tool_call_line(const Json& reply, std::optional<Json> value, const Json& message, std::string_view line) {
  std::string whole = reply_text(reply, message, line);
  if (!value) return ReplyLine{std::move(whole), std::nullopt, {}};
  // The empty text's closing quotation mark, with the end of the reply after
  // it, which no string of the reply can imitate: theirs are escaped.
  static constexpr std::string_view kAfterText = R"(","type":"text"}],"isError":false}})";
  const std::size_t at = whole.rfind(kAfterText);
  ReplyLine parts;
  parts.tail = whole.substr(at);
  whole.resize(at);
  parts.head = std::move(whole);
  parts.result = std::move(value);
  return parts;
}

// The call of `message`, when the line is a tool call.
std::optional<Json> tool_call_of(std::string_view line) {
  if (!line.starts_with("{") || line.find("tools/call") == std::string_view::npos) return std::nullopt;
  Json message;
  try {
    message = core::parse_json(line);
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
  if (!is_tool_call(message)) return std::nullopt;
  return message;
}

template <class Reap>
void serve_until_end(const ServedCore& core, int input, const Writer& writer, runtime::TaskSet<bool>& calls,
                     Reap& reap) {
  LineReader reader(input);
  std::string line;
  for (;;) {
    const LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::kEnd) break;
    reap(runtime::Deadline::after(std::chrono::nanoseconds(0)));  // rethrows a failed write of a call
    if (status == LineReader::Status::kTooLong) {
      writer->write(core::to_json_text(error_reply(
          Json(), RpcError{kInvalidRequest, fmt::format("request too large (more than {} bytes)", kMaxServerLineBytes)})));
      continue;
    }
    // A tool call or a batch may take long (a Python tool, a child process):
    // it runs as a task of its own, so that the next messages are not held
    // up. A Python call holds its worker, so it counts as blocked: the pool
    // then starts another, and calls beyond the number of cores still run.
    const std::string_view trimmed = text::trim(line);
    if (std::optional<Json> message = tool_call_of(trimmed)) {
      calls.spawn([core, writer, message = std::move(*message), line = std::string(trimmed)] {
        const runtime::BlockingRegion blocking;
        KeptResult kept;
        const Json reply = *dispatch(*core, message, &kept);
        writer->write(tool_call_line(reply, std::move(kept.value), message, line), std::move(kept.hold));
        return true;
      });
      continue;
    }
    if (trimmed.starts_with("[")) {
      calls.spawn([core, writer, line = std::string(trimmed)] {
        if (std::optional<std::string> reply = answer_line(*core, line)) writer->write(std::move(*reply));
        return true;
      });
      continue;
    }
    if (std::optional<std::string> reply = answer_line(*core, line)) writer->write(std::move(*reply));
  }
}

}  // namespace

void serve_lines(std::shared_ptr<const McpServerCore> core, int input, int output) {
  const Writer writer = std::make_shared<ReplyWriter>(output);
  runtime::TaskSet<bool> calls;
  const auto reap = [&calls](runtime::Deadline deadline) {
    while (std::optional<runtime::Completed<bool>> done = calls.join_next(deadline)) done->outcome.value();
  };
  try {
    serve_until_end(core, input, writer, calls, reap);
    // Waiting for the last calls may itself end by Ctrl-C, or by a tool
    // that raised SystemExit.
    reap(runtime::Deadline::never());
  } catch (...) {
    // Cancelled calls end at their next wait. A Python tool that blocks
    // cannot be cancelled: after a short grace it is abandoned, holding its
    // own references to what it uses, and its late reply is dropped.
    calls.cancel_all();
    const runtime::CancelScope uncancellable(runtime::CancelToken::never());
    const runtime::Deadline grace = runtime::Deadline::after(kAbandonCallsAfter);
    while (calls.join_next(grace)) {
    }
    writer->close();
    throw;
  }
}

}  // namespace tarnwick::mcp
