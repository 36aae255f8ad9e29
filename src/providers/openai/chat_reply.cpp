// The replies of the Chat Completions endpoint read into responses: straight
// from the body text (read_reply), or from a parsed tree (parse_reply). The
// request side is in chat.cpp.
#include "tarnwick/providers/openai/chat.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json_reader.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;

// Argument text that is not JSON (the empty text included) gives null.
Json parse_arguments_or_null(std::string_view text) {
  // Bad argument text is caught here so that one malformed call does not fail the whole reply.
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return nullptr;
  }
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
  // kSize counts the closing zero of the literal: for "id" it is 3, and 2 bytes are compared. The
  // length test comes first, so memcmp does not read past a shorter key.
  return key.size() == kSize - 1 && std::memcmp(key.data(), name, kSize - 1) == 0;
}

// A string value, or nullopt (and the value stepped over) for anything else.
std::optional<std::string> read_string_if_any(core::JsonReader& reader) {
  // peek leaves the value in place, so one of the two branches must consume it before the next key
  // is asked for.
  if (reader.peek() == '"') return reader.read_string();
  reader.check_value();
  return std::nullopt;
}

// One element of "tool_calls", kept when parse_tool_call would keep it.
void read_tool_call(core::JsonReader& reader, std::vector<core::ToolCall>& calls) {
  if (reader.peek() != '{') return reader.check_value();
  // Keys can come in any order, so the parts are gathered first and judged once the object has
  // been read to its end.
  std::optional<std::string> id;
  bool has_function = false;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "id")) {
      // A repeated key overwrites even when its new value is unusable: {"id":"a","id":5} leaves id
      // empty, and the call is dropped.
      id = read_string_if_any(reader);
    } else if (is_key(*key, "function")) {
      // A second "function" replaces the first as a whole. Without these resets, a name from the
      // first could be paired with arguments from the second.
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
  // An incomplete call is dropped without an error, and the calls around it are kept.
  if (!id || !has_function || !name || !arguments) return;
  core::ToolCall call;
  call.id = std::move(*id);
  call.name = std::move(*name);
  // Parsed after the check above, so the arguments of a dropped call cost nothing.
  call.arguments = parse_arguments_or_null(*arguments);
  calls.push_back(std::move(call));
}

// What the reply's first choice holds.
struct FirstChoice {
  // The two flags let read_reply tell a usable choice from a missing one after the whole body has
  // been read; text and tool_calls may both be empty in a valid reply.
  bool is_object = false;
  bool has_message = false;
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  std::optional<core::FinishReason> finish_reason;
};

void read_message(core::JsonReader& reader, FirstChoice& choice) {
  // Set before the type is looked at: "message":null counts as present and gives an empty text,
  // just as contains does in parse_reply.
  choice.has_message = true;
  choice.text.clear();
  choice.tool_calls.clear();
  if (reader.peek() != '{') return reader.check_value();
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "content")) {
      // Cleared again for a repeated "content": a string followed by null ends as the empty text.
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
        // Goes on to the next key of the message; the value has already been stepped over.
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
  // is_object stays false here, which read_reply later reports as "missing message".
  if (reader.peek() != '{') return reader.check_value();
  choice.is_object = true;
  reader.begin_object();
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (is_key(*key, "message")) {
      read_message(reader, choice);
    } else if (is_key(*key, "finish_reason")) {
      // Reset first, so a later "finish_reason" of null removes an earlier string.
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
  // A number starts with a minus sign or a digit, and the number reader is called for nothing
  // else. Values such as -5 or 1.5 pass this test, yield no unsigned count and end as 0.
  const int next = reader.peek();
  if (next != '-' && (next < '0' || next > '9')) {
    reader.check_value();
    return 0;
  }
  const std::optional<std::uint64_t> count = reader.read_number_if_unsigned();
  return count ? static_cast<std::uint32_t>(*count) : 0;
}

core::Usage read_usage(core::JsonReader& reader) {
  // Starts from a fresh value, so a second "usage" replaces the first entirely instead of being
  // merged with it.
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
}  // namespace

// Gives nullopt unless id, name and arguments are strings and function is an object. The arguments
// need not hold valid JSON. read_tool_call applies the same conditions, so a change to one belongs
// in both.
std::optional<core::ToolCall> OpenAIChat::parse_tool_call(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  const auto function = element.find("function");
  // Each end test stands before the type test on the same iterator, since an end iterator must not
  // be dereferenced.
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
  // The contains test must come before the lookup below: operator[] on a const object does not
  // allow for an absent key.
  if (!choice.is_object() || !choice.contains("message")) throw core::Error::provider("missing message");
  const Json& message = choice["message"];

  std::string text;
  std::vector<core::ToolCall> tool_calls;
  // A message that is not an object is no error; it gives an empty text and no calls.
  if (message.is_object()) {
    if (const auto content = message.find("content"); content != message.end() && content->is_string()) {
      text = content->get<std::string>();
    }
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const Json& element : *calls) {
        // Unusable elements are skipped, and the rest keep their order.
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

// Walks the body once and puts off its own errors until the end. Text that is not valid JSON
// therefore fails as such, even when the choices are missing as well.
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
        // A repeated "choices" starts over: a full array followed by an empty one ends as "missing
        // choices".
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
            // Set before the element is read, so the first element counts whatever its type. For
            // [5,{...}] the result is "missing message"; the second element is checked but does
            // not take its place.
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
  // Without a recognised string in the reply, the response keeps its default finish reason.
  if (choice.finish_reason) response.finish_reason = *choice.finish_reason;
  response.usage = usage;
  return response;
}

}  // namespace tarnwick::providers::openai
