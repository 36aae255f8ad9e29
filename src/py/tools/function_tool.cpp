// FunctionTool: a Python callable as a tool, with a schema given by the
// caller or derived by `tool` from the callable's signature and docstring.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "tarnwick/core/json.hpp"
#include "tools/extract.hpp"
#include "tools/python_call.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace {

using core::Json;

Object attribute(PyObject* object, const char* name) {
  return checked_object(PyObject_GetAttrString(object, name));
}

// Calls a method without arguments: the null format string tells PyObject_CallMethod to pass none.
Object call_method(PyObject* object, const char* name) {
  return checked_object(PyObject_CallMethod(object, name, nullptr));
}

Object import(const char* name) { return checked_object(PyImport_ImportModule(name)); }

// `object.__name__` when it can be read and is a str; nullopt otherwise
// (an error reading it is cleared).
std::optional<std::string> name_of(PyObject* object) {
  // Object::steal takes the null of a failed lookup as it is, so the test below can handle it. A
  // functools.partial object, for one, has no __name__.
  Object name = Object::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(name.get())) return std::nullopt;
  Py_ssize_t length = 0;
  // The length is taken along so that a name with a null character inside is copied whole. The
  // call fails for a str with lone surrogates, which UTF-8 cannot hold, and that counts as no
  // name.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &length);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// An empty view means that the name is no container, which callers test with empty(). The views
// point at string literals, so they outlive the call.
std::string_view container_type(std::string_view name) {
  if (name == "list" || name == "tuple" || name == "set" || name == "frozenset") return "array";
  if (name == "dict") return "object";
  return {};
}

// The JSON Schema type of a parameter's annotation.
std::string python_type_to_json_type(PyObject* annotation, PyObject* empty) {
  // A missing annotation is the Parameter.empty object itself, so identity decides, before typing
  // is asked about it.
  if (annotation == empty) return "string";
  const Object typing = import("typing");
  const Object get_origin = attribute(typing.get(), "get_origin");
  const Object get_args = attribute(typing.get(), "get_args");
  // get_origin strips the arguments: list[int] gives list, Optional[int] gives Union, and a plain
  // int gives None, which sends it on to the name tests at the end.
  const Object origin = checked_object(PyObject_CallFunctionObjArgs(get_origin.get(), annotation, nullptr));
  const Object arguments = checked_object(PyObject_CallFunctionObjArgs(get_args.get(), annotation, nullptr));
  const Object union_form = attribute(typing.get(), "Union");
  if (origin.get() == union_form.get()) {
    // Optional[X] is X: the first member that is not NoneType decides.
    const Object iterator = checked_object(PyObject_GetIter(arguments.get()));
    PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
    while (Object member = Object::steal(PyIter_Next(iterator.get()))) {
      // The recursion lets the member be generic itself: Optional[list[int]] reaches list[int] and
      // yields "array". Union[int, str] yields "integer", since later members are not looked at.
      if (member.get() != none_type) return python_type_to_json_type(member.get(), empty);
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) throw PythonErrorSet{};
  }
  if (origin.get() != Py_None) {
    if (std::optional<std::string> name = name_of(origin.get())) {
      // A generic type is judged by the name of its origin, so dict[str, int] becomes "object". An
      // origin outside the table, such as the abstract Sequence, ends here as "string".
      const std::string_view type = container_type(*name);
      return type.empty() ? "string" : std::string(type);
    }
  }
  // Bare classes arrive here, since list without arguments has no origin. An annotation written as
  // text is a str object without a __name__, so it falls through to "string".
  if (std::optional<std::string> name = name_of(annotation)) {
    if (*name == "int") return "integer";
    if (*name == "float") return "number";
    if (*name == "bool") return "boolean";
    const std::string_view type = container_type(*name);
    if (!type.empty()) return std::string(type);
  }
  return "string";  // str, bytes, other classes, annotations written as text
}

// kind of an inspect.Parameter as an integer; 0 when it does not convert.
long parameter_kind(PyObject* parameter) {
  // The kinds are members of an IntEnum, so they convert to an integer. The fallback 0 is the
  // positional-only kind, so such a parameter is still kept as a property.
  const Object kind = attribute(parameter, "kind");
  const long value = PyLong_AsLong(kind.get());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return value;
}

