/*
 * Prepares call signatures from their text form and matches arguments against them.
 * prepare_signature parses a parameter list once into interned names and ready-made default
 * objects; the matchers then fill `out` with borrowed references, so the signature has to outlive
 * their use. Both matchers share one path: positional values, then place_keyword for each keyword,
 * then complete for missing parameters and defaults. A `given` array tracks what was supplied,
 * because a null in `out` can also stand for an omitted "..." default. Preparation must succeed
 * before a signature is matched against.
 */
#include "binding/arguments.hpp"

#include <fmt/format.h>


#include "binding/text_signature.hpp"

namespace tarnwick::py {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's own wording.
std::string quote_names(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) {
      // The comma appears only in lists of three or more; the last name is preceded by "and" in
      // either case.
      if (names.size() > 2) text += ",";
      text += index + 1 == names.size() ? " and " : " ";
    }
    text += fmt::format("'{}'", names[index]);
  }
  return text;
}

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// Returns false in both cases, so a matcher can report the error and fail in a single return
// statement.
bool raise_surplus(const CallSignature& signature, std::size_t given) {
  const std::size_t count = signature.names.size();
  const char* verb = given == 1 ? "was" : "were";
  if (signature.required == count) {
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", signature.description(), count,
                                 given, verb));
  } else {
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 signature.description(), signature.required, count, given, verb));
  }
  return false;
}

// Reports required parameters left without a value, or fills the omitted
// optional ones with their defaults.
bool complete(const CallSignature& signature, PyObject** out, const bool* given) {
  // All missing names are collected before reporting, so one error lists them together.
  std::vector<std::string_view> missing;
  for (std::size_t index = 0; index < signature.required; ++index) {
    if (!given[index]) missing.push_back(signature.name(index));
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", signature.description(),
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                 quote_names(missing)));
    return false;
  }
  // For "(a, b=1)" called with 5 alone, given[1] is false and out[1] becomes the stored int 1. A
  // "..." default is stored as null, so its slot becomes null and the callee can tell that it was
  // omitted.
  for (std::size_t index = signature.required; index < signature.names.size(); ++index) {
    if (!given[index]) out[index] = signature.defaults[index];
  }
  return true;
}

// The parameter named `keyword`, or names.size() when there is none. Keyword
// names from call sites are usually interned, so identity decides first.
std::size_t find_parameter(const CallSignature& signature, PyObject* keyword) {
  const std::size_t count = signature.names.size();
  for (std::size_t index = 0; index < count; ++index) {
    if (signature.names[index] == keyword) return index;
  }
  // Reached when no name is the same object, for example a keyword built at run time.
  // PyUnicode_Compare returns -1 on error, so a failed comparison is never taken for a match.
  for (std::size_t index = 0; index < count; ++index) {
    if (PyUnicode_Compare(signature.names[index], keyword) == 0) return index;
  }
  PyErr_Clear();  // a comparison with a non-str keyword cannot match
  return count;
}

// Places one keyword argument; false with a TypeError set when it is unknown
// or its parameter already has a value.
bool place_keyword(const CallSignature& signature, PyObject* keyword, PyObject* value, PyObject** out, bool* given) {
  const std::size_t index = find_parameter(signature, keyword);
  // Tested before the duplicate check, so naming a positional-only parameter gives this message
  // even if it already has a value. An unknown keyword has index names.size() and falls through to
  // the next test.
  if (index < signature.positional_only) {
    raise_type_error(fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                                 signature.description(), quote_names({signature.name(index)})));
    return false;
  }
  // The order of the two conditions matters: given[index] is read only when the index belongs to a
  // real parameter.
  if (index == signature.names.size() || given[index]) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &length);
    if (utf8 == nullptr) return false;
    const std::string_view name(utf8, static_cast<std::size_t>(length));
    raise_type_error(index == signature.names.size()
                         ? fmt::format("{} got an unexpected keyword argument '{}'", signature.description(), name)
                         : fmt::format("{} got multiple values for argument '{}'", signature.description(), name));
    return false;
  }
  out[index] = value;
  given[index] = true;
  return true;
}

