// How a bound call runs: whether it takes its receiver exclusively, releases
// the interpreter lock around the C++ body, and which Python class each
// failure of the body raises; and running a body and converting its result
// under them.
//
// Policies are annotations: kExclusive takes the receiver exclusively;
// kReleaseGil runs the C++ function with the interpreter lock released, after
// every argument is converted and before the result is (it must touch no
// Python object), through block_on: Ctrl-C cancels it and raises
// KeyboardInterrupt. Every blocking method takes this policy, unless its body
// must convert Python values around the wait and calls block_on itself.
// kReleaseGilOverLongTexts does so only for long text arguments (computations
// whose cost grows with them). kAwaitable makes the entry the awaitable twin
// of such a method (binding/awaitable.hpp): it returns a coroutine at once,
// and the body runs on the shared runtime when that is awaited.
//
// Error classes: without a word a core error raises RuntimeError (or the
// class its kind decides: OSError, ValueError; see exception_class_of) with
// its display text. An entry whose failures are the caller's input says so:
// kValueErrors raises every core error as ValueError; kInvalidInputValueErrors
// only core errors of kind InvalidInput; kPreconditionValueErrors raises the
// std::invalid_argument a native component throws for a precondition on the
// caller's values as ValueError with its text (without it, a panic).
// Combine them with |.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "binding/awaitable.hpp"
#include "binding/blocking.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"

namespace tarnwick::py {

struct Policy {
  bool is_exclusive = false;  // take the receiver exclusively
  bool releases_lock = false;  // run the body with the interpreter lock released
  // With releases_lock: release the lock only when the text arguments
  // together are longer than this many bytes (0: always). For computations
  // that are quick on short texts, where a release would cost more than the
  // work, and long on long ones.
  std::size_t release_over_bytes = 0;
  ErrorClasses errors{};  // the Python class of each failure of the body
  // Return a coroutine that runs the body on the runtime when awaited
  // (binding/awaitable.hpp) instead of running it on the calling thread.
  bool is_awaitable = false;
  constexpr Policy operator|(Policy other) const {
    return {is_exclusive || other.is_exclusive, releases_lock || other.releases_lock,
            std::max(release_over_bytes, other.release_over_bytes), errors | other.errors,
            is_awaitable || other.is_awaitable};
  }
};
inline constexpr Policy kShared{};
inline constexpr Policy kExclusive{.is_exclusive = true};
inline constexpr Policy kReleaseGil{.releases_lock = true};
// The awaitable twin of a kReleaseGil entry: the same body, run on the
// shared runtime once the returned coroutine is awaited; the arguments are
// converted (and their errors raised) at the call, the result when it is
// there, on the loop's thread.
inline constexpr Policy kAwaitable{.releases_lock = true, .is_awaitable = true};
inline constexpr Policy kReleaseGilOverLongTexts{.releases_lock = true, .release_over_bytes = 4096};
inline constexpr Policy kValueErrors{.errors = {.fallback = ErrorClass::kValueError}};
inline constexpr Policy kInvalidInputValueErrors{
    .errors = ErrorClasses{}.with_kind(core::ErrorKind::kInvalidInput, ErrorClass::kValueError)};
inline constexpr Policy kPreconditionValueErrors{.errors = {.invalid_argument = ErrorClass::kValueError}};

// The result type of a method that returns the object it was called on.
struct Self {};

namespace bind_internal {

// Runs `body`, raising its failures as the classes `classes` names: a core
// error or std::invalid_argument becomes the pending error of its class. Runs
// on the thread doing the work, lock or no lock: a PendingError needs none.
template <ErrorClasses classes, class Body>
decltype(auto) raising_as(Body& body) {
  if constexpr (classes.is_default()) {
    return body();
  } else {
    try {
      return body();
    } catch (const core::Error& error) {
      throw PendingError(classes.class_of(error), std::string(error.display_text()));
    } catch (const std::invalid_argument& error) {
      if constexpr (classes.invalid_argument == ErrorClass::kUnset) {
        throw;
      } else {
        throw PendingError(python_class(classes.invalid_argument), error.what());
      }
    }
  }
}

// Runs `body` under the policy: with the interpreter lock released when it
// asks (and `release` agrees), its failures raised as the classes it names.
template <Policy P, class Body>
decltype(auto) run_body(Body&& body, bool release = true) {
  auto run = [&]() -> decltype(auto) { return raising_as<P.errors>(body); };
  if constexpr (P.releases_lock) {
    // With the signal watch and a cancel scope of its own: Ctrl-C ends a
    // call that waits on a peer.
    if (release) return block_on(run);
  }
  return run();
}

// Runs the body and converts its result to a new reference.
template <class R, Policy P, class Body>
PyObject* run_and_convert(PyObject* self, Body&& body, bool release = true) {
  if constexpr (std::is_void_v<R>) {
    run_body<P>(body, release);
    return Py_NewRef(Py_None);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Self>) {
    run_body<P>(body, release);
    return Py_NewRef(self);
  } else {
    return to_python(run_body<P>(body, release));
  }
}

// The work of a kAwaitable entry: its body, which owns the receiver's borrow
// and the converted arguments, with the argument objects they may view. The
// collector sees the receiver and the arguments while the call has not
// started (an unawaited coroutine in a cycle is reclaimed).
template <class Body, std::size_t N, ErrorClasses kErrors>
struct AwaitedEntry {
  Body body;
  PyObject* receiver;  // the object `body` borrows, or null
  std::array<Object, N> kept;

  decltype(auto) operator()() { return raising_as<kErrors>(body); }
  int traverse(visitproc visit, void* arg) const {
    if (receiver != nullptr) Py_VISIT(receiver);
    for (const Object& object : kept) {
      if (int result = object.visit(visit, arg)) return result;
    }
    return 0;
  }
};

// The coroutine of a kAwaitable entry (a new reference): `body`, which owns
// everything it uses (the borrow of `receiver`, the converted arguments, and
// `kept`, the Python objects they may view), runs on the runtime when it is
// awaited, its failures raised as the classes P names.
template <class R, Policy P, std::size_t N, class Body>
PyObject* start_awaited(PyObject* receiver, std::array<Object, N> kept, Body body) {
  using Value = std::remove_cvref_t<R>;
  static_assert(!std::is_same_v<Value, Self>, "an awaitable twin returns a value, not its receiver");
  AwaitedEntry<Body, N, P.errors> work{std::move(body), receiver, std::move(kept)};
  if constexpr (std::is_void_v<Value>) {
    return awaitable(std::move(work), [] { return Py_NewRef(Py_None); }).release();
  } else {
    return awaitable(std::move(work), [](Value&& value) { return to_python(std::move(value)); }).release();
  }
}

// The bytes of the text arguments among converted `holders`.
template <class Holders>
std::size_t text_bytes(const Holders& holders) {
  return std::apply(
      [](const auto&... holder) {
        auto bytes = [](const auto& value) -> std::size_t {
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
            return value.size();
          } else if constexpr (requires { value.text_bytes(); }) {
            return value.text_bytes();
          } else {
            return 0;
          }
        };
        return (std::size_t{0} + ... + bytes(holder));
      },
      holders);
}

// Whether a call with these arguments releases the lock under policy P.
template <Policy P, class Holders>
bool releases_for(const Holders& holders) {
  if constexpr (P.releases_lock && P.release_over_bytes > 0) {
    return text_bytes(holders) > P.release_over_bytes;
  } else {
    return true;
  }
}

}  // namespace bind_internal

}  // namespace tarnwick::py
