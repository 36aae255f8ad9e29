/*
 * Wraps a chat model together with a JSON Schema and binds the result as a Python class. The
 * factory with_structured_output extracts the native model, reduces the schema argument to JSON,
 * picks a name and builds one core model from them, which the blocking and awaitable methods then
 * share through model_. The plain pair goes through the chat frame's helpers and gives the usual
 * reply; the structured pair converts messages and options here and gives the parsed JSON.
 */
#include "providers/structured.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "providers/chat_frame.hpp"
#include "providers/decorator_chat.hpp"
#include "providers/extract.hpp"
#include "providers/messages.hpp"
#include "tarnwick/core/structured.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr const char kDefaultSchemaName[] = "Output";

// The result of schema.<method>() as a JSON object, or nullopt when the
// object has no such attribute (the AttributeError is discarded; any other
// error of the lookup, such as a property that fails or Ctrl-C, is the
// caller's). The call's own exception propagates; a result that is not a
// dict raises ValueError `not_a_dict`.
std::optional<core::Json> schema_from_method(PyObject* schema, const char* method, const char* not_a_dict) {
  // The lookup is made on the object as given, so a class yields its classmethod already bound and
  // the call below needs no arguments.
  const Object bound = Object::steal(PyObject_GetAttrString(schema, method));
  if (!bound) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet();
    // The error indicator has to be empty before more Python API calls: after nullopt the caller
    // looks up another method or raises its own error.
    PyErr_Clear();
    return std::nullopt;
  }
  const Object result = Object::steal(PyObject_CallNoArgs(bound.get()));
  // An AttributeError raised inside the method leaves here as an error and does not count as a
  // missing method, so the next candidate is not tried.
  if (!result) throw PythonErrorSet();
  // PyDict_Check accepts dict subclasses too; a schema returned as a JSON string is refused.
  if (!PyDict_Check(result.get())) throw PendingError(PyExc_ValueError, not_a_dict);
  return py_dict_to_json_object(result.get());
}

// A JSON Schema given as a dict, as a class with model_json_schema() (a
// Pydantic model) or as anything with schema(), in that order of trial.
core::Json schema_to_json(PyObject* schema) {
  // A dict is taken as the schema itself, even when it is a subclass that also has one of the
  // methods tried below.
  if (PyDict_Check(schema)) return py_dict_to_json_object(schema);
  // Pydantic 2 classes have schema() as well, as a deprecated alias, so the newer method has to be
  // tried first.
  if (auto json = schema_from_method(schema, "model_json_schema", "schema.model_json_schema() must return a dict")) {
    return std::move(*json);
  }
  if (auto json = schema_from_method(schema, "schema", "schema.schema() must return a dict")) return std::move(*json);
  throw PendingError(PyExc_ValueError,
                     "schema must be a dict (JSON Schema), a Pydantic model class, or have a "
                     ".schema()/.model_json_schema() method");
}

// The name given; else the schema's top-level "title" when it is a string
// (empty or not); else "Output". Never altered.
std::string schema_name(std::optional<std::string> given, const core::Json& schema) {
  if (given) return std::move(*given);
  // With no name given, {"title": "Person"} yields "Person", while {"title": 3} fails the string
  // test and yields "Output". A given name returns above, so an empty one stays empty.
  if (const auto title = schema.find("title"); title != schema.end() && title->is_string()) {
    return title->get<std::string>();
  }
  return kDefaultSchemaName;
}

StructuredChatModel with_structured_output(Object model, Object schema, std::optional<std::string> name,
                                           bool strict) {
  // The model first: an unaccepted model is reported before a bad schema.
  WrappedModel wrapped = wrapped_model(model.get());
  core::Json json = schema_to_json(schema.get());
  std::string chosen = schema_name(std::move(name), json);
  // The name was copied out of json in a statement of its own because json is moved away here, and
  // the arguments of one call are evaluated in no fixed order.
  return StructuredChatModel(std::make_shared<core::StructuredChatModel>(std::move(chosen), std::move(json),
                                                                         std::move(wrapped.model), strict),
                             std::move(wrapped.sources));
}

}  // namespace

Object StructuredChatModel::invoke(List messages, std::optional<double> temperature,
                                   std::optional<std::uint32_t> max_tokens) const {
  // The frame is told nothing of the schema; it reaches the request through model_ itself.
  return invoke_chat(model_, messages, temperature, max_tokens);
}

core::Json StructuredChatModel::invoke_structured(List messages, std::optional<double> temperature,
                                                  std::optional<std::uint32_t> max_tokens) const {
  // Messages and options become native values before the wait, so the lambda below touches no
  // Python object and a bad message raises before any request starts.
  std::vector<core::Message> converted = messages_from_py(messages.get());
  const core::ChatOptions options = chat_options(temperature, max_tokens);
  // Messages and options are captured by reference, which relies on block_on returning after the
  // lambda has finished. The model is captured as a shared owner of its own. The messages are
  // moved out, so the lambda is good for one run.
  return block_on([&, model = model_] { return model->invoke_structured(std::move(converted), options); });
}

