/*
 * Holds a formatted prompt whose message slots can still be filled from Python. Filling replaces
 * the held native value with a new one, and reading walks its parts and builds message dicts
 * without using the value up. Both take the same mutex and both raise RuntimeError when no value
 * is held.
 */
#include "prompts/prompts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "prompts/prompt_conversions.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::prompts {

namespace {

}  // namespace

// ---- PromptValue ------------------------------------------------------------------

Self PromptValue::with_placeholder(std::string_view name, const List& messages) {
  // All messages are read before the lock is taken, so a malformed entry raises while the held
  // value is still untouched.
  std::vector<core::Message> read;
  for (Py_ssize_t index = 0; index < PyList_Size(messages.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(messages.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "each message must be a dict");
    // PyDict_GetItemString returns a borrowed reference, or null when the key is absent. A key set
    // to None is not null and goes on to from_python.
    PyObject* role = PyDict_GetItemString(item.get(), "role");
    if (role == nullptr) throw PendingError(PyExc_ValueError, "message dict missing 'role'");
    const std::string role_text = from_python<std::string>(role);
    PyObject* content = PyDict_GetItemString(item.get(), "content");
    if (content == nullptr) throw PendingError(PyExc_ValueError, "message dict missing 'content'");
    std::string content_text = from_python<std::string>(content);
    read.push_back(core::Message::from_text(parse_prompt_role(role_text), std::move(content_text)));
  }
  const std::lock_guard lock(mutex_);
  if (!value_) throw PendingError(PyExc_RuntimeError, "PromptValue already consumed");
  native::PromptValue taken = std::move(*value_);
  // A moved-from optional still counts as engaged, so it is cleared explicitly. If the native call
  // below throws, the object stays empty and later calls report it as consumed.
  value_.reset();
  value_ = native::PromptValue::with_placeholder(std::move(taken), name, read);
  return {};
}

Object PromptValue::to_messages() const {
  // Held until the dicts are built, because the vector below stores pointers into value_->parts
  // that a concurrent fill would invalidate.
  const std::lock_guard lock(mutex_);
  if (!value_) throw PendingError(PyExc_RuntimeError, "PromptValue already consumed");
  // The same outcome as the native to_messages on a copy, read in place:
  // the object keeps its value either way.
  std::vector<const core::Message*> messages;
  // An upper bound: empty optional slots add no message.
  messages.reserve(value_->parts.size());
  for (const native::PromptValue::Part& part : value_->parts) {
    if (const auto* message = std::get_if<core::Message>(&part)) {
      messages.push_back(message);
      continue;
    }
    const auto& slot = std::get<native::PlaceholderPart>(part);
    // Two messages around an empty optional slot give two dicts; with a required slot the whole
    // call fails instead.
    if (!slot.optional) {
      throw core::Error::other(fmt::format("ChatPromptTemplate required placeholder `{}` was never filled", slot.name));
    }
  }
  return messages_to_list(messages);
}

const ClassDef& PromptValue::definition() {
  using B = Bind<PromptValue>;
  // Created once, on the first call, and shared afterwards.
  static const ClassDef definition = B::class_def(
      kModule, "PromptValue",
      "A formatted prompt: its templated parts are rendered, its slots may still be\nempty. Call `with_placeholder` "
      "once per declared slot, then `to_messages`.",
      {
          B::pickles_as_made(),
          B::method<&PromptValue::with_placeholder, kExclusive>(
              "with_placeholder",
              "with_placeholder($self, name, messages)\n--\n\nFills the slot `name` with a list of {\"role\", "
              "\"content\"} dicts; returns\nthis value, so calls can be chained.",
              "(name: str, messages: _Messages) -> Self"),
          B::method<&PromptValue::to_messages>(
              "to_messages",
              "to_messages($self)\n--\n\nThe messages as a list of {\"role\", \"content\"} dicts; fails while a "
              "required\nslot is unfilled.",
              "() -> list[Message]"),
      });
  return definition;
}

}  // namespace tarnwick::py::prompts