// These two match inspect.Parameter.VAR_POSITIONAL and VAR_KEYWORD, the kinds of *args and
// **kwargs.
constexpr long kVarPositional = 2;
constexpr long kVarKeyword = 4;

// {"properties": ..., "required": [...], "type": "object"} of func's signature.
Json schema_of(PyObject* func) {
  const Object inspect = import("inspect");
  const Object signature_function = attribute(inspect.get(), "signature");
  const Object signature = checked_object(PyObject_CallFunctionObjArgs(signature_function.get(), func, nullptr));
  const Object parameters = attribute(signature.get(), "parameters");
  const Object items = call_method(parameters.get(), "items");
  const Object iterator = checked_object(PyObject_GetIter(items.get()));
  std::vector<std::pair<std::string, PyRef>> named = collect_signature_items(iterator.get());
  const Object parameter_class = attribute(inspect.get(), "Parameter");
  const Object empty = attribute(parameter_class.get(), "empty");

  // Both start with an explicit type, so a function without parameters gives {} and [] rather than
  // null. For search(query: str, limit: int = 10), query becomes "string", limit becomes
  // "integer", and required holds only "query".
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, parameter] : named) {
    const long kind = parameter_kind(parameter.get());
    if (kind == kVarPositional || kind == kVarKeyword) continue;
    const Object annotation = attribute(parameter.get(), "annotation");
    const std::string type = python_type_to_json_type(annotation.get(), empty.get());
    Json property = {{"type", type}};
    // The element type is not carried over: list[int] gives "items": {}, a schema that admits any
    // element.
    if (type == "array") property["items"] = Json::object();
    properties[name] = std::move(property);
    // Only the default decides: a parameter annotated Optional[int] without one is required, while
    // a default of None, being a different object from empty, makes it optional.
    const Object default_value = attribute(parameter.get(), "default");
    if (default_value.get() == empty.get()) required.push_back(name);
  }
  return Json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

// The first paragraph of func's docstring, trimmed; nullopt when there is
// no str docstring or the paragraph is blank.
std::optional<std::string> description_of(PyObject* func) {
  Object doc = Object::steal(PyObject_GetAttrString(func, "__doc__"));
  if (!doc) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(doc.get())) return std::nullopt;
  const Object separator = checked_object(PyUnicode_FromString("\n\n"));
  // Searches forward for the first blank line. The result -1 means there is none, so the whole
  // docstring is used, and -2 is an error. A docstring "Search.", two newlines and "More" is found
  // at 7, which leaves "Search.".
  const Py_ssize_t split_at = PyUnicode_Find(doc.get(), separator.get(), 0, PyUnicode_GetLength(doc.get()), 1);
  if (split_at == -2) throw PythonErrorSet{};
  const Object first =
      split_at < 0 ? doc : checked_object(PyUnicode_Substring(doc.get(), 0, split_at));
  const Object trimmed = call_method(first.get(), "strip");
  std::string text = FromPython<std::string>::convert(trimmed.get());
  // A docstring that starts with two newlines is cut at 0 and ends up empty here, so from_function
  // falls back to the tool's name.
  if (text.empty()) return std::nullopt;
  return text;
}

FunctionTool make_tool(std::string name, std::string description, Json parameters, Object func) {
  keyword_caller();  // made here, with the lock, before any call needs it
  // func gives up its reference through release and the native tool takes it over, so the count
  // stays balanced without an extra increment.
  auto native = std::make_shared<PythonFunctionTool>(std::move(name), std::move(description), std::move(parameters),
                                                     PyRef::steal(func.release()));
  // The references are tied to the function slot inside the native tool, so they are made after it
  // and before native is moved away in the return.
  HiddenReferences references = HiddenReferences::at(native, native->function_slot());
  return FunctionTool(std::move(native), std::move(references));
}

constexpr std::string_view kFunctionToolDoc = "Wraps a Python callable with a tool schema. Pass to `ReactAgent` as a tool.";

