// Callback<R(Args...)>: a Python callable that native code calls from any
// thread, typed by the signature it is called with. The one way native work
// calls into Python.
//
//   struct Conversions : CallbackConversions {
//     using CallbackConversions::argument;           // str, numbers, JSON, ...
//     static Reply result(PyObject* value);          // borrowed; may throw
//   };
//   Callback<Reply(const nlohmann::json&), Conversions> on_state(held_callable);
//   try {
//     Reply reply = on_state(state);
//   } catch (const CallbackError& error) {
//     throw core::Error::other(fmt::format("my hook: {}", error.what()));
//   }
//
// A call takes the interpreter lock (with_python: InterpreterExiting once the
// interpreter has begun to exit), takes a reference of its own to the
// callable (the collector may clear the shared one while Python runs),
// converts the arguments (Conversions::argument, a new reference each),
// calls, and reads the result (Conversions::result, with the lock still
// held). Every failure arrives as one exception, CallbackError, telling
// which step failed and why: "<qualified type>: <str(exception)>" for a
// Python exception, or the reader's own words when it throws
// CallbackRefusal. KeyboardInterrupt and SystemExit raised by the callable
// are also handed to the blocking call whose work runs this thread (it
// ends raising the exception itself, see bridge.hpp), so the native caller
// only has to unwind. The module's panic exception passes through as Panic.
//
// A Callback is a cheap value (one shared pointer) and may be copied and
// called from any number of threads at once. A thread that the exiting
// interpreter ends inside the callable lets the call's objects go without
// releasing them.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"

namespace tarnwick::py {

// Which step of a callback failed.
enum class CallbackStage {
  kCleared,    // the collector had cleared the callable: nothing was called
  kArguments,  // an argument did not convert: nothing was called
  kCall,       // the callable raised
  kResult,     // the result did not read
};

// The failure of one call of a callback.
class CallbackError : public std::exception {
 public:
  CallbackError(CallbackStage stage, std::string text) : stage_(stage), text_(std::move(text)) {}
  CallbackStage stage() const noexcept { return stage_; }
  // The rendered Python exception, the reader's refusal, or empty for
  // kCleared: whole in text(), where what() ends at a NUL it may hold.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  CallbackStage stage_;
  std::string text_;
};

// Thrown by a converter for a value it refuses, in words of its own (used as
// they are, without an exception type in front).
struct CallbackRefusal {
  std::string text;
};

// The conversions a callback uses unless it is given others. A converter
// returns a new reference, or throws PythonErrorSet (the Python error set),
// PendingError or CallbackRefusal. Derive from it to add overloads.
struct CallbackConversions {
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>)
  static PyObject* argument(const T& value) {
    return ToPython<std::remove_cvref_t<T>>::convert(value);
  }
  static PyObject* argument(const nlohmann::json& value) { return json_to_py(value); }
  static PyObject* argument(std::string_view value) {
    PyObject* text = PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
    if (text == nullptr) throw PythonErrorSet();
    return text;
  }
  // A list of str.
  static PyObject* argument(std::span<const std::string> texts);
};

namespace detail {

// Ends a call whose converter failed, from its catch block: lets go of
// `references` and throws CallbackError of `stage` with the failure's text
// (a Python exception rendered, or a CallbackRefusal's words); any other
// exception goes on as it is (a forced unwind leaves the references alone).
// REQUIRES: the lock; called only while an exception is being handled.
[[noreturn]] void fail_converting(CallbackStage stage, std::span<PyObject* const> references);

// Drops the references of a call, or lets them go (without the lock, on a
// forced unwind) when `is_unwinding`.
void drop_references(std::span<PyObject* const> references, bool is_unwinding) noexcept;

// The default reader, for a callback whose result is its own type's Python
// conversion (FromPython<R>), or ignored (void).
template <class R>
struct DefaultResult {
  static R result(PyObject* value) { return FromPython<R>::convert(value); }
};
template <>
struct DefaultResult<void> {
  static void result(PyObject*) {}
};

}  // namespace detail

template <class Signature, class Conversions = void>
class Callback;

template <class R, class... Args, class Conversions>
class Callback<R(Args...), Conversions> {
  // Conversions that add no reader read the result as R's Python conversion.
  struct Converters : std::conditional_t<std::is_void_v<Conversions>, CallbackConversions, Conversions> {};
  static constexpr bool kHasReader = requires(PyObject* value) { Converters::result(value); };

 public:
  // `callable`: where the callable is kept. It may be cleared (then calls
  // fail with kCleared) but must stay alive as long as the Callback.
  explicit Callback(std::shared_ptr<const PyRef> callable) : callable_(std::move(callable)) {}

  // Calls the callable with `arguments` and returns the read result. Throws
  // CallbackError, InterpreterExiting, or Panic (see the file comment).
  R operator()(Args... arguments) const {
    return with_python([&]() -> R { return call_locked(arguments...); });
  }

 private:
  R call_locked(const std::remove_reference_t<Args>&... arguments) const {
    PyObject* callable = callable_->clone().release();
    if (callable == nullptr) throw CallbackError(CallbackStage::kCleared, std::string());
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Args)));
    if (tuple == nullptr) {
      detail::drop_references({&callable, 1}, false);
      throw CallbackError(CallbackStage::kArguments, take_exception_text());
    }
    try {
      Py_ssize_t index = 0;
      (PyTuple_SetItem(tuple, index++, Converters::argument(arguments)), ...);
    } catch (...) {
      const std::array<PyObject*, 2> held = {tuple, callable};
      detail::fail_converting(CallbackStage::kArguments, held);
    }
    PyObject* result = nullptr;
    try {
      result = PyObject_Call(callable, tuple, nullptr);
    } catch (abi::__forced_unwind&) {
      const std::array<PyObject*, 2> held = {tuple, callable};
      detail::drop_references(held, true);
      throw;
    }
    {
      const std::array<PyObject*, 2> held = {tuple, callable};
      detail::drop_references(held, false);
    }
    if (result == nullptr) throw CallbackError(CallbackStage::kCall, take_exception_text());
    return read(result);
  }

  // Reads and releases `result`. REQUIRES: the lock.
  static R read(PyObject* result) {
    try {
      if constexpr (std::is_void_v<R>) {
        if constexpr (kHasReader) Converters::result(result);
        detail::drop_references({&result, 1}, false);
      } else {
        R value = [&]() -> R {
          if constexpr (kHasReader) {
            return Converters::result(result);
          } else {
            return detail::DefaultResult<R>::result(result);
          }
        }();
        detail::drop_references({&result, 1}, false);
        return value;
      }
    } catch (...) {
      detail::fail_converting(CallbackStage::kResult, {&result, 1});
    }
  }

  std::shared_ptr<const PyRef> callable_;
};

}  // namespace tarnwick::py
