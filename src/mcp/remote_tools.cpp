// A server's tools as local tools: listing (every page) and calling.
#include <fmt/format.h>

#include <utility>

#include "session.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::mcp {

namespace {

// Turns the tools a server lists into local tool objects that call back over the same client.
// Listing requests one page after another and checks each entry into a descriptor; each descriptor
// then goes, with a shared pointer to the client, into a tool object. Running such a tool sends
// its name and arguments through that client and turns a result flagged as an error into an
// exception. A malformed entry or page throws, so a listing is returned whole or not at all.
core::Error bad_descriptor(const core::JsonError& error) {
  return core::Error::other(fmt::format("mcp: bad tool descriptor: {}", error.what()));
}

McpToolDescriptor read_descriptor(const Json& entry) {
  if (!entry.is_object()) throw bad_descriptor(core::invalid_type(core::describe_json(entry), "struct McpToolDescriptor"));
  McpToolDescriptor descriptor;
  const auto name = entry.find("name");
  if (name == entry.end()) throw bad_descriptor(core::missing_field("name"));
  if (!name->is_string()) throw bad_descriptor(core::invalid_type(core::describe_json(*name), "a string"));
  descriptor.name = name->get<std::string>();
  const auto description = entry.find("description");
  // An explicit null counts as absent, and schema() later shows either as an empty string; any
  // other non-string, such as 5, is refused.
  if (description != entry.end() && !description->is_null()) {
    if (!description->is_string()) throw bad_descriptor(core::invalid_type(core::describe_json(*description), "a string"));
    descriptor.description = description->get<std::string>();
  }
  const auto schema = entry.find("inputSchema");
  if (schema == entry.end()) throw bad_descriptor(core::missing_field("inputSchema"));
  descriptor.input_schema = std::make_shared<const Json>(*schema);
  return descriptor;
}

// One tool of a server. Holds its client, so the session lives as long as
// any of its tools.
class RemoteTool final : public core::Tool {
 public:
  RemoteTool(std::shared_ptr<McpClient> client, McpToolDescriptor descriptor)
      : client_(std::move(client)), descriptor_(std::move(descriptor)) {}

  core::ToolSchema schema() const override {
    return core::ToolSchema{descriptor_.name, descriptor_.description.value_or(""), *descriptor_.input_schema};
  }

 private:
  Json do_run(Json arguments) override {
    Json result = client_->call_tool(descriptor_.name, std::move(arguments));
    if (!result.is_object()) return result;
    const auto is_error = result.find("isError");
    // Only a boolean true marks a failure: a result with "isError": "true", a string, is returned
    // as a normal value.
    if (is_error == result.end() || !is_error->is_boolean() || !is_error->get<bool>()) return result;
    std::string message = "MCP tool reported isError=true";
    const auto content = result.find("content");
    // Only the first content entry is looked at. With [{"text":"no such file"}] the message
    // becomes "no such file"; with an empty array the default above stays.
    if (content != result.end() && content->is_array() && !content->empty() && content->front().is_object()) {
      const auto text = content->front().find("text");
      if (text != content->front().end() && text->is_string()) message = text->get<std::string>();
    }
    throw core::Error::other(fmt::format("mcp tool '{}' failed: {}", descriptor_.name, message));
  }

  std::shared_ptr<McpClient> client_;
  McpToolDescriptor descriptor_;
};

}  // namespace

std::vector<McpToolDescriptor> McpClient::list_tools() {
  std::vector<McpToolDescriptor> descriptors;
  std::optional<std::string> cursor;
  // A listing follows the server's pages to the end: a tool on a later
  // page is as real as one on the first.
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    const Json result = request("tools/list", std::move(params));
    // For a non-object, end() is a mere placeholder: the next check tests is_object() first, so it
    // is never dereferenced.
    const auto tools = result.is_object() ? result.find("tools") : result.end();
    if (!result.is_object() || tools == result.end() || !tools->is_array()) {
      throw core::Error::other("mcp: tools/list missing `tools`");
    }
    for (const Json& entry : *tools) descriptors.push_back(read_descriptor(entry));
    const auto next = result.find("nextCursor");
    // A missing, non-string or empty cursor ends the listing. The type test must come first,
    // because get_ref throws on a mismatch.
    if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) return descriptors;
    cursor = next->get<std::string>();
  }
  // Reached only when the last allowed page still names another; the descriptors gathered so far
  // are dropped.
  throw core::Error::other(fmt::format("mcp: tools/list has more than {} pages", kMaxToolPages));
}

std::vector<std::shared_ptr<core::Tool>> McpClient::tools() {
  std::vector<std::shared_ptr<core::Tool>> tools;
  for (McpToolDescriptor& descriptor : list_tools()) {
    // shared_from_this() needs the client to be owned by a shared_ptr already; otherwise it throws
    // std::bad_weak_ptr.
    tools.push_back(std::make_shared<RemoteTool>(shared_from_this(), std::move(descriptor)));
  }
  return tools;
}

Json McpClient::call_tool(const std::string& name, Json arguments) {
  // Each inner pair starts with a string, so the JSON library builds an object from the braces,
  // not an array.
  return request("tools/call", {{"arguments", std::move(arguments)}, {"name", name}});
}

std::string McpClient::call_tool_text(const std::string& name, Json arguments) {
  return request_text("tools/call", {{"arguments", std::move(arguments)}, {"name", name}});
}

}  // namespace tarnwick::mcp
