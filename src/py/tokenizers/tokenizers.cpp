/*
 * Turns Python message dicts into native messages, hands them to the native counter or trimmer,
 * and builds fresh dicts from what a trim keeps. Both message functions go through
 * parse_token_messages first, so a malformed dict raises before any counting starts. Failures
 * travel as C++ exceptions: PythonErrorSet when Python already has an error set, PendingError when
 * the error is described here.
 */
#include "tokenizers/tokenizers.hpp"

#include <string>
#include <vector>

#include "binding/dict.hpp"
#include "providers/messages.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::py::tokenizers {

namespace {

namespace native = ::tarnwick::tokenizers;

// The value under `key` (text), or empty when absent; a failing lookup passes its error on.
Object lookup(PyObject* dict, const char* key) {
  const Object key_object = Object::steal(PyUnicode_FromString(key));
  if (!key_object) throw PythonErrorSet{};
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  // Null means either an absent key or a lookup that failed, for instance in a key's own __eq__;
  // only the error indicator tells them apart.
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return Object::borrow(value);
}

// {"role": str, "content": str} dicts; unlike the chat classes' messages, the
// content must be a str and the role is checked only once the content is read.
std::vector<core::Message> parse_token_messages(const List& list) {
  std::vector<core::Message> messages;
  // The size is read again each round: a lookup can run Python code through key comparisons, and a
  // list that shrinks meanwhile then ends the loop instead of being indexed past its end.
  for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(list.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "message must be dict");
    const Object role_object = lookup(item.get(), "role");
    if (!role_object) throw PendingError(PyExc_ValueError, "missing 'role'");
    const std::string role = from_python<std::string>(role_object.get());
    const Object content = lookup(item.get(), "content");
    if (!content) throw PendingError(PyExc_ValueError, "missing 'content'");
    std::string text = from_python<std::string>(content.get());
    // parse_role runs last, so {"role": "nobody"} raises "missing 'content'" and not an error
    // about the role.
    messages.push_back(core::Message::from_text(providers::parse_role(role), std::move(text)));
  }
  return messages;
}

std::uint64_t count_tokens(std::string_view model, std::string_view text) { return native::count_tokens(model, text); }

std::uint64_t count_message_tokens(std::string_view model, List messages) {
  return native::count_message_tokens(model, parse_token_messages(messages));
}

// The caller's list and dicts stay as they are. The result holds new dicts with just role and
// content, so other keys of the input don't come back.
Object trim_messages(std::string_view model, List messages, std::uint64_t max_tokens) {
  const std::vector<core::Message> kept = native::trim_messages(model, parse_token_messages(messages), max_tokens);
  Object list = Object::steal(PyList_New(0));
  if (!list) throw PythonErrorSet{};
  for (const core::Message& message : kept) {
    const Object dict = dict_of({{"role", core::role_name(message.role)}, {"content", message.text()}});
    if (PyList_Append(list.get(), dict.get()) != 0) throw PythonErrorSet{};
  }
  return list;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; constexpr alone would keep
// it local to this file. In the docstring, the text before "--" is what Python shows as the
// signature.
constexpr FunctionEntry kCountTokens = function<&count_tokens>(
    "count_tokens",
    "count_tokens(model, text)\n--\n\n"
    "Count tokens for `text` under `model`. OpenAI model names are counted with their\n"
    "byte-pair encodings; any other name gets an estimate of one token per four bytes.",
    "(model: str, text: str) -> int");

constexpr FunctionEntry kCountMessageTokens = function<&count_message_tokens>(
    "count_message_tokens",
    "count_message_tokens(model, messages)\n--\n\n"
    "Count tokens across a list of message dicts (`{role, content}`). Includes\n"
    "per-message overhead modeled on OpenAI's accounting.",
    "(model: str, messages: list[TextMessage] | list[dict[str, Any]]) -> int");

constexpr FunctionEntry kTrimMessages = function<&trim_messages>(
    "trim_messages",
    "trim_messages(model, messages, max_tokens)\n--\n\n"
    "Drop oldest non-system messages until under `max_tokens`. Always keeps\n"
    "system messages + the last message. Returns the trimmed list of dicts.",
    "(model: str, messages: list[TextMessage] | list[dict[str, Any]], max_tokens: int) -> list[TextMessage]");

}  // namespace tarnwick::py::tokenizers
