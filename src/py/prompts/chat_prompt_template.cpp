/*
 * Implements the Python-facing chat prompt template as a wrapper around a native template, whose
 * parts are either role-tagged message templates or named slots for message lists. Templates come
 * from a list of tuples, JSON text or a dict, or grow through builder calls. The builders and the
 * two ways of joining templates return a new object and leave their operands unchanged. Rendering
 * passes the variables to the native template as JSON and wraps the outcome in a PromptValue, on
 * which the slots are filled afterwards. The class definition at the end maps these operations to
 * their Python names, signatures and docstrings.
 */
#include "prompts/prompts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "prompts/prompt_conversions.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::prompts {

namespace {

}  // namespace

// ---- ChatPromptTemplate ---------------------------------------------------------

ChatPromptTemplate ChatPromptTemplate::from_messages(const List& messages) {
  // Parts are gathered in a local object, so a bad tuple halfway through the list throws without a
  // half-built template reaching the caller.
  ChatPromptTemplate result;
  // The size is asked for again on each pass, so the index stays within the list even if its
  // length changes during the loop.
  for (Py_ssize_t index = 0; index < PyList_Size(messages.get()); ++index) {
    // PyList_GetItem lends a reference that the list still owns, hence borrow and not steal;
    // stealing would give up a reference that is not ours.
    const Object item = Object::borrow(PyList_GetItem(messages.get(), index));
    // Must come before the size check: PyTuple_Size on another type sets a SystemError and returns
    // -1. A two-item list such as ["user", "hi"] is refused as well, and with a ValueError, not a
    // TypeError.
    if (!PyTuple_Check(item.get())) throw PendingError(PyExc_ValueError, "each message must be a (role, content) tuple");
    if (PyTuple_Size(item.get()) != 2) {
      throw PendingError(PyExc_ValueError, "each message must be a (role, content) 2-tuple");
    }
    // Both indexes exist because of the size check above, and the references are borrowed from the
    // tuple, which stays alive through `item`.
    const std::string role = from_python<std::string>(PyTuple_GetItem(item.get(), 0));
    std::string content = from_python<std::string>(PyTuple_GetItem(item.get(), 1));
    // Lowering is for the two placeholder names, so "Placeholder" works too. The role itself goes
    // to parse_prompt_role as it was written.
    const std::string lowered = ascii_lower(role);
    if (lowered == "optional_placeholder" || lowered == "placeholder") {
      // For a slot the tuple's second item is its name, not a template. The flag marks it
      // optional: within this branch the role is one of two names, so "not placeholder" means
      // optional_placeholder. The test above must keep to those two names for this to hold.
      result.template_.parts.emplace_back(native::PlaceholderPart{std::move(content), lowered != "placeholder"});
      continue;
    }
    result.template_.parts.emplace_back(native::MessagePart{parse_prompt_role(role), std::move(content)});
  }
  return result;
}

// The JSON form differs from the tuples of from_messages: there is one `placeholder` role with an
// "optional" field instead of a second role name.
ChatPromptTemplate ChatPromptTemplate::from_json(std::string_view text) {
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::from_json(text);
  return result;
}

// Turns the dict into a JSON tree and hands that to the native reader, so the spec has to consist
// of values that JSON can represent.
ChatPromptTemplate ChatPromptTemplate::from_dict(const Dict& spec) {
  const core::Json value = py_dict_to_json_object(spec.get());
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::from_json_value(value);
  return result;
}

// The builders below all come through here. It copies the whole template and appends to the copy,
// so one base can be branched: from a base of two parts, base.user(...) and base.assistant(...)
// have three parts each and the base keeps two. The price is a copy per call: four chained calls
// on an empty template copy 0 + 1 + 2 + 3 = 6 parts, which from_messages avoids by appending in
// place.
ChatPromptTemplate ChatPromptTemplate::with_part(native::PromptPart part) const {
  ChatPromptTemplate copy = *this;
  copy.template_.parts.push_back(std::move(part));
  return copy;
}

