#include "providers/messages.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"

namespace tarnwick::py::providers {

namespace {

// The dict keys read and written here, interned once and kept for the life
// of the process: a lookup with an interned key is a pointer comparison.
struct Keys {
  PyObject* role = intern("role");
  PyObject* content = intern("content");
  PyObject* cache = intern("cache");
  PyObject* type = intern("type");
  PyObject* text = intern("text");
  PyObject* image = intern("image");
  PyObject* image_url = intern("image_url");
  PyObject* media_type = intern("media_type");
  PyObject* data = intern("data");
  PyObject* url = intern("url");
  PyObject* tool_call_id = intern("tool_call_id");
  PyObject* finish_reason = intern("finish_reason");
  PyObject* usage = intern("usage");
  PyObject* model = intern("model");
  PyObject* prompt = intern("prompt");
  PyObject* completion = intern("completion");
  PyObject* total = intern("total");
  PyObject* cache_creation = intern("cache_creation");
  PyObject* cache_read = intern("cache_read");

  static PyObject* intern(const char* text) {
    PyObject* key = PyUnicode_InternFromString(text);
    if (key == nullptr) throw PythonErrorSet{};
    return key;
  }
};

const Keys& keys() {
  static const Keys* cached = new Keys();  // never destroyed, like the type objects
  return *cached;
}

[[noreturn]] void fail(const char* text) { throw PendingError(PyExc_ValueError, text); }

// The value under `key` as a new reference, empty when the key is absent. An
// error raised by the lookup itself (a key's __eq__) passes on.
Object lookup(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return Object::borrow(value);
}

// The value under `key`, which must be present (`missing` otherwise) and a str.
std::string required_text(PyObject* dict, PyObject* key, const char* missing) {
  const Object value = lookup(dict, key);
  if (!value) fail(missing);
  return from_python<std::string>(value.get());
}

// A dict under `key`, which must be present and a dict (or subclass).
Object required_dict(PyObject* dict, PyObject* key, const char* missing, const char* not_a_dict) {
  Object value = lookup(dict, key);
  if (!value) fail(missing);
  if (!PyDict_Check(value.get())) fail(not_a_dict);
  return value;
}

// True only for what the boolean conversion takes as True; everything else
// (None, 1, "yes") is false rather than an error.
bool cache_mark(const Object& value) {
  if (!value || value.get() == Py_False) return false;
  if (value.get() == Py_True) return true;
  if (!convert_internal::is_numpy_bool_type(Py_TYPE(value.get()))) return false;
  return convert_internal::numpy_bool_or_refuse(value.get());
}

core::ContentPart part_from_py(PyObject* part) {
  const Keys& key = keys();
  if (!PyDict_Check(part)) fail("each content part must be a dict");
  const std::string type = required_text(part, key.type, "part missing 'type'");
  if (type == "text") return core::ContentPart::from_text(required_text(part, key.text, "text part missing 'text'"));
  if (type == "image") {
    const Object image = required_dict(part, key.image, "image part missing 'image'", "'image' must be a dict");
    std::string media_type = required_text(image.get(), key.media_type, "image missing 'media_type'");
    std::string data = required_text(image.get(), key.data, "image missing 'data'");
    return core::ContentPart::from_image(core::ImageSource::from_base64(std::move(media_type), std::move(data)));
  }
  if (type == "image_url") {
    const Object image_url =
        required_dict(part, key.image_url, "image_url part missing 'image_url'", "'image_url' must be a dict");
    return core::ContentPart::from_image(
        core::ImageSource::from_url(required_text(image_url.get(), key.url, "image_url missing 'url'")));
  }
  throw PendingError(PyExc_ValueError, fmt::format("unknown part type: {}", type));
}

// Visits the items of a list by index, up to the smaller of its length at the
// start and its current length: code run while an item is converted may
// shrink the list, and a list that grows is read only to its first length.
template <class Visit>
void for_each_list_item(PyObject* list, Visit&& visit) {
  const Py_ssize_t initial = PyList_Size(list);
  for (Py_ssize_t index = 0; index < initial && index < PyList_Size(list); ++index) {
    const Object item = Object::borrow(PyList_GetItem(list, index));
    visit(item.get());
  }
}

// The text of a str that encodes as UTF-8; nullopt for any other object and
// for a str holding a lone surrogate.
std::optional<std::string> utf8_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &length);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

core::Message message_from_py(PyObject* item) {
  const Keys& key = keys();
  if (!PyDict_Check(item)) fail("message must be dict");
  core::Message message;
  message.role = parse_role(required_text(item, key.role, "missing 'role'"));
  const Object content = lookup(item, key.content);
  if (!content) fail("missing 'content'");
  message.cache = cache_mark(lookup(item, key.cache));
  if (std::optional<std::string> text = utf8_text(content.get())) {
    message.content.push_back(core::ContentPart::from_text(std::move(*text)));
  } else if (PyList_Check(content.get())) {
    message.content.reserve(static_cast<std::size_t>(PyList_Size(content.get())));
    for_each_list_item(content.get(), [&](PyObject* part) { message.content.push_back(part_from_py(part)); });
  } else {
    fail("'content' must be a string or list of part dicts");
  }
  return message;
}

// dict[key] = value, taking over the new reference `value`.
void set(const Object& dict, PyObject* key, PyObject* value) {
  const Object held = Object::steal(value);
  if (PyDict_SetItem(dict.get(), key, held.get()) != 0) throw PythonErrorSet{};
}

Object new_dict() {
  Object dict = Object::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  return dict;
}

}  // namespace

