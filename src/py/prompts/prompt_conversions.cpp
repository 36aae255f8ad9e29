/*
 * Converts between Python values and the native types the prompt classes work with. On the way in,
 * role names become core::Role and variables become a JSON object; on the way out, messages become
 * a list of dicts and JSON values become Python objects. Python references are held in Object
 * wrappers while a result is being built, so an exception midway releases the partial result.
 */
#include "prompts/prompt_conversions.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "prompts/prompts.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py::prompts {

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& byte : lowered) {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return lowered;
}

core::Role parse_prompt_role(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "system") return core::Role::kSystem;
  if (lowered == "user" || lowered == "human") return core::Role::kUser;
  if (lowered == "assistant" || lowered == "ai") return core::Role::kAssistant;
  if (lowered == "tool") return core::Role::kTool;
  // The message quotes the lowered text, so "Bot" is reported as 'bot'. Placeholder names also end
  // here, so a caller that accepts them must test for them first.
  throw PendingError(PyExc_ValueError,
                     fmt::format("unknown role: '{}' (expected system / user / assistant / tool)", lowered));
}

core::Json vars_to_json(const std::optional<Dict>& vars) {
  if (!vars) return core::Json::object();
  return py_dict_to_json_object(vars->get());
}

namespace {

// The two overloads let one template walk both vectors of messages and vectors of pointers. A
// pointer must not be null.
const core::Message& deref(const core::Message& message) { return message; }
const core::Message& deref(const core::Message* message) { return *message; }

// The str objects every message dict repeats, made once and kept for the
// life of the process (like the module's type objects).
struct MessageKeys {
  PyObject* role = interned_str("role");
  PyObject* content = interned_str("content");
  // Indexed by the numeric value of core::Role, so the order must match the enumerators, and a new
  // role needs an entry at its own index.
  PyObject* roles[4] = {interned_str("system"), interned_str("user"), interned_str("assistant"), interned_str("tool")};
};

const MessageKeys& message_keys() {
  static const MessageKeys* keys = new MessageKeys();
  return *keys;
}

template <class Messages>
Object list_of_message_dicts(const Messages& messages) {
  const MessageKeys& keys = message_keys();
  // The new list has null slots until the loop fills them, so it must not reach Python code before
  // the loop ends.
  const Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  Py_ssize_t index = 0;
  for (const auto& item : messages) {
    const core::Message& message = deref(item);
    const Object dict = checked_object(PyDict_New());
    PyObject* role = keys.roles[static_cast<std::size_t>(message.role)];
    const Object content = checked_object(to_python(message.text()));
    if (PyDict_SetItem(dict.get(), keys.role, role) != 0 ||
        PyDict_SetItem(dict.get(), keys.content, content.get()) != 0) {
      throw PythonErrorSet{};
    }
    // PyList_SetItem takes over the reference it is given, while the wrapper drops its own at the
    // end of the pass; Py_NewRef supplies the extra one.
    PyList_SetItem(list.get(), index++, Py_NewRef(dict.get()));
  }
  return list;
}

}  // namespace

Object messages_to_list(const std::vector<core::Message>& messages) { return list_of_message_dicts(messages); }

Object messages_to_list(const std::vector<const core::Message*>& messages) { return list_of_message_dicts(messages); }

// ---- JSON to Python ---------------------------------------------------------

PyObject* prompt_json_to_py(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return Py_NewRef(Py_None);
    case nlohmann::json::value_t::boolean: return Py_NewRef(value.get<bool>() ? Py_True : Py_False);
    case nlohmann::json::value_t::number_integer: return checked_object(PyLong_FromLongLong(value.get<std::int64_t>())).release();
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Values up to 9223372036854775807 stay exact ints; 9223372036854775808 and above become
      // floats and may lose low digits.
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
        return checked_object(PyLong_FromLongLong(static_cast<long long>(number))).release();
      }
      return checked_object(PyFloat_FromDouble(static_cast<double>(number))).release();
    }
    case nlohmann::json::value_t::number_float: return checked_object(PyFloat_FromDouble(value.get<double>())).release();
    case nlohmann::json::value_t::string: return to_python(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      const Object list = checked_object(PyList_New(0));
      for (const auto& item : value) {
        const Object converted = checked_object(prompt_json_to_py(item));
        // PyList_Append adds its own reference, unlike PyList_SetItem, so the wrapper can release
        // the item as usual.
        if (PyList_Append(list.get(), converted.get()) != 0) throw PythonErrorSet{};
      }
      return Py_NewRef(list.get());
    }
    case nlohmann::json::value_t::object: return prompt_json_object_to_dict(value);
    case nlohmann::json::value_t::binary:
      // An integer beyond 64 bits reads as a float here, as one past the
      // signed range does above.
      if (const std::string_view digits = core::big_integer_digits(value); !digits.empty()) {
        // The digits are copied into a std::string because strtod needs a terminating null, which
        // a string_view does not promise. A value too large for a double becomes infinity.
        return checked_object(PyFloat_FromDouble(std::strtod(std::string(digits).c_str(), nullptr))).release();
      }
      return Py_NewRef(Py_None);
    default: return Py_NewRef(Py_None);
  }
}

PyObject* prompt_json_object_to_dict(const nlohmann::json& value) {
  const Object dict = checked_object(PyDict_New());
  // A value that is not an object gives an empty dict rather than an error.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Object key = checked_object(to_python(it.key()));
      const Object item = checked_object(prompt_json_to_py(*it));
      if (PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) throw PythonErrorSet{};
    }
  }
  return Py_NewRef(dict.get());
}

}  // namespace tarnwick::py::prompts
