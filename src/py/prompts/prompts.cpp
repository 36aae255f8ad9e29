/*
 * Exposes chat prompts to Python in three stages. A template is assembled from tuples, JSON, a
 * dict or chained builder calls; formatting it renders the message parts and yields a value whose
 * slots are still open; filling those slots and reading the value gives a list of role and content
 * dicts. A few-shot template skips the middle stage and returns the dicts directly. Template
 * operations return new objects, while filling a slot changes the value in place under its mutex.
 * The helpers at the top carry roles, variables and messages across the language border.
 */
#include "prompts/prompts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::prompts {

namespace {

// The module name handed to each class_def call below.
constexpr const char kModule[] = "tarnwick.prompts";

// Takes ownership of a new reference, so it must not be given a borrowed one. Null means a CPython
// call failed and has already set the error, which PythonErrorSet passes on.
Object checked(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return Object::steal(object);
}

// Works on single bytes and ignores the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Bytes
// outside A to Z, including those of multi-byte UTF-8 characters, stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& byte : lowered) {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return lowered;
}

// Matching ignores ASCII case and accepts two aliases, so "Human" gives kUser and "AI" gives
// kAssistant. Surrounding spaces are not trimmed, so " user" is rejected.
core::Role parse_prompt_role(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "system") return core::Role::kSystem;
  if (lowered == "user" || lowered == "human") return core::Role::kUser;
  if (lowered == "assistant" || lowered == "ai") return core::Role::kAssistant;
  if (lowered == "tool") return core::Role::kTool;
  throw PendingError(PyExc_ValueError,
                     fmt::format("unknown role: '{}' (expected system / user / assistant / tool)", lowered));
}

// Failures the caller's input caused in the JSON form raise ValueError.
template <class Body>
auto raising_value_error(Body&& body) -> decltype(body()) {
  // The body's result is returned unchanged. Only core::Error is translated, with its text kept;
  // other exceptions pass through as they are.
  try {
    return body();
  } catch (const core::Error& error) {
    throw PendingError(PyExc_ValueError, error.what());
  }
}

// An omitted argument and an empty dict lead to the same empty object, so the native format call
// receives an object in either case.
core::Json vars_to_json(const std::optional<Dict>& vars) {
  if (!vars) return core::Json::object();
  return py_dict_to_json_object(vars->get());
}

// Overload resolution picks the right form for the element type, which lets messages_to_list
// accept vectors of values and of pointers. The pointer form expects a non-null pointer.
const core::Message& deref(const core::Message& message) { return message; }
const core::Message& deref(const core::Message* message) { return *message; }