// The text is stored as a template and not rendered yet; its variables are needed at `format`.
ChatPromptTemplate ChatPromptTemplate::system(std::string text) const {
  return with_part(native::MessagePart{core::Role::kSystem, std::move(text)});
}
ChatPromptTemplate ChatPromptTemplate::user(std::string text) const {
  return with_part(native::MessagePart{core::Role::kUser, std::move(text)});
}
ChatPromptTemplate ChatPromptTemplate::assistant(std::string text) const {
  return with_part(native::MessagePart{core::Role::kAssistant, std::move(text)});
}
// False marks the slot as required: it must be filled before the prompt can be turned into
// messages.
ChatPromptTemplate ChatPromptTemplate::placeholder(std::string name) const {
  return with_part(native::PlaceholderPart{std::move(name), false});
}
// True lets an unfilled slot be dropped, which suits a history that may not exist yet.
ChatPromptTemplate ChatPromptTemplate::optional_placeholder(std::string name) const {
  return with_part(native::PlaceholderPart{std::move(name), true});
}

// Omitted variables are passed on as an empty optional, so a template without variables can be
// formatted with no argument. Slots are not filled from `vars`; the returned value still has them
// open.
PromptValue ChatPromptTemplate::format(std::optional<Dict> vars) const {
  return PromptValue(template_.format(vars_to_json(vars)));
}

// Goes through the same JSON form that from_dict reads. The conversion yields a new reference or
// fails with a Python error set, which is why its result is checked before it is handed out.
Object ChatPromptTemplate::to_dict() const { return checked_object(json_to_py(template_.to_json_value())); }

// The order of the arguments matters: this template's parts come first, and for a partial variable
// that both define, the value from `other` is kept.
ChatPromptTemplate ChatPromptTemplate::extend(const ChatPromptTemplate& other) const {
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::extend(template_, other.template_);
  return result;
}

// Backs the + operator and uses the native `add`, not `extend`. Don't take the two as
// interchangeable: how partial variables of the same name combine is decided separately in each.
ChatPromptTemplate ChatPromptTemplate::plus(const ChatPromptTemplate& other) const {
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::add(template_, other.template_);
  return result;
}

// Shows the slot names and leaves out the message templates, so two templates with different texts
// can print alike. Without slots the result is ChatPromptTemplate(placeholders=[]).
std::string ChatPromptTemplate::repr() const {
  std::string names = "[";
  bool is_first = true;
  for (const std::string& name : template_.placeholder_names()) {
    // The separator goes before each name except the first, so there is no trailing comma to
    // remove.
    if (!is_first) names += ", ";
    is_first = false;
    names += native::quoted_text(name);
  }
  names += ']';
  return fmt::format("ChatPromptTemplate(placeholders={})", names);
}

// The example shows the required order: variables are given to the template's `format`, while the
// history goes into the PromptValue that it returns.
constexpr std::string_view kChatPromptTemplateDoc =
    "A chat prompt: role-tagged Jinja templates and named `MessagesPlaceholder` slots.\n\n"
    "Each message part renders its template with the variables given to `format`\n"
    "(merged over the template's partial variables); each slot is filled later with\n"
    "a whole list of messages, such as a chat history.\n\n"
    "    prompt = ChatPromptTemplate.from_messages([\n"
    "        (\"system\", \"You are {{ persona }}.\"),\n"
    "        (\"placeholder\", \"history\"),\n"
    "        (\"user\", \"{{ question }}\"),\n"
    "    ])\n"
    "    value = prompt.format({\"persona\": \"terse\", \"question\": \"Why?\"})\n"
    "    messages = value.with_placeholder(\"history\", history).to_messages()";

