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
// A caller that calls one callable many times in a row (once per message
// of a total) opens a session instead: one hold of the lock for all its
// calls, and each call an outcome (CallbackOutcome) that the caller answers
// with a fallback of its own, rather than an exception to catch:
//
//   std::uint64_t sum = counter.session([&](Counter::Session& call) {
//     std::uint64_t total = 0;
//     for (const Text& text : texts) total += call(text).value_or_else([&] { return estimate(text); });
//     return total;
//   });
//
// Ctrl-C and sys.exit() raised by the callable are not a call's failure but
// the program's wish to stop: they end the session (see Session).
//
// A callable that may be a coroutine function (an embedding function, a
// token counter) has conversions that say so:
//
//   struct Conversions : CallbackConversions {
//     static constexpr bool kAwaitsInAwaitedCalls = true;
//     static Reply result(PyObject* value);          // reads the awaited result
//   };
//
// Within the work of an awaited call (binding/awaitable.hpp) an awaitable
// the callable returns is then awaited on that call's loop, as a part of
// the call, and its result is read: the coroutine's exception fails the call
// exactly as the plain function's raise does (kCall, with the same text;
// Ctrl-C and sys.exit() as above). Elsewhere the result is read as it is.
//
// A Callback is a cheap value (one shared pointer) and may be copied and
// called from any number of threads at once. A thread that the exiting
// interpreter ends inside the callable lets the call's objects go without
// releasing them.
#pragma once

#include <Python.h>

#include "tarnwick/runtime/forced_unwind.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  CallbackError(CallbackStage stage, std::string text, bool is_interrupt = false)
      : stage_(stage), text_(std::move(text)), is_interrupt_(is_interrupt) {}
  CallbackStage stage() const noexcept { return stage_; }
  // Whether the callable raised KeyboardInterrupt or SystemExit (kCall).
  bool is_interrupt() const noexcept { return is_interrupt_; }
  // The rendered Python exception, the reader's refusal, or empty for
  // kCleared: whole in text(), where what() ends at a NUL it may hold.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  CallbackStage stage_;
  std::string text_;
  bool is_interrupt_;
};

// What one call of a session gave: the read result, or the failure that the
// caller answers with a fallback of its own (the callable raised, an
// argument or the result did not convert, or the collector had cleared the
// callable).
template <class R>
class CallbackOutcome {
 public:
  explicit CallbackOutcome(R value) : value_(std::move(value)) {}
  explicit CallbackOutcome(CallbackError failure) : failure_(std::move(failure)) {}

  bool has_value() const noexcept { return value_.has_value(); }
  // REQUIRES: !has_value().
  const CallbackError& failure() const noexcept { return *failure_; }
  // The result, or `fallback()` after a failure.
  template <class Fallback>
  R value_or_else(Fallback&& fallback) && {
    if (value_) return std::move(*value_);
    return std::forward<Fallback>(fallback)();
  }

 private:
  std::optional<R> value_;
  std::optional<CallbackError> failure_;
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

// The conversions of a counter: a result is read as a count (an int, or
// any object with __index__; True counts 1) as a signed 64-bit integer,
// negative values counting 0; a result of any other kind (a float, None, an
// int beyond 64 bits) counts 0 rather than failing. A coroutine function
// counts too, within an awaited call's work.
struct CountConversions : CallbackConversions {
  static constexpr bool kAwaitsInAwaitedCalls = true;
  static std::uint64_t result(PyObject* value) noexcept;
};

namespace detail {

// Ends a call whose converter failed, from its catch block: lets go of
// `references` and throws CallbackError of `stage` with the failure's text
// (a Python exception rendered, or a CallbackRefusal's words); any other
// exception goes on as it is (a forced unwind leaves the references alone).
// REQUIRES: the lock; called only while an exception is being handled.
[[noreturn]] void fail_converting(CallbackStage stage, std::span<PyObject* const> references);

// Ends a call whose callable raised, with the exception set: throws
// CallbackError, or PythonErrorSet leaving KeyboardInterrupt or SystemExit
// set when `keeps_interrupts_set`. REQUIRES: the lock.
[[noreturn]] void fail_call(bool keeps_interrupts_set);

// `argument`, a converter's result; PythonErrorSet for a null one (which
// would end the call's argument list early).
inline PyObject* converted(PyObject* argument) {
  if (argument == nullptr) throw PythonErrorSet();
  return argument;
}

// Drops the references of a call, or lets them go (without the lock, on a
// forced unwind) when `is_unwinding`.
void drop_references(std::span<PyObject* const> references, bool is_unwinding) noexcept;

// The call's `result` (stolen), or within an awaited call's work, when it is
// awaitable, what awaiting it gave (a new reference); the await's failure
// ends the call as fail_call does. REQUIRES: the lock.
PyObject* awaited_in_awaited_call(PyObject* result, bool keeps_interrupts_set);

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
  static constexpr bool kAwaitsInAwaitedCalls = requires { requires Converters::kAwaitsInAwaitedCalls; };