// The str objects every message dict repeats, made once and kept for the
// life of the process (like the module's type objects).
PyObject* interned(const char* text) {
  // PyUnicode_InternFromString returns a new reference. MessageKeys stores it as a raw pointer and
  // does not release it, which is what keeps the strings alive.
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

struct MessageKeys {
  PyObject* role = interned("role");
  PyObject* content = interned("content");
  // The position is the numeric value of core::Role, so system, user, assistant and tool must be 0
  // to 3 in that order. Reordering or extending the enum requires the same change here, or dicts
  // would carry the wrong role.
  PyObject* roles[4] = {interned("system"), interned("user"), interned("assistant"), interned("tool")};
};

const MessageKeys& message_keys() {
  // Allocated with new and not deleted, so no destructor touches Python objects at process exit,
  // when the interpreter may already be gone. If the constructor throws, the static stays
  // uninitialised and the next call tries again.
  static const MessageKeys* keys = new MessageKeys();
  return *keys;
}

// Builds one dict per message in input order: a user message with the text "Hi" becomes {"role":
// "user", "content": "Hi"}. An empty input gives an empty list.
template <class Messages>
Object messages_to_list(const Messages& messages) {
  const MessageKeys& keys = message_keys();
  // Sized up front, with null slots that the loop fills by index. If a later step throws, the
  // wrapper releases the list together with the dicts already placed in it.
  const Object list = checked(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  Py_ssize_t index = 0;
  for (const auto& item : messages) {
    const core::Message& message = deref(item);
    const Object dict = checked(PyDict_New());
    PyObject* role = keys.roles[static_cast<std::size_t>(message.role)];
    const Object content = checked(to_python(message.text()));
    // PyDict_SetItem adds its own references to key and value. The shared strings can therefore be
    // passed as they are, and the content wrapper still releases its own reference.
    if (PyDict_SetItem(dict.get(), keys.role, role) != 0 ||
        PyDict_SetItem(dict.get(), keys.content, content.get()) != 0) {
      throw PythonErrorSet{};
    }
    // PyList_SetItem consumes a reference, so it gets a fresh one and the dict wrapper keeps the
    // one it will drop.
    PyList_SetItem(list.get(), index++, Py_NewRef(dict.get()));
  }
  return list;
}


}  // namespace

// ---- JSON to Python ---------------------------------------------------------

PyObject* prompt_json_to_py(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return Py_NewRef(Py_None);
    case nlohmann::json::value_t::boolean: return Py_NewRef(value.get<bool>() ? Py_True : Py_False);
    case nlohmann::json::value_t::number_integer: return checked(PyLong_FromLongLong(value.get<std::int64_t>())).release();
    // The nlohmann parser stores non-negative integers as unsigned, so a plain 5 arrives here and
    // not in the signed case above.
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // The limit is the largest signed 64-bit value. 9223372036854775807 becomes an int, while
      // 9223372036854775808 becomes the float 9.223372036854775808e18.
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
        return checked(PyLong_FromLongLong(static_cast<long long>(number))).release();
      }
      return checked(PyFloat_FromDouble(static_cast<double>(number))).release();
    }
    case nlohmann::json::value_t::number_float: return checked(PyFloat_FromDouble(value.get<double>())).release();
    case nlohmann::json::value_t::string: return to_python(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      const Object list = checked(PyList_New(0));
      for (const auto& item : value) {
        const Object converted = checked(prompt_json_to_py(item));
        if (PyList_Append(list.get(), converted.get()) != 0) throw PythonErrorSet{};
      }
      // The local wrapper gives up its reference on return, so the caller needs one of its own.
      return Py_NewRef(list.get());
    }
    case nlohmann::json::value_t::object: return prompt_json_object_to_dict(value);
    default: return Py_NewRef(Py_None);
  }
}

PyObject* prompt_json_object_to_dict(const nlohmann::json& value) {
  const Object dict = checked(PyDict_New());
  // Anything other than an object yields an empty dict. The recursive call from prompt_json_to_py
  // passes objects only.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Object key = checked(to_python(it.key()));
      const Object item = checked(prompt_json_to_py(*it));
      if (PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) throw PythonErrorSet{};
    }
  }
  return Py_NewRef(dict.get());
}

// ---- ChatPromptTemplate ---------------------------------------------------------

ChatPromptTemplate ChatPromptTemplate::from_messages(const List& messages) {
  ChatPromptTemplate result;
  for (Py_ssize_t index = 0; index < PyList_Size(messages.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(messages.get(), index));
    // PyTuple_Check also accepts subclasses such as named tuples, but a two-item list like
    // ["user", "Hi"] raises ValueError.
    if (!PyTuple_Check(item.get())) throw PendingError(PyExc_ValueError, "each message must be a (role, content) tuple");
    // Guarantees that the reads of items 0 and 1 below are in range, so PyTuple_GetItem does not
    // return null there.
    if (PyTuple_Size(item.get()) != 2) {
      throw PendingError(PyExc_ValueError, "each message must be a (role, content) 2-tuple");
    }
    const std::string role = from_python<std::string>(PyTuple_GetItem(item.get(), 0));
    std::string content = from_python<std::string>(PyTuple_GetItem(item.get(), 1));
    const std::string lowered = ascii_lower(role);
    // Tested before parse_prompt_role, which knows no placeholder names and would raise for them.
    if (lowered == "optional_placeholder" || lowered == "placeholder") {
      // The flag means optional: "placeholder" gives false, a slot that must be filled, and
      // "optional_placeholder" gives true. The second tuple item is the slot's name here.
      result.template_.parts.emplace_back(native::PlaceholderPart{std::move(content), lowered != "placeholder"});
      continue;
    }
    // The content is stored as template text and is not rendered until format. The role is passed
    // in its original case because parse_prompt_role lowers it itself.
    result.template_.parts.emplace_back(native::MessagePart{parse_prompt_role(role), std::move(content)});
  }
  return result;
}

// The native parser does the reading; a core::Error from it reaches the caller as ValueError with
// the same message.
ChatPromptTemplate ChatPromptTemplate::from_json(std::string_view text) {
  ChatPromptTemplate result;
  result.template_ = raising_value_error([&] { return native::ChatPromptTemplate::from_json(text); });
  return result;
}