const ClassDef& ChatPromptTemplate::definition() {
  using B = Bind<ChatPromptTemplate>;
  // Built on the first call and then shared; C++ makes the initialization of a local static happen
  // once even with several threads. from_json and from_dict pass kValueErrors for errors from the
  // native reader, whereas from_messages raises its own ValueErrors for malformed tuples. Names
  // and signatures here are what Python sees, so a changed C++ parameter needs its strings changed
  // too.
  static const ClassDef definition = B::class_def(kModule, "ChatPromptTemplate", kChatPromptTemplateDoc, {
      B::pickles_as_made(),
      B::constructor<&ChatPromptTemplate::create>("()",
          "()"),
      B::static_method<&ChatPromptTemplate::from_messages>(
          "from_messages",
          "from_messages(messages)\n--\n\nBuilds a template from a list of (role, content) tuples. Roles: `system`,\n"
          "`user` (alias `human`), `assistant` (alias `ai`), `placeholder` and\n`optional_placeholder`; for the "
          "two placeholder roles the second item is the\nslot's name, not a template.",
          "(messages: list[tuple[str, str]]) -> ChatPromptTemplate"),
      B::method<&ChatPromptTemplate::system>("system", "system($self, template)\n--\n\n",
          "(template: str) -> ChatPromptTemplate",
          "A new template: this one's parts, then a system message that `format` renders from the Jinja "
          "`template`. This template is left unchanged."),
      B::method<&ChatPromptTemplate::user>("user", "user($self, template)\n--\n\n",
          "(template: str) -> ChatPromptTemplate",
          "A new template: this one's parts, then a user message that `format` renders from the Jinja "
          "`template`. This template is left unchanged."),
      B::method<&ChatPromptTemplate::assistant>("assistant", "assistant($self, template)\n--\n\n",
          "(template: str) -> ChatPromptTemplate",
          "A new template: this one's parts, then an assistant message that `format` renders from the Jinja "
          "`template`. This template is left unchanged."),
      B::method<&ChatPromptTemplate::placeholder>("placeholder", "placeholder($self, name)\n--\n\n",
          "(name: str) -> ChatPromptTemplate",
          "A new template: this one's parts, then the slot `name` for a list of messages, which must be filled "
          "(`PromptValue.with_placeholder`) before `to_messages`. This template is left unchanged."),
      B::method<&ChatPromptTemplate::optional_placeholder>("optional_placeholder",
                                                           "optional_placeholder($self, name)\n--\n\n",
          "(name: str) -> ChatPromptTemplate",
          "A new template: this one's parts, then the slot `name` for a list of messages, dropped when it is "
          "not filled. This template is left unchanged."),
      B::method<&ChatPromptTemplate::placeholder_names>(
          "placeholder_names", "placeholder_names($self)\n--\n\nThe names of the declared slots, in order.",
          "() -> list[str]"),
      B::method<&ChatPromptTemplate::format>(
          "format",
          "format($self, vars=None)\n--\n\nRenders every message part with a dict of Jinja variables and returns a\n"
          "PromptValue whose slots are still empty.",
          "(vars: dict[str, Any] | None) -> PromptValue"),
      B::static_method<&ChatPromptTemplate::from_json, kValueErrors>(
          "from_json",
          "from_json(text)\n--\n\nReads a template from JSON text:\n\n"
          "    {\"messages\": [{\"role\": \"system\", \"template\": \"...\"},\n"
          "                  {\"role\": \"placeholder\", \"name\": \"history\", \"optional\": true}],\n"
          "     \"partials\": {\"name\": \"value\"}}\n\n"
          "Roles: `system`, `user`, `assistant`, `placeholder`.",
          "(text: str) -> ChatPromptTemplate"),
      B::static_method<&ChatPromptTemplate::from_dict, kValueErrors>(
          "from_dict",
          "from_dict(spec)\n--\n\nReads the same form as `from_json` from a dict, such as one loaded from a\n"
          "YAML file.",
          "(spec: dict[str, Any]) -> ChatPromptTemplate"),
      B::method<&ChatPromptTemplate::to_json>(
          "to_json", "to_json($self)\n--\n\nPretty-printed JSON that reads back with `from_json`.",
          "() -> str"),
      B::method<&ChatPromptTemplate::to_dict>("to_dict", "to_dict($self)\n--\n\n`to_json` as a dict.",
          "() -> dict[str, Any]"),
      B::method<&ChatPromptTemplate::extend>(
          "extend",
          "extend($self, other)\n--\n\nA new template: this one's parts followed by `other`'s; on a partial\n"
          "variable of the same name, `other` wins.",
          "(other: ChatPromptTemplate) -> ChatPromptTemplate"),
      B::add<&ChatPromptTemplate::plus>(
          "(value: ChatPromptTemplate) -> ChatPromptTemplate"),
      B::len<&ChatPromptTemplate::size>(),
      B::repr<&ChatPromptTemplate::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::prompts