// Returns a new reference. Null has two meanings, no default object or a failure with an exception
// set, and prepare_signature tells them apart by the default's kind.
PyObject* default_object(const TextParameter& parameter) {
  switch (parameter.default_kind) {
    case DefaultKind::kRequired:
    case DefaultKind::kEllipsis:
      return nullptr;
    case DefaultKind::kNone:
      return Py_NewRef(Py_None);
    case DefaultKind::kTrue:
      return Py_NewRef(Py_True);
    case DefaultKind::kFalse:
      return Py_NewRef(Py_False);
    case DefaultKind::kInteger:
      // PyLong_FromString needs a null-terminated string, which a string_view does not promise,
      // hence the temporary copy. It lives until the call is over.
      return PyLong_FromString(std::string(parameter.default_text).c_str(), nullptr, 10);
    case DefaultKind::kFloat: {
      // PyFloat_FromString takes a Python object, so the text is wrapped in a str first and
      // dropped after the conversion.
      PyObject* text = PyUnicode_FromStringAndSize(parameter.default_text.data(),
                                                   static_cast<Py_ssize_t>(parameter.default_text.size()));
      if (text == nullptr) return nullptr;
      PyObject* value = PyFloat_FromString(text);
      Py_DECREF(text);
      return value;
    }
    case DefaultKind::kString:
      return PyUnicode_FromStringAndSize(parameter.default_text.data(),
                                         static_cast<Py_ssize_t>(parameter.default_text.size()));
  }
  return nullptr;
}

}  // namespace

std::string CallSignature::description() const {
  if (class_name == nullptr) return fmt::format("{}()", function_name);
  return fmt::format("{}.{}()", class_name, function_name);
}

std::string_view CallSignature::name(std::size_t index) const {
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(names[index], &length);
  // The view points into the UTF-8 form cached inside the str object, so it stays valid only as
  // long as the signature holds that name.
  return utf8 == nullptr ? std::string_view() : std::string_view(utf8, static_cast<std::size_t>(length));
}

bool prepare_signature(CallSignature& signature, const char* class_name, const char* function_name,
                       std::string_view parameter_list) {
  // Calls after the first end here, so a prepared signature is not parsed or allocated again.
  if (signature.is_ready) return true;
  TextSignature parsed;
  if (parse_parameter_list(parameter_list, parsed) != SignatureFault::kOk) {
    // Declarations are checked at compile time; this guards the run-time copy.
    PyErr_Format(PyExc_SystemError, "malformed text signature of %s", function_name);
    return false;
  }
  // Work goes into a local first. A failure on the way leaves `signature` as it was, still not
  // ready, and a later call can try again.
  CallSignature prepared;
  prepared.class_name = class_name;
  prepared.function_name = function_name;
  prepared.required = parsed.required;
  prepared.positional_only = parsed.positional_only;
  for (std::size_t index = 0; index < parsed.count; ++index) {
    const TextParameter& parameter = parsed.parameters[index];
    const std::string name(parameter.name);
    // Interning lets find_parameter match most keywords by pointer alone, without comparing text.
    PyObject* interned = PyUnicode_InternFromString(name.c_str());
    PyObject* default_value = default_object(parameter);
    // Required and "..." parameters rightly yield null from default_object; for the other kinds
    // null means that creating the object failed.
    const bool needs_default =
        parameter.default_kind != DefaultKind::kRequired && parameter.default_kind != DefaultKind::kEllipsis;
    if (interned == nullptr || (needs_default && default_value == nullptr)) {
      Py_XDECREF(interned);
      Py_XDECREF(default_value);
      // Names already stored are never null, but defaults may be, hence Py_DECREF for the first
      // and Py_XDECREF for the second. The vectors hold plain pointers, so their destructors would
      // not release these references.
      for (PyObject* object : prepared.names) Py_DECREF(object);
      for (PyObject* object : prepared.defaults) Py_XDECREF(object);
      return false;
    }
    prepared.names.push_back(interned);
    prepared.defaults.push_back(default_value);
  }
  // Filled in one step with no Python code in between: another thread that
  // prepared the same cell meanwhile has already left it complete.
  if (signature.is_ready) {
    // The cell keeps the objects it already has, since others may have borrowed them; only this
    // call's duplicates are released.
    for (PyObject* object : prepared.names) Py_DECREF(object);
    for (PyObject* object : prepared.defaults) Py_XDECREF(object);
    return true;
  }
  // The flag is set on the local so that it arrives together with the filled vectors. The move
  // replaces the whole struct, `owner` included, so an owner must be set after preparation or it
  // is reset to null.
  prepared.is_ready = true;
  signature = std::move(prepared);
  return true;
}

