// Argument rules the hosted-service loader classes share.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "documents/documents.hpp"

namespace tarnwick::py::loaders {

// A parameter whose default is "..." and that does not take None: the
// default when omitted, the value when given, and for None the conversion's
// own TypeError, named after the parameter as every argument error is.
template <class T>
T given_or(std::optional<std::optional<T>> argument, std::string_view name, T fallback) {
  if (!argument) return fallback;
  if (*argument) return std::move(**argument);
  try {
    return from_python<T>(Py_None);
  } catch (const PendingError& error) {
    error.raise();
  } catch (const PythonErrorSet&) {
  }
  name_argument_error(name);
  throw PythonErrorSet{};
}

}  // namespace tarnwick::py::loaders