ChatPromptTemplate ChatPromptTemplate::from_dict(const Dict& spec) {
  // Converted outside raising_value_error, so an exception from the dict conversion keeps its own
  // type. Only errors in reading the template form are turned into ValueError.
  const core::Json value = py_dict_to_json_object(spec.get());
  ChatPromptTemplate result;
  result.template_ = raising_value_error([&] { return native::ChatPromptTemplate::from_json_value(value); });
  return result;
}

// The shared step behind the builder methods. It appends to a copy, so the receiver is unchanged
// and one base template can be extended in several directions. Each chained call copies the parts
// gathered so far.
ChatPromptTemplate ChatPromptTemplate::with_part(native::PromptPart part) const {
  ChatPromptTemplate copy = *this;
  copy.template_.parts.push_back(std::move(part));
  return copy;
}

ChatPromptTemplate ChatPromptTemplate::system(std::string text) const {
  return with_part(native::MessagePart{core::Role::kSystem, std::move(text)});
}
ChatPromptTemplate ChatPromptTemplate::user(std::string text) const {
  return with_part(native::MessagePart{core::Role::kUser, std::move(text)});
}
ChatPromptTemplate ChatPromptTemplate::assistant(std::string text) const {
  return with_part(native::MessagePart{core::Role::kAssistant, std::move(text)});
}
// The false marks the slot as required: PromptValue::to_messages fails while it is unfilled.
ChatPromptTemplate ChatPromptTemplate::placeholder(std::string name) const {
  return with_part(native::PlaceholderPart{std::move(name), false});
}
// The true lets to_messages skip the slot when nothing was filled in.
ChatPromptTemplate ChatPromptTemplate::optional_placeholder(std::string name) const {
  return with_part(native::PlaceholderPart{std::move(name), true});
}

// The template is only read, so it can be formatted again. The result owns its own state, and
// slots are filled on that value, not on the template.
PromptValue ChatPromptTemplate::format(std::optional<Dict> vars) const {
  return PromptValue(template_.format(vars_to_json(vars)));
}

Object ChatPromptTemplate::to_dict() const { return checked(json_to_py(template_.to_json_value())); }

// The argument order matters: this template goes first, so its parts lead and the other's partial
// variables win on a clash. Neither operand is changed.
ChatPromptTemplate ChatPromptTemplate::extend(const ChatPromptTemplate& other) const {
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::extend(template_, other.template_);
  return result;
}

// Backs the Python + operator through B::add. It calls the native add rather than extend, so a
// change to one does not carry over to the other.
ChatPromptTemplate ChatPromptTemplate::plus(const ChatPromptTemplate& other) const {
  ChatPromptTemplate result;
  result.template_ = native::ChatPromptTemplate::add(template_, other.template_);
  return result;
}

