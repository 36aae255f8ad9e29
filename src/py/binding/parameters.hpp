// The shape of a bound C++ function and how its Python arguments are unpacked:
// which parameters Python sees, how each converts and is passed on, and the
// compile-time check of a text signature against them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "binding/text_signature.hpp"

namespace tarnwick::py::bind_internal {

// Reached only in constant evaluation, to stop the compilation with its name.
void docstring_must_begin_with_the_name_and_a_text_signature();
void text_signature_is_malformed();
void method_signature_must_begin_with_self();
void static_signature_must_not_have_self();
void parameter_count_differs_from_the_function();
void default_does_not_fit_the_parameter_type();

template <class... T>
struct TypeList {};

template <class F>
struct Callable;
template <class R, class... A>
struct Callable<R (*)(A...)> {
  using Result = R;
  using Params = TypeList<A...>;
  static constexpr bool kIsMember = false;
  static constexpr bool kIsConst = false;
};
template <class R, class... A>
struct Callable<R (*)(A...) noexcept> : Callable<R (*)(A...)> {};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...)> {
  using Result = R;
  using Params = TypeList<A...>;
  static constexpr bool kIsMember = true;
  static constexpr bool kIsConst = false;
};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...) const> : Callable<R (C::*)(A...)> {
  static constexpr bool kIsConst = true;
};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...) noexcept> : Callable<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Callable<R (C::*)(A...) const noexcept> : Callable<R (C::*)(A...) const> {};

// A method's Python parameters: all of a member function's, or all but the
// first (the receiver) of a free function's.
template <class List>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>> {
  using type = TypeList<Rest...>;
  using First_ = First;
};

template <bool kIsMember, class Params>
struct PythonParams {
  using type = Params;
};
template <class Params>
struct PythonParams<false, Params> {
  using type = typename DropFirst<Params>::type;
};

template <auto F>
struct MethodShape {
  using C = Callable<decltype(F)>;
  static constexpr bool kIsMember = C::kIsMember;
  using Params = typename PythonParams<kIsMember, typename C::Params>::type;
  static constexpr bool receiver_is_const() {
    if constexpr (kIsMember) {
      return C::kIsConst;
    } else {
      using Receiver = typename DropFirst<typename C::Params>::First_;
      return std::is_lvalue_reference_v<Receiver> && std::is_const_v<std::remove_reference_t<Receiver>>;
    }
  }
};

// How one C++ parameter receives its argument: what holds the converted value
// for the call, and how it is passed on.
template <class P>
struct Parameter {
  using Holder = std::remove_cvref_t<P>;
  static Holder convert(PyObject* object) { return from_python<Holder>(object); }
  static decltype(auto) pass(Holder& holder) {
    if constexpr (std::is_lvalue_reference_v<P>) {
      return static_cast<P>(holder);
    } else {
      return std::move(holder);
    }
  }
};
template <class P>
  requires Bound<std::remove_cvref_t<P>>
struct Parameter<P> {
  using U = std::remove_cvref_t<P>;
  static_assert(std::is_same_v<P, const U&>, "take an object of a bound class as const U& (or Shared<U>)");
  using Holder = Shared<U>;
  static Holder convert(PyObject* object) { return extract_ref<U>(object); }
  static const U& pass(Holder& holder) { return *holder; }
};

// Rethrows the exception being handled; an exact TypeError is renamed
// "argument '{name}': {message}" after the parameter at `index`.
[[noreturn]] void rethrow_named(const CallSignature& signature, std::size_t index);

template <class... P>
struct Arguments {
  using Holders = std::tuple<typename Parameter<P>::Holder...>;
  static constexpr std::size_t kCount = sizeof...(P);

  // Converts the matched values in parameter order.
  static Holders convert(const CallSignature& signature, PyObject* const* values) {
    return convert(signature, values, std::index_sequence_for<P...>{});
  }

  // The same without naming the parameter in a TypeError.
  static Holders convert_unnamed(PyObject* const* values) {
    return convert_unnamed(values, std::index_sequence_for<P...>{});
  }

  template <class Body>
  static decltype(auto) apply(Holders& holders, Body&& body) {
    return apply(holders, std::forward<Body>(body), std::index_sequence_for<P...>{});
  }

  // Whether each default of `parsed` fits its parameter.
  static consteval bool defaults_fit(const TextSignature& parsed) {
    std::size_t index = 0;
    bool fits = true;
    ((fits = fits && default_fits<typename Parameter<P>::Holder>(parsed.parameters[index++].default_kind)), ...);
    return fits;
  }

 private:
  template <std::size_t... I>
  static Holders convert(const CallSignature& signature, PyObject* const* values, std::index_sequence<I...>) {
    std::size_t current = 0;
    try {
      // A braced list converts left to right.
      return Holders{convert_one<I, P>(current, values[I])...};
    } catch (...) {
      rethrow_named(signature, current);
    }
  }

  template <std::size_t I, class Q>
  static typename Parameter<Q>::Holder convert_one(std::size_t& current, PyObject* value) {
    current = I;
    return Parameter<Q>::convert(value);
  }

  template <std::size_t... I>
  static Holders convert_unnamed(PyObject* const* values, std::index_sequence<I...>) {
    return Holders{Parameter<P>::convert(values[I])...};
  }

  template <class Body, std::size_t... I>
  static decltype(auto) apply(Holders& holders, Body&& body, std::index_sequence<I...>) {
    return body(Parameter<P>::pass(std::get<I>(holders))...);
  }
};

template <class List>
struct ArgumentsOf;
template <class... P>
struct ArgumentsOf<TypeList<P...>> {
  using type = Arguments<P...>;
};


// Checks a text signature against the C++ parameters; stops the compilation
// with a named error when they disagree.
template <class Args>
consteval void check_parameter_list(std::string_view list, bool expects_self) {
  TextSignature parsed;
  if (parse_parameter_list(list, parsed) != SignatureFault::kOk) text_signature_is_malformed();
  if (parsed.has_self && !expects_self) static_signature_must_not_have_self();
  if (!parsed.has_self && expects_self) method_signature_must_begin_with_self();
  if (parsed.count != Args::kCount) parameter_count_differs_from_the_function();
  if (!Args::defaults_fit(parsed)) default_does_not_fit_the_parameter_type();
}

template <class Args>
consteval void check_docstring(std::string_view name, std::string_view doc, bool expects_self) {
  const std::string_view list = signature_of_docstring(doc, name);
  if (list.empty()) docstring_must_begin_with_the_name_and_a_text_signature();
  check_parameter_list<Args>(list, expects_self);
}

}  // namespace tarnwick::py::bind_internal