Object StructuredChatModel::ainvoke(List messages, std::optional<double> temperature,
                                    std::optional<std::uint32_t> max_tokens) const {
  return ainvoke_chat(chat_call(model_, messages, temperature, max_tokens));
}

Object StructuredChatModel::ainvoke_structured(List messages, std::optional<double> temperature,
                                               std::optional<std::uint32_t> max_tokens) const {
  // The captures are initialised during this call, so a bad message raises here and not at the
  // await, and the lambda owns all it needs once this frame is gone. It is mutable because it
  // moves its messages out, which allows a single run. Building the Python reply is left to the
  // second lambda, since that step needs the interpreter lock and the request does not.
  return awaitable(
      [model = model_, messages = messages_from_py(messages.get()),
       options = chat_options(temperature, max_tokens)]() mutable {
        return model->invoke_structured(std::move(messages), options);
      },
      [](core::Json&& reply) { return json_to_py(reply); });
}

// A model whose name() is gpt-4o prints as StructuredChatModel(model='gpt-4o').
std::string StructuredChatModel::repr() const { return fmt::format("StructuredChatModel(model='{}')", model_->name()); }

// Handing out model_, not the model it wraps, keeps the schema in force when a decorator is built
// over this object.
std::shared_ptr<core::ChatModel> StructuredChatModel::inner() const noexcept { return model_; }

const ClassDef& StructuredChatModel::definition() {
  using Bind = py::Bind<StructuredChatModel>;
  // Built once, on the first call, and shared from then on. The yields entry offers inner() under
  // the chat-model role, and the absence of a constructor entry leaves with_structured_output as
  // the way to get an instance.
  static const ClassDef definition = Bind::class_def(
      "tarnwick.providers", "StructuredChatModel",
      "A chat model whose every call asks for JSON following a schema. Made by\n"
      "`with_structured_output(model, schema)`; it has no constructor of its own.\n"
      "Accepted wherever a chat model is (decorators, agents).",
      {
          Bind::pickles_as_made(true),
          Bind::repr<&StructuredChatModel::repr>(),
          Bind::yields<kChatModelRole, &StructuredChatModel::inner>(),
          Bind::method<&StructuredChatModel::ainvoke>("ainvoke", kChatAinvokeDoc,
              kChatAinvokeTypes),
          Bind::method<&StructuredChatModel::ainvoke_structured>(
              "ainvoke_structured", "ainvoke_structured($self, messages, temperature=None, max_tokens=None)\n--\n\n"
                                    "Awaitable invoke_structured: the same parsed reply, or the same exception, with "
                                    "the\n"
                                    "event loop free while it waits. Cancelling the task cancels the request.",
              "(messages: _Messages, temperature: float | None, max_tokens: int | None) -> Coroutine[Any, Any, "
              "Any]"),
          Bind::method<&StructuredChatModel::invoke>(
              "invoke", "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"
                        "Invoke with the schema as the response format; returns the usual response dict.\n"
                        "A non-empty reply that is not JSON raises RuntimeError.",
              kChatInvokeTypes),
          Bind::method<&StructuredChatModel::invoke_structured>(
              "invoke_structured", "invoke_structured($self, messages, temperature=None, max_tokens=None)\n--\n\n"
                                   "Invoke and return the reply's JSON as Python values (usually a dict).\n"
                                   "An empty or non-JSON reply raises RuntimeError.",
              "(messages: _Messages, temperature: float | None, max_tokens: int | None) -> Any"),
      });
  return definition;
}

// The extern declaration in the header gives this constant external linkage; without it, constexpr
// would make the name local to this source file. The function it binds sits in the unnamed
// namespace, so other sources reach it through this entry.
constexpr FunctionEntry kWithStructuredOutput = function<&with_structured_output>(
    "with_structured_output",
    "with_structured_output(model, schema, name=None, strict=True)\n--\n\n"
    "Wrap a chat model so that every call asks for JSON following `schema`.\n"
    "\n"
    "`schema` is a JSON Schema dict, a Pydantic model class (its\n"
    "`model_json_schema()` is used) or any object with `.schema()`. The schema\n"
    "name sent to the provider is `name`, else the schema's \"title\", else\n"
    "\"Output\". Returns a `StructuredChatModel`:\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, with_structured_output\n"
    "person = with_structured_output(OpenAIChat(\"sk-...\", \"gpt-4o\"),\n"
    "    {\"title\": \"Person\", \"type\": \"object\",\n"
    "     \"properties\": {\"name\": {\"type\": \"string\"}}, \"required\": [\"name\"]})\n"
    "person.invoke_structured([{\"role\": \"user\", \"content\": \"Ada Lovelace\"}])\n"
    "```",
    "(model: ChatModel, schema: dict[str, Any] | type | object, name: str | None, strict: bool) -> "
    "StructuredChatModel");

}  // namespace tarnwick::py::providers