// Lists the slot names and leaves out the message parts. A template without slots prints as
// ChatPromptTemplate(placeholders=[]).
std::string ChatPromptTemplate::repr() const {
  std::string names = "[";
  bool is_first = true;
  for (const std::string& name : template_.placeholder_names()) {
    // The separator goes before each name except the first, so none is left over at the end.
    if (!is_first) names += ", ";
    is_first = false;
    names += native::quoted_text(name);
  }
  names += ']';
  return fmt::format("ChatPromptTemplate(placeholders={})", names);
}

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
  // A function-local static is initialised once, even with concurrent first calls, so callers can
  // keep the reference. The "name(args)\n--\n\n" heads follow CPython's text signature form, and
  // the exact line breaks are part of it.
  static const ClassDef definition = B::class_def(kModule, "ChatPromptTemplate", kChatPromptTemplateDoc, {
      B::constructor<&ChatPromptTemplate::create>("()"),
      B::static_method<&ChatPromptTemplate::from_messages>(
          "from_messages",
          "from_messages(messages)\n--\n\nBuilds a template from a list of (role, content) tuples. Roles: `system`,\n"
          "`user` (alias `human`), `assistant` (alias `ai`), `placeholder` and\n`optional_placeholder`; for the "
          "two placeholder roles the second item is the\nslot's name, not a template."),
      B::method<&ChatPromptTemplate::system>("system", "system($self, template)\n--\n\n"),
      B::method<&ChatPromptTemplate::user>("user", "user($self, template)\n--\n\n"),
      B::method<&ChatPromptTemplate::assistant>("assistant", "assistant($self, template)\n--\n\n"),
      B::method<&ChatPromptTemplate::placeholder>("placeholder", "placeholder($self, name)\n--\n\n"),
      B::method<&ChatPromptTemplate::optional_placeholder>("optional_placeholder",
                                                           "optional_placeholder($self, name)\n--\n\n"),
      B::method<&ChatPromptTemplate::placeholder_names>(
          "placeholder_names", "placeholder_names($self)\n--\n\nThe names of the declared slots, in order."),
      B::method<&ChatPromptTemplate::format>(
          "format",
          "format($self, vars=None)\n--\n\nRenders every message part with a dict of Jinja variables and returns a\n"
          "PromptValue whose slots are still empty."),
      B::static_method<&ChatPromptTemplate::from_json>(
          "from_json",
          "from_json(text)\n--\n\nReads a template from JSON text:\n\n"
          "    {\"messages\": [{\"role\": \"system\", \"template\": \"...\"},\n"
          "                  {\"role\": \"placeholder\", \"name\": \"history\", \"optional\": true}],\n"
          "     \"partials\": {\"name\": \"value\"}}\n\n"
          "Roles: `system`, `user`, `assistant`, `placeholder`."),
      B::static_method<&ChatPromptTemplate::from_dict>(
          "from_dict",
          "from_dict(spec)\n--\n\nReads the same form as `from_json` from a dict, such as one loaded from a\n"
          "YAML file."),
      B::method<&ChatPromptTemplate::to_json>(
          "to_json", "to_json($self)\n--\n\nPretty-printed JSON that reads back with `from_json`."),
      B::method<&ChatPromptTemplate::to_dict>("to_dict", "to_dict($self)\n--\n\n`to_json` as a dict."),
      B::method<&ChatPromptTemplate::extend>(
          "extend",
          "extend($self, other)\n--\n\nA new template: this one's parts followed by `other`'s; on a partial\n"
          "variable of the same name, `other` wins."),
      B::add<&ChatPromptTemplate::plus>(),
      B::len<&ChatPromptTemplate::size>(),
      B::repr<&ChatPromptTemplate::repr>(),
  });
  return definition;
}

// ---- PromptValue ------------------------------------------------------------------

