// Chat prompt templates: formatting through the engine, slots, the JSON form.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/prompts/prompts.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts {

using core::Json;

// Renders the parts in order, one output part for each input part. Message templates are compiled
// anew on each call, so a syntax error in one shows up here. Slots pass through unfilled, for
// with_placeholder to replace later. A `vars` that is not an object, such as null or an array,
// counts as having no variables.
PromptValue ChatPromptTemplate::format(const Json& vars) const {
  // One context object for every part: the partials, then the caller's
  // variables over them.
  // Without partials the caller's object is the context as it stands.
  static const Json kEmpty = Json::object();
  // Declared outside the branch because `context` may point at it until the last part is rendered.
  Json merged;
  const Json* context = vars.is_object() ? &vars : &kEmpty;
  if (!partials.empty()) {
    merged = Json::object();
    // Partials go in first so that a caller's variable of the same name replaces them: partials
    // {tone: dry, lang: en} with vars {tone: warm} give {tone: warm, lang: en}. The merge is
    // shallow, so a nested object is replaced whole.
    for (const auto& [name, value] : partials) merged[name] = *value;
    if (vars.is_object()) {
      for (auto it = vars.begin(); it != vars.end(); ++it) merged[it.key()] = *it;
    }
    context = &merged;
  }
  PromptValue value;
  value.parts.reserve(parts.size());
  for (const PromptPart& part : parts) {
    if (const auto* slot = std::get_if<PlaceholderPart>(&part)) {
      value.parts.emplace_back(*slot);
      continue;
    }
    const auto& message = std::get<MessagePart>(part);
    std::string text;
    try {
      text = Template::compile(message.template_text, "<string>").render(*context);
    } catch (const TemplateError&) {
      // The exception in flight can be captured only inside this handler. Exceptions of other
      // types leave format unchanged.
      throw core::Error::template_error(std::current_exception());
    }
    value.parts.emplace_back(core::Message::from_text(message.role, std::move(text)));
  }
  return value;
}

// Puts `messages` in place of every slot called `name`, keeping the order: [system, slot, user]
// with two messages becomes four parts. A filled slot is gone, so filling the same name again
// throws.
PromptValue PromptValue::with_placeholder(PromptValue value, std::string_view name,
                                          const std::vector<core::Message>& messages) {
  PromptValue filled;
  filled.parts.reserve(value.parts.size() + messages.size());
  bool matched = false;
  for (Part& part : value.parts) {
    const auto* slot = std::get_if<PlaceholderPart>(&part);
    if (slot != nullptr && slot->name == name) {
      // Set apart from the loop below, so an empty list still counts as a match and just removes
      // the slot.
      matched = true;
      // Copied rather than moved, since a later slot of the same name needs the same messages.
      for (const core::Message& message : messages) filled.parts.emplace_back(message);
      continue;
    }
    filled.parts.push_back(std::move(part));
  }
  if (!matched) {
    throw core::Error::other(fmt::format("ChatPromptTemplate placeholder `{}` not found (or already filled)", name));
  }
  return filled;
}

// The last step, after the slots are filled. An optional slot still open adds nothing; the first
// required one throws.
std::vector<core::Message> PromptValue::to_messages(PromptValue value) {
  std::vector<core::Message> messages;
  messages.reserve(value.parts.size());
  for (Part& part : value.parts) {
    if (auto* message = std::get_if<core::Message>(&part)) {
      messages.push_back(std::move(*message));
      continue;
    }
    const auto& slot = std::get<PlaceholderPart>(part);
    if (!slot.optional) {
      throw core::Error::other(fmt::format("ChatPromptTemplate required placeholder `{}` was never filled", slot.name));
    }
  }
  return messages;
}

ChatPromptTemplate ChatPromptTemplate::from_json(std::string_view text) {
  Json value;
  try {
    value = core::parse_json(text);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("ChatPromptTemplate::from_json: {}", error.what()));
  }
  // Outside the try block, so errors about the structure keep their own wording.
  return from_json_value(value);
}