FunctionTool tool(Object func, std::optional<std::string> name) {
  return FunctionTool::from_function(std::move(func), std::move(name));
}

}  // namespace

PythonFunctionTool::PythonFunctionTool(std::string name, std::string description, Json parameters, PyRef function)
    : schema_{std::move(name), std::move(description), std::move(parameters)},
      function_(std::make_shared<PyRef>(std::move(function))) {}

// Hands over the shared pointer to the callable, so this body itself touches no Python reference
// count.
Json PythonFunctionTool::do_run(Json arguments) { return call_python_tool(schema_.name, function_, arguments); }

FunctionTool FunctionTool::create(std::string name, std::string description, Object parameters, Object func) {
  Json schema;
  if (PyDict_Check(parameters.get())) {
    schema = py_dict_to_json_object(parameters.get());
  } else if (PyUnicode_Check(parameters.get())) {
    const std::string text = FromPython<std::string>::convert(parameters.get());
    try {
      schema = core::parse_json(text);
    } catch (const core::JsonError& error) {
      // Only parse failures are turned into this ValueError; the str conversion stands outside the
      // try, so its own error goes out unchanged.
      throw PendingError(PyExc_ValueError, fmt::format("bad JSON schema: {}", error.what()));
    }
  } else {
    throw PendingError(PyExc_ValueError, "parameters must be a dict or a JSON string");
  }
  return make_tool(std::move(name), std::move(description), std::move(schema), std::move(func));
}

// func is read for the schema, the name and the description before the last line gives it away, so
// that move has to stay last. A given name wins over __name__, and a callable without a usable one
// is called "tool".
FunctionTool FunctionTool::from_function(Object func, std::optional<std::string> name) {
  Json schema = schema_of(func.get());
  std::string tool_name = name ? std::move(*name) : name_of(func.get()).value_or("tool");
  // value_or copies tool_name here, before the next statement moves it.
  std::string description = description_of(func.get()).value_or(tool_name);
  return make_tool(std::move(tool_name), std::move(description), std::move(schema), std::move(func));
}

std::string FunctionTool::repr() const { return fmt::format("FunctionTool(name='{}')", native_->tool_name()); }

const ClassDef& FunctionTool::definition() {
  using Bind = Bind<FunctionTool>;
  static const ClassDef definition = Bind::class_def(kModule, "FunctionTool", kFunctionToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&FunctionTool::create>("(name, description, parameters, func)",
          "(name: str, description: str, parameters: dict[str, Any], func: Callable[..., Any])"),
      Bind::repr<&FunctionTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<FunctionTool>>(),
      Bind::getter<&FunctionTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

// A first line followed by "--" is CPython's form for a text signature: it is cut from __doc__ and
// serves inspect.signature instead, so keep it in step with the parameters of tool.
constexpr FunctionEntry kTool = function<&tool>(
    "tool",
    "tool(func, name=None)\n--\n\n"
    "Turns a Python function into a `FunctionTool` for the agents.\n\n"
    "The tool is named `name` when given, else after the function's `__name__`. Its\n"
    "description is the first paragraph of the function's docstring (up to the first\n"
    "blank line), trimmed; without a docstring it is the tool's name. Every parameter\n"
    "but *args and **kwargs becomes a property of the argument schema; parameters\n"
    "without a default are required (an Optional annotation alone does not make one\n"
    "optional). Annotations map to JSON types: str and bytes to \"string\", int to\n"
    "\"integer\", float to \"number\", bool to \"boolean\", list, tuple, set and\n"
    "frozenset to \"array\", dict to \"object\", Optional[X] to X's type; anything\n"
    "else, and a parameter without an annotation, is \"string\".\n\n"
    "An `async def` function is run to completion for each call.\n\n"
    "    @tool\n"
    "    def search(query: str, limit: int = 10) -> list:\n"
    "        \"\"\"Search the docs for `query`.\"\"\"\n"
    "        return my_index.search(query, limit)\n\n"
    "    agent = ReactAgent(model, [search])",
    "(func: Callable[..., Any], name: str | None) -> FunctionTool");

}  // namespace tarnwick::py::tools