 public:
  // `callable`: where the callable is kept. It may be cleared (then calls
  // fail with kCleared) but must stay alive as long as the Callback.
  explicit Callback(std::shared_ptr<const PyRef> callable) : callable_(std::move(callable)) {}

  // Calls the callable with `arguments` and returns the read result. Throws
  // CallbackError, InterpreterExiting, or Panic (see the file comment).
  R operator()(Args... arguments) const {
    return with_python([&]() -> R { return call_owned(callable_->clone().release(), false, arguments...); });
  }

  // Calls made one after another under one hold of the lock, with a
  // reference of the session's own to the callable (the collector may clear
  // the shared one meanwhile). Not to be kept beyond the body it is given to.
  class Session {
   public:
    // Calls the callable with `arguments`. KeyboardInterrupt and SystemExit
    // raised by the callable end the session: on a thread that held the lock
    // through the module when the session began (a binding body that runs
    // without releasing it) the exception stays set and PythonErrorSet is
    // thrown, for that body's boundary to raise; on any other thread it is
    // handed to the blocking call whose work runs the thread (see
    // take_exception_text) and core::Error::cancelled() is thrown. The panic
    // exception passes through as Panic.
    CallbackOutcome<R> operator()(Args... arguments) {
      try {
        return CallbackOutcome<R>(owner_.call_owned(callable_.clone().release(), keeps_interrupts_set_, arguments...));
      } catch (CallbackError& failure) {
        if (failure.is_interrupt()) throw core::Error::cancelled();
        return CallbackOutcome<R>(std::move(failure));
      }
    }

   private:
    friend class Callback;
    Session(const Callback& owner, PyRef callable, bool keeps_interrupts_set)
        : owner_(owner), callable_(std::move(callable)), keeps_interrupts_set_(keeps_interrupts_set) {}
    const Callback& owner_;
    PyRef callable_;
    bool keeps_interrupts_set_;
  };

  // Runs `body(session)` holding the lock (with_python: InterpreterExiting
  // once the interpreter has begun to exit) and returns what it returns.
  template <class Body>
  auto session(Body&& body) const {
    const bool is_held_through_module = lock_count() > 0;
    return with_python([&] {
      Session session(*this, callable_->clone(), is_held_through_module);
      return tarnwick::runtime::on_forced_unwind([&] { return body(session); },
                                                 // no lock to release it with
                                                 [&] { (void)session.callable_.release(); });
    });
  }

  // One call as a session of its own.
  CallbackOutcome<R> outcome(Args... arguments) const {
    return session([&](Session& call) { return call(arguments...); });
  }

 private:
  // Calls `callable`, a new reference given up here (null: cleared).
  // REQUIRES: the lock.
  R call_owned(PyObject* callable, bool keeps_interrupts_set, const std::remove_reference_t<Args>&... arguments) const {
    if (callable == nullptr) throw CallbackError(CallbackStage::kCleared, std::string());
    // The callable, then the arguments as they are converted (null until
    // then): let go of together. No tuple: the call passes them as they are.
    std::array<PyObject*, sizeof...(Args) + 1> held{};
    held[0] = callable;
    try {
      std::size_t index = 1;
      ((held[index++] = detail::converted(Converters::argument(arguments))), ...);
    } catch (...) {
      detail::fail_converting(CallbackStage::kArguments, held);
    }
    PyObject* result = tarnwick::runtime::on_forced_unwind(
        [&] {
          return std::apply([](PyObject* function, auto*... values) {
            return PyObject_CallFunctionObjArgs(function, values..., nullptr);
          }, held);
        },
        [&] { detail::drop_references(held, true); });
    detail::drop_references(held, false);
    if (result == nullptr) detail::fail_call(keeps_interrupts_set);
    if constexpr (kAwaitsInAwaitedCalls) result = detail::awaited_in_awaited_call(result, keeps_interrupts_set);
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