// Handles calls that the inline fast path declines: keywords present, or a positional count that
// differs from the parameter count. For "(a, b=1, c=2)" called as f(7, c=9), out[0] takes 7, the
// keyword takes args[1 + 0] and puts 9 in out[2], and complete fills out[1] with 1.
bool match_arguments_slow(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) {
  const std::size_t count = signature.names.size();
  const std::size_t positional = static_cast<std::size_t>(nargs);
  if (positional > count) return raise_surplus(signature, positional);
  // Indexed by parameter, so a signature may have at most kMaxParameters of them. The surplus
  // check above keeps positional indexes within the parameter count.
  bool given[kMaxParameters] = {};
  for (std::size_t index = 0; index < positional; ++index) {
    out[index] = args[index];
    given[index] = true;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_Size(kwnames);
    for (Py_ssize_t keyword_idx = 0; keyword_idx < keyword_count; ++keyword_idx) {
      if (!place_keyword(signature, PyTuple_GetItem(kwnames, keyword_idx), args[nargs + keyword_idx], out, given)) {
        return false;
      }
    }
  }
  // Missing parameters are reported last: a call that both misses one and has an unknown keyword
  // gets the error about the keyword.
  return complete(signature, out, given);
}

bool match_tuple_and_dict(const CallSignature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t count = signature.names.size();
  const Py_ssize_t nargs = PyTuple_Size(args);
  // PyTuple_Size returns -1 with an exception set when `args` is not a tuple; this must be caught
  // before the cast to an unsigned type.
  if (nargs < 0) return false;
  const std::size_t positional = static_cast<std::size_t>(nargs);
  if (positional > count) return raise_surplus(signature, positional);
  bool given[kMaxParameters] = {};
  for (std::size_t index = 0; index < positional; ++index) {
    // The reference is borrowed from the tuple, so `args` has to stay alive while `out` is in use;
    // the same goes for `kwargs` below.
    out[index] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(index));
    given[index] = true;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    // The dict is the call's own fresh copy: nothing else can change it.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (!place_keyword(signature, keyword, value, out, given)) return false;
    }
  }
  return complete(signature, out, given);
}

void name_argument_error(std::string_view name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Only an exact TypeError is renamed; subclasses and other errors pass as they are.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  // Taken before the old exception is released, because the replacement is a new object that would
  // otherwise lose its cause.
  PyObject* cause = PyException_GetCause(value);  // new reference or nullptr
  PyObject* text = PyObject_Str(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyObject* renamed = nullptr;
  if (text != nullptr) {
    // `name` is a string_view and may lack a terminating null, so it is formatted into a
    // std::string before it reaches the C-style format call. For a name "user" and the message
    // "bad", the result is "argument 'user': bad".
    const std::string prefix = fmt::format("argument '{}': ", name);
    PyObject* message = PyUnicode_FromFormat("%s%U", prefix.c_str(), text);
    Py_DECREF(text);
    if (message != nullptr) {
      renamed = PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr);
      Py_DECREF(message);
    }
  }
  if (renamed == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  PyException_SetCause(renamed, cause);  // steals cause, which may be nullptr
  // PyErr_SetObject takes its own reference, so the local one is dropped right after.
  PyErr_SetObject(PyExc_TypeError, renamed);
  Py_DECREF(renamed);
}

}  // namespace tarnwick::py
