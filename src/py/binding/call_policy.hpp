// How a bound call runs: whether it takes its receiver exclusively, releases
// the interpreter lock around the C++ body, and which Python error a core
// error becomes; and running a body and converting its result under them.
//
// Policies are annotations: kExclusive takes the receiver exclusively;
// kReleaseGil runs the C++ function with the interpreter lock released, after
// every argument is converted and before the result is (it must touch no
// Python object), through block_on: Ctrl-C cancels it and raises
// KeyboardInterrupt. Every blocking method takes this policy, unless its body
// must convert Python values around the wait and calls block_on itself.
// kReleaseGilOverLongTexts does so only for long text arguments (computations
// whose cost grows with them). kValueErrors raises a core error as ValueError instead of RuntimeError.
// Combine them with |.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "binding/blocking.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"

namespace tarnwick::py {

struct Policy {
  bool is_exclusive = false;  // take the receiver exclusively
  bool releases_lock = false;  // run the body with the interpreter lock released
  bool raises_value_error = false;  // a core error raises ValueError (its display text) instead of RuntimeError
  // With releases_lock: release the lock only when the text arguments
  // together are longer than this many bytes (0: always). For computations
  // that are quick on short texts, where a release would cost more than the
  // work, and long on long ones.
  std::size_t release_over_bytes = 0;
  constexpr Policy operator|(Policy other) const {
    return {is_exclusive || other.is_exclusive, releases_lock || other.releases_lock,
            raises_value_error || other.raises_value_error, std::max(release_over_bytes, other.release_over_bytes)};
  }
};
inline constexpr Policy kShared{};
inline constexpr Policy kExclusive{true, false};
inline constexpr Policy kReleaseGil{false, true};
inline constexpr Policy kValueErrors{false, false, true};
inline constexpr Policy kReleaseGilOverLongTexts{false, true, false, 4096};

// The result type of a method that returns the object it was called on.
struct Self {};

namespace bind_internal {

// Runs `body`, with the interpreter lock released when the policy asks (and
// `release` agrees).
template <Policy P, class Body>
decltype(auto) run_body(Body&& body, bool release = true) {
  if constexpr (P.releases_lock) {
    // With the signal watch and a cancel scope of its own: Ctrl-C ends a
    // call that waits on a peer.
    if (release) return block_on(body, P.raises_value_error ? PyExc_ValueError : PyExc_RuntimeError);
  }
  if constexpr (P.raises_value_error) {
    try {
      return body();
    } catch (const core::Error& error) {
      throw PendingError(exception_class_of(error, PyExc_ValueError), error.what());
    }
  } else {
    return body();
  }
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
