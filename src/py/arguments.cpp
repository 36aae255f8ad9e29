/*
 * Matches a fast call's arguments to a Signature and words the resulting TypeErrors.
 * match_arguments places positional values first, then keywords, and finally checks that the
 * required leading parameters are filled; a null slot in `out` means "not given" throughout. No
 * defaults are supplied, so the caller must handle null for omitted optional parameters.
 * name_argument_error serves a later stage: it rewrites the pending TypeError to say which
 * argument it concerns.
 */
#include "arguments.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace tarnwick::py {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's own wording.
std::string quote_names(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) {
      // The comma depends on the total and the "and" on the position. With three names, index 1
      // adds ", " and index 2 adds ", and "; with two names, index 1 adds only " and ".
      if (names.size() > 2) text += ",";
      text += index + 1 == names.size() ? " and " : " ";
    }
    fmt::format_to(std::back_inserter(text), "'{}'", names[index]);
  }
  return text;
}

bool raise_missing(const Signature& signature, std::span<PyObject*> out) {
  std::vector<std::string_view> missing;
  // Only the leading required slots are examined, so an omitted optional parameter stays null
  // without an error.
  for (std::size_t index = 0; index < signature.required; ++index) {
    if (out[index] == nullptr) missing.push_back(signature.names[index]);
  }
  if (missing.empty()) return true;
  std::string message = fmt::format("{} missing {} required positional {}: {}", signature.description,
                                    missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                    quote_names(missing));
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out) {
  const std::size_t count = signature.names.size();
  const std::size_t given = static_cast<std::size_t>(nargs);
  // Checked before anything is written, so the positional copy cannot pass the end of `out`, which
  // must hold at least `count` slots. With 1 required of 3 parameters and 4 values, the text reads
  // "takes from 1 to 3 positional arguments but 4 were given".
  if (given > count) {
    std::string message =
        signature.required == count
            ? fmt::format("{} takes {} positional arguments but {} {} given", signature.description, count, given,
                          given == 1 ? "was" : "were")
            : fmt::format("{} takes from {} to {} positional arguments but {} {} given", signature.description,
                          signature.required, count, given, given == 1 ? "was" : "were");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  // Each slot is written, null included, so the caller need not clear `out`, and the duplicate
  // test below can rely on null.
  for (std::size_t index = 0; index < count; ++index) out[index] = index < given ? args[index] : nullptr;

  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_Size(kwnames);
    for (Py_ssize_t keyword_idx = 0; keyword_idx < keyword_count; ++keyword_idx) {
      PyObject* keyword = PyTuple_GetItem(kwnames, keyword_idx);
      Py_ssize_t length = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &length);
      if (utf8 == nullptr) return false;
      std::string_view name(utf8, static_cast<std::size_t>(length));
      std::size_t param_idx = 0;
      while (param_idx < count && name != signature.names[param_idx]) ++param_idx;
      if (param_idx == count) {
        std::string message = fmt::format("{} got an unexpected keyword argument '{}'", signature.description, name);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
      }
      if (out[param_idx] != nullptr) {
        std::string message = fmt::format("{} got multiple values for argument '{}'", signature.description, name);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
      }
      // Keyword values follow the positional ones in the same vector: with nargs 2, the second
      // keyword's value is args[3].
      out[param_idx] = args[nargs + keyword_idx];
    }
  }
  return raise_missing(signature, out);
}

void name_argument_error(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator and hands over the three references, so str() below runs
  // with no exception pending.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Only an exact TypeError is renamed; subclasses and other errors pass as they are.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // The fetched value may not be an exception instance yet; normalizing makes it one, which
  // PyException_GetCause needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* cause = PyException_GetCause(value);  // new reference or nullptr
  PyObject* text = PyObject_Str(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyObject* renamed = nullptr;
  if (text != nullptr) {
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    if (message != nullptr) {
      renamed = PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr);
      Py_DECREF(message);
    }
  }
  // Whatever failed above has set its own exception, and that one stays pending instead of the
  // original.
  if (renamed == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  PyException_SetCause(renamed, cause);  // steals cause, which may be nullptr
  PyErr_SetObject(PyExc_TypeError, renamed);
  Py_DECREF(renamed);
}

}  // namespace tarnwick::py
