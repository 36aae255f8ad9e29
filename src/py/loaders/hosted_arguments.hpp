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

// `timeout_s` as the loaders' whole-request timeout. Zero would mean no
// bound at all, and a silent service would hold the load for ever.
std::chrono::seconds whole_seconds_timeout(std::uint64_t timeout_s);

// Runs `loader`'s load with the lock released and converts its documents.
template <class NativeLoader>
Object load_hosted(const std::shared_ptr<const NativeLoader>& loader) {
  const std::shared_ptr<const NativeLoader> held = loader;
  return documents::docs_to_py(run_unlocked([&] { return held->load(); }));
}

}  // namespace tarnwick::py::loaders