// Checks the structure only and stops at the first bad entry, naming its zero-based index.
// Template texts are stored uncompiled.
ChatPromptTemplate ChatPromptTemplate::from_json_value(const Json& value) {
  // The order of these tests matters: indexing a const Json with an absent key is undefined, so
  // `contains` has to come first. The entry checks below follow the same pattern.
  if (!value.is_object() || value.empty() || !value.contains("messages") || !value["messages"].is_array()) {
    throw core::Error::other("ChatPromptTemplate: missing `messages` array");
  }
  ChatPromptTemplate result;
  const Json& entries = value["messages"];
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Json& entry = entries[index];
    if (!entry.is_object() || !entry.contains("role") || !entry["role"].is_string()) {
      throw core::Error::other(fmt::format("messages[{}]: missing `role`", index));
    }
    const std::string& role = entry["role"].get_ref<const std::string&>();
    if (role == "system" || role == "user" || role == "assistant") {
      if (!entry.contains("template") || !entry["template"].is_string()) {
        throw core::Error::other(fmt::format("messages[{}]: missing `template`", index));
      }
      const core::Role parsed = role == "system" ? core::Role::kSystem
                                : role == "user" ? core::Role::kUser
                                                 : core::Role::kAssistant;
      result.parts.emplace_back(MessagePart{parsed, entry["template"].get<std::string>()});
    } else if (role == "placeholder") {
      if (!entry.contains("name") || !entry["name"].is_string()) {
        throw core::Error::other(fmt::format("messages[{}]: placeholder needs `name`", index));
      }
      // A value that is not a boolean, such as 1 or "yes", leaves the slot required.
      const bool optional = entry.contains("optional") && entry["optional"].is_boolean() && entry["optional"].get<bool>();
      result.parts.emplace_back(PlaceholderPart{entry["name"].get<std::string>(), optional});
    } else {
      throw core::Error::other(fmt::format(
          "messages[{}]: unknown role `{}` (valid: system, user, assistant, placeholder)", index, role));
    }
  }
  // Partials that are absent or not an object leave the template without any, with no error.
  if (value.contains("partials") && value["partials"].is_object()) {
    const Json& partials = value["partials"];
    for (auto it = partials.begin(); it != partials.end(); ++it) result.partials[it.key()] = core::BoxedJson(*it);
  }
  return result;
}

// Writes the layout from_json_value reads. `optional` and `partials` are left out when false or
// empty, which the reader takes to mean the same.
Json ChatPromptTemplate::to_json_value() const {
  Json messages = Json::array();
  for (const PromptPart& part : parts) {
    Json entry = Json::object();
    if (const auto* message = std::get_if<MessagePart>(&part)) {
      entry["role"] = std::string(core::role_name(message->role));
      entry["template"] = message->template_text;
    } else {
      const auto& slot = std::get<PlaceholderPart>(part);
      entry["name"] = slot.name;
      entry["role"] = "placeholder";
      if (slot.optional) entry["optional"] = true;
    }
    messages.push_back(std::move(entry));
  }
  Json value = Json::object();
  value["messages"] = std::move(messages);
  if (!partials.empty()) {
    Json written = Json::object();
    for (const auto& [name, partial] : partials) written[name] = *partial;
    value["partials"] = std::move(written);
  }
  return value;
}

std::string ChatPromptTemplate::to_json() const {
  // Strict handling makes dump throw on a string that is not valid UTF-8, instead of replacing
  // bytes. Other non-ASCII text is written unescaped.
  try {
    // Pretty: two spaces per level, ": " after keys, "[]" and "{}" when empty.
    return to_json_value().dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    throw core::Error::other(fmt::format("ChatPromptTemplate::to_json: {}", error.what()));
  }
}

// Names come in part order, optional slots included, and a name used twice appears twice.
std::vector<std::string> ChatPromptTemplate::placeholder_names() const {
  std::vector<std::string> names;
  for (const PromptPart& part : parts) {
    if (const auto* slot = std::get_if<PlaceholderPart>(&part)) names.push_back(slot->name);
  }
  return names;
}

// extend takes its arguments by value, so both originals stay as they are and add(t, t) works on
// two separate copies.
ChatPromptTemplate ChatPromptTemplate::add(const ChatPromptTemplate& first, const ChatPromptTemplate& second) {
  return extend(first, second);
}

// The second template's parts follow the first's. Partials become one shared set, so those of the
// second also reach the first's messages when formatted.
ChatPromptTemplate ChatPromptTemplate::extend(ChatPromptTemplate first, ChatPromptTemplate second) {
  first.parts.reserve(first.parts.size() + second.parts.size());
  for (PromptPart& part : second.parts) first.parts.push_back(std::move(part));
  // On a shared name the second template wins: tone dry, then tone warm, leaves warm. A plain
  // insert would keep the first.
  for (auto& [name, value] : second.partials) first.partials.insert_or_assign(name, std::move(value));
  return first;
}

}  // namespace tarnwick::prompts
