#include "tarnwick/agents/text_react.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "tarnwick/parsers/react_parser.hpp"

namespace tarnwick::agents {

namespace {

using core::Message;
using core::Role;

}  // namespace

std::string_view text_react_stop_name(TextReActStop stop) noexcept {
  switch (stop) {
    case TextReActStop::kFinalAnswer:
      return "final_answer";
    case TextReActStop::kMaxIterations:
      return "max_iterations";
    case TextReActStop::kParseError:
      return "parse_error";
    case TextReActStop::kToolNotFound:
      return "tool_not_found";
  }
  return "max_iterations";
}

TextReActAgent::TextReActAgent(std::shared_ptr<core::ChatModel> model,
                               std::span<const std::shared_ptr<core::Tool>> tools, TextReActConfig config)
    : model_(std::move(model)), tools_(tool_map_of(tools)), config_(std::move(config)) {}

std::vector<Message> TextReActAgent::opening(std::string user) const {
  std::vector<Message> messages;
  if (config_.system_prompt) messages.push_back(Message::from_text(Role::kSystem, *config_.system_prompt));
  if (config_.auto_format_instructions) {
    std::vector<std::string> lines;
    for (const auto& [name, tool] : tools_) {
      const core::ToolSchema schema = tool->schema();
      lines.push_back(fmt::format("{}: {}", schema.name, schema.description));
    }
    messages.push_back(Message::from_text(Role::kSystem, parsers::react_format_instructions_text(lines)));
  }
  messages.push_back(Message::from_text(Role::kUser, std::move(user)));
  return messages;
}

std::vector<std::string> TextReActAgent::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& entry : tools_) names.push_back(entry.first);
  return names;
}

}  // namespace tarnwick::agents