core::Role parse_role(const std::string& name) {
  if (name == "system") return core::Role::kSystem;
  if (name == "user") return core::Role::kUser;
  if (name == "assistant") return core::Role::kAssistant;
  if (name == "tool") return core::Role::kTool;
  throw PendingError(PyExc_ValueError, fmt::format("bad role: {}", name));
}

std::vector<core::Message> messages_from_py(PyObject* list) {
  std::vector<core::Message> messages;
  messages.reserve(static_cast<std::size_t>(PyList_Size(list)));
  for_each_list_item(list, [&](PyObject* item) { messages.push_back(message_from_py(item)); });
  return messages;
}

Object message_to_py(std::span<const core::Message> messages) {
  const Keys& key = keys();
  Object list = Object::steal(PyList_New(0));
  if (!list) throw PythonErrorSet{};
  for (const core::Message& message : messages) {
    const Object dict = new_dict();
    set(dict, key.role, to_python(core::role_name(message.role)));
    set(dict, key.content, to_python(message.text()));
    if (message.cache) set(dict, key.cache, Py_NewRef(Py_True));
    if (message.tool_call_id) set(dict, key.tool_call_id, to_python(*message.tool_call_id));
    if (PyList_Append(list.get(), dict.get()) != 0) throw PythonErrorSet{};
  }
  return list;
}

const char* finish_reason_text(core::FinishReason reason) noexcept {
  switch (reason) {
    case core::FinishReason::kStop:
      return "stop";
    case core::FinishReason::kLength:
      return "length";
    case core::FinishReason::kToolCalls:
      return "toolcalls";
    case core::FinishReason::kContentFilter:
      return "contentfilter";
    case core::FinishReason::kOther:
      break;
  }
  return "other";
}

Object chat_response_to_py(const core::ChatResponse& response) {
  const Keys& key = keys();
  const Object usage = new_dict();
  set(usage, key.prompt, to_python(response.usage.prompt));
  set(usage, key.completion, to_python(response.usage.completion));
  set(usage, key.total, to_python(response.usage.total));
  set(usage, key.cache_creation, to_python(response.usage.cache_creation));
  set(usage, key.cache_read, to_python(response.usage.cache_read));
  Object dict = new_dict();
  set(dict, key.text, to_python(response.message.text()));
  set(dict, key.finish_reason, to_python(finish_reason_text(response.finish_reason)));
  set(dict, key.usage, Py_NewRef(usage.get()));
  set(dict, key.model, to_python(response.model));
  return dict;
}

}  // namespace tarnwick::py::providers