Self PromptValue::with_placeholder(std::string_view name, const List& messages) {
  std::vector<core::Message> read;
  for (Py_ssize_t index = 0; index < PyList_Size(messages.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(messages.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "each message must be a dict");
    PyObject* role = PyDict_GetItemString(item.get(), "role");
    // Null here means the key is absent. The role is checked for presence first, but its name is
    // parsed last, so an entry with an unknown role and no content reports the missing content.
    if (role == nullptr) throw PendingError(PyExc_ValueError, "message dict missing 'role'");
    const std::string role_text = from_python<std::string>(role);
    PyObject* content = PyDict_GetItemString(item.get(), "content");
    if (content == nullptr) throw PendingError(PyExc_ValueError, "message dict missing 'content'");
    std::string content_text = from_python<std::string>(content);
    read.push_back(core::Message::from_text(parse_prompt_role(role_text), std::move(content_text)));
  }
  // Taken only after the Python input has been read, so a bad entry leaves the value as it was and
  // no conversion runs under the lock.
  const std::lock_guard lock(mutex_);
  if (!value_) throw PendingError(PyExc_RuntimeError, "PromptValue already consumed");
  native::PromptValue taken = std::move(*value_);
  // Moving out of an optional does not empty it, so the reset is what marks the value as gone.
  // Should the native call throw, both methods then raise "already consumed" instead of using a
  // moved-from value.
  value_.reset();
  value_ = native::PromptValue::with_placeholder(std::move(taken), name, read);
  return {};
}

Object PromptValue::to_messages() const {
  // The lock lasts through the return expression. The collected pointers refer to messages inside
  // value_, and a fill on another thread would otherwise leave them dangling.
  const std::lock_guard lock(mutex_);
  if (!value_) throw PendingError(PyExc_RuntimeError, "PromptValue already consumed");
  // The same outcome as the native to_messages on a copy, read in place:
  // the object keeps its value either way.
  std::vector<const core::Message*> messages;
  // Slots without messages add nothing, so the number of parts is the most that can be needed.
  messages.reserve(value_->parts.size());
  for (const native::PromptValue::Part& part : value_->parts) {
    if (const auto* message = std::get_if<core::Message>(&part)) {
      messages.push_back(message);
      continue;
    }
    // A part that is not a message is a slot nobody has filled. With parts system, "history" and
    // user, an optional "history" gives two dicts and a required one raises an error naming it.
    const auto& slot = std::get<native::PlaceholderPart>(part);
    if (!slot.optional) {
      throw core::Error::other(fmt::format("ChatPromptTemplate required placeholder `{}` was never filled", slot.name));
    }
  }
  return messages_to_list(messages);
}

const ClassDef& PromptValue::definition() {
  using B = Bind<PromptValue>;
  // Only with_placeholder is bound with kExclusive here; it replaces the held value, whereas
  // to_messages is const.
  static const ClassDef definition = B::class_def(
      kModule, "PromptValue",
      "A formatted prompt: its templated parts are rendered, its slots may still be\nempty. Call `with_placeholder` "
      "once per declared slot, then `to_messages`.",
      {
          B::method<&PromptValue::with_placeholder, kExclusive>(
              "with_placeholder",
              "with_placeholder($self, name, messages)\n--\n\nFills the slot `name` with a list of {\"role\", "
              "\"content\"} dicts; returns\nthis value, so calls can be chained."),
          B::method<&PromptValue::to_messages>(
              "to_messages",
              "to_messages($self)\n--\n\nThe messages as a list of {\"role\", \"content\"} dicts; fails while a "
              "required\nslot is unfilled."),
      });
  return definition;
}

// ---- FewShotChatPromptTemplate --------------------------------------------------

FewShotChatPromptTemplate FewShotChatPromptTemplate::create(const ChatPromptTemplate& example_prompt,
                                                            const List& examples,
                                                            const ChatPromptTemplate& input_prompt,
                                                            std::optional<std::string> system_prefix) {
  std::vector<core::BoxedJson> stored;
  // The length is checked on each pass because converting a dict may run Python code that alters
  // the list.
  for (Py_ssize_t index = 0; index < PyList_Size(examples.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(examples.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "each example must be a dict");
    // The JSON form cuts the tie to the caller's dict, so changing that dict later does not alter
    // the examples.
    stored.emplace_back(py_dict_to_json_object(item.get()));
  }
  FewShotChatPromptTemplate result;
  result.template_.example_prompt = example_prompt.native_template();
  result.template_.examples = std::move(stored);
  result.template_.input_prompt = input_prompt.native_template();
  result.template_.system_prefix = std::move(system_prefix);
  return result;
}

// The variables go to the native template, which returns complete messages, so there is no value
// with open slots to fill afterwards.
Object FewShotChatPromptTemplate::format(std::optional<Dict> vars) const {
  return messages_to_list(template_.format(vars_to_json(vars)));
}

// An empty example list is accepted by create and prints as FewShotChatPromptTemplate(examples=0).
std::string FewShotChatPromptTemplate::repr() const {
  return fmt::format("FewShotChatPromptTemplate(examples={})", template_.examples.size());
}

constexpr std::string_view kFewShotDoc =
    "A prompt that shows worked examples before the caller's input.\n\n"
    "The output is the optional system prefix, then each example rendered through\n"
    "`example_prompt` with its own variables, then `input_prompt` rendered with the\n"
    "variables given to `format`.\n\n"
    "    example = ChatPromptTemplate().user(\"{{ input }}\").assistant(\"{{ output }}\")\n"
    "    few = FewShotChatPromptTemplate(example, [{\"input\": \"2+2\", \"output\": \"4\"}],\n"
    "                                    ChatPromptTemplate().user(\"{{ question }}\"),\n"
    "                                    system_prefix=\"Answer with a number.\")\n"
    "    messages = few.format({\"question\": \"3+3\"})";

const ClassDef& FewShotChatPromptTemplate::definition() {
  using B = Bind<FewShotChatPromptTemplate>;
  // The constructor's signature text gives system_prefix a default of None, matching the
  // std::optional parameter of create; keep the two in step.
  static const ClassDef definition = B::class_def(kModule, "FewShotChatPromptTemplate", kFewShotDoc, {
      B::constructor<&FewShotChatPromptTemplate::create>("(example_prompt, examples, input_prompt, system_prefix=None)"),
      B::method<&FewShotChatPromptTemplate::format>(
          "format",
          "format($self, vars=None)\n--\n\nThe rendered messages as a list of {\"role\", \"content\"} dicts. `vars` "
          "feeds\nthe input prompt only; every example carries its own variables, fixed at\nconstruction."),
      B::repr<&FewShotChatPromptTemplate::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::prompts
