// Declaring Python classes and functions. One short entry per constructor,
// method, static method, getter or slot; a template generates the entry point
// from the C++ function, and the docstring's text signature gives the Python
// parameter names and defaults (checked against the C++ function at compile
// time: count, "$self", and whether each default fits its parameter type).
//
//   struct Counter {
//     static const py::ClassDef& definition();
//     static Counter create(std::int64_t start);      // __new__
//     std::int64_t add(std::int64_t a, std::int64_t b) const;  // shared receiver
//     void reset();                                   // needs kExclusive
//     std::int64_t total = 0;
//   };
//   const py::ClassDef& Counter::definition() {
//     using Bind = py::Bind<Counter>;
//     static const py::ClassDef definition = Bind::class_def("tarnwick.example", "Counter", "Counts.", {
//         Bind::constructor<&Counter::create>("(start=0)"),
//         Bind::method<&Counter::add>("add", "add($self, a, b=1)\n--\n\nAdds two numbers."),
//         Bind::method<&Counter::reset, py::kExclusive>("reset", "reset($self)\n--\n\nStarts again."),
//         Bind::getter<&Counter::total>("total"),
//     });
//     return definition;
//   }
//
// Receivers: a shared method must be const (or a function taking const T&);
// an exclusive one (kExclusive) may change the value. Parameters take any
// type with a FromPython conversion, `const U&` or Shared<U> for a bound
// class U, and std::optional<...> for defaults of None or "...". Results
// take any type with a ToPython conversion, void (None), a bound class value
// (a new object) or Self (the receiver itself).
//
// A value that holds Python references (callables, values) defines
// traverse and clear (see HoldsPythonReferences in instance.hpp) and its
// class takes part in cyclic garbage collection.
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
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/blocking.hpp"
#include "binding/class_def.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "binding/lock.hpp"
#include "binding/object.hpp"
#include "binding/role.hpp"
#include "binding/text_signature.hpp"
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

// A module-level function, made by function<F>(...) and attached by add_function.
struct FunctionEntry {
  const char* name = nullptr;
  const char* doc = nullptr;
  FastMethod fast = nullptr;
  PyCFunction plain = nullptr;
  CallSignature* signature = nullptr;
  PyMethodDef* definition = nullptr;  // the process-lifetime method record of the entry point
};

// Creates the function bound to `module` and adds it under its name; its
// __module__ as add_function of attach.hpp gives it.
bool add_function(PyObject* module, const FunctionEntry& entry, const char* qualified_module = nullptr);

namespace bind_internal {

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

template <class T, Policy P>
auto take_receiver(PyObject* self) {
  if constexpr (P.is_exclusive) {
    return Exclusive<T>::take(self);
  } else {
    return Shared<T>::take(self);
  }
}

// The entry points of one method. The interpreter checks the receiver's class
// before calling a method (the descriptor refuses other objects), so the
// receiver is borrowed without a type test.
template <class T, auto F, Policy P>
struct MethodCall {
  using Shape = MethodShape<F>;
  using Args = typename ArgumentsOf<typename Shape::Params>::type;
  using R = typename Callable<decltype(F)>::Result;
  static_assert(P.is_exclusive || Shape::receiver_is_const(),
                "a method that takes its receiver shared must be const (or take const T&); "
                "annotate it with kExclusive if it changes the object");

  static inline CallSignature signature;  // this entry point's cell, prepared with the type

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_boundary([&]() -> PyObject* {
      PyObject* values[Args::kCount];
      if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
      auto receiver = take_receiver<T, P>(self);
      auto holders = Args::convert(signature, values);
      return run_and_convert<R, P>(
          self,
          [&]() -> R {
            return Args::apply(holders, [&](auto&&... arguments) -> R {
              return std::invoke(F, *receiver, std::forward<decltype(arguments)>(arguments)...);
            });
          },
          releases_for<P>(holders));
    });
  }

  static PyObject* call_without_arguments(PyObject* self, PyObject*) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = take_receiver<T, P>(self);
      return run_and_convert<R, P>(self, [&]() -> R { return std::invoke(F, *receiver); });
    });
  }
};

template <auto F, Policy P>
struct StaticCall {
  using Args = typename ArgumentsOf<typename Callable<decltype(F)>::Params>::type;
  using R = typename Callable<decltype(F)>::Result;
  static_assert(!P.is_exclusive, "a static method has no receiver to take exclusively");

  static inline CallSignature signature;
  static inline PyMethodDef definition{};  // used when the entry is a module function

  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_boundary([&]() -> PyObject* {
      PyObject* values[Args::kCount];
      if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
      auto holders = Args::convert(signature, values);
      return run_and_convert<R, P>(
          nullptr,
          [&]() -> R {
            return Args::apply(holders, [&](auto&&... arguments) -> R {
              return std::invoke(F, std::forward<decltype(arguments)>(arguments)...);
            });
          },
          releases_for<P>(holders));
    });
  }

  static PyObject* call_without_arguments(PyObject*, PyObject*) noexcept {
    return call_boundary([&]() -> PyObject* { return run_and_convert<R, P>(nullptr, [&]() -> R { return F(); }); });
  }
};

template <class T, auto F, Policy P>
struct ConstructorCall {
  using Args = typename ArgumentsOf<typename Callable<decltype(F)>::Params>::type;
  static_assert(std::is_same_v<typename Callable<decltype(F)>::Result, T>, "a constructor returns the class's value");
  static_assert(!P.is_exclusive, "a constructor has no receiver to take exclusively");

  static inline CallSignature signature;

  static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return call_boundary([&]() -> PyObject* {
      PyObject* values[Args::kCount > 0 ? Args::kCount : 1];
      if (!match_tuple_and_dict(signature, args, kwargs, values)) return nullptr;
      auto holders = Args::convert(signature, values);
      T value = run_body<P>([&]() -> T {
        return Args::apply(holders, [&](auto&&... arguments) -> T {
          return std::invoke(F, std::forward<decltype(arguments)>(arguments)...);
        });
      });
      PyObject* object = allocate_instance(type);
      if (object == nullptr) return nullptr;  // the value is dropped; the allocation's error is raised
      return emplace_value<T>(object, std::move(value));
    });
  }
};

// Getters read a const member function or a data member under a shared borrow.
template <class T, auto F>
struct GetterCall {
  static PyObject* get(PyObject* self, void*) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      return to_python(std::invoke(F, *receiver));
    });
  }
};

template <class T, auto F>
struct SlotCall {
  using R = typename Callable<decltype(F)>::Result;

  static PyObject* repr(PyObject* self) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      return to_python(std::invoke(F, *receiver));
    });
  }

  static Py_ssize_t length(PyObject* self) noexcept {
    std::size_t count = 0;
    PyObject* done = call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      count = std::invoke(F, *receiver);
      if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        throw PythonErrorSet{};
      }
      return Py_None;  // a borrowed marker of success, never handed to Python
    });
    return done == nullptr ? -1 : static_cast<Py_ssize_t>(count);
  }

  // __next__ takes the receiver exclusively; an empty optional ends the
  // iteration with a plain StopIteration.
  static PyObject* next(PyObject* self) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Exclusive<T>::take(self);
      if constexpr (convert_internal::is_optional<std::remove_cvref_t<R>>) {
        auto item = std::invoke(F, *receiver);
        if (!item.has_value()) return nullptr;
        return to_python(std::move(*item));
      } else {
        return to_python(std::invoke(F, *receiver));
      }
    });
  }

  // __add__: the interpreter passes both operands in order, whichever of them
  // is a T. An operand that cannot be taken gives NotImplemented.
  static PyObject* add(PyObject* left, PyObject* right) noexcept {
    using Shape = MethodShape<F>;
    using Args = typename ArgumentsOf<typename Shape::Params>::type;
    static_assert(Args::kCount == 1, "__add__ takes one operand besides the receiver");
    return call_boundary([&]() -> PyObject* {
      if (!is_instance<T>(left)) return Py_NewRef(Py_NotImplemented);
      std::optional<Shared<T>> receiver;
      std::optional<typename Args::Holders> holders;
      try {
        receiver.emplace(Shared<T>::take(left));
        holders.emplace(Args::convert_unnamed(&right));
      } catch (const PendingError&) {
        return Py_NewRef(Py_NotImplemented);
      } catch (const PythonErrorSet&) {
        PyErr_Clear();
        return Py_NewRef(Py_NotImplemented);
      }
      return to_python(Args::apply(*holders, [&](auto&&... arguments) -> R {
        return std::invoke(F, **receiver, std::forward<decltype(arguments)>(arguments)...);
      }));
    });
  }
};

// A role row's yield: F reads the native from the value under a shared
// borrow, or, taking the object itself, decides for itself what to borrow.
template <class T, class Native, auto F>
struct RoleCall {
  static void yield(PyObject* object, void* out) {
    auto& native = *static_cast<std::optional<Native>*>(out);
    if constexpr (std::is_invocable_v<decltype(F), PyObject*>) {
      native.emplace(std::invoke(F, object));
    } else {
      const Shared<T> borrowed = Shared<T>::take(object);
      native.emplace(std::invoke(F, *borrowed));
    }
  }
};

}  // namespace bind_internal

// The entries of class T's table. Every member makes one row at compile time.
template <class T>
class Bind {
 public:
  // The definition of T's class. `module` is the dotted module name, `name`
  // the class name, `doc` its prose (may be empty).
  static ClassDef class_def(const char* module, const char* name, std::string_view doc,
                            std::initializer_list<Entry> entries) {
    if constexpr (HoldsPythonReferences<T>) {
      return ClassDef(&kOwner, module, name, doc, sizeof(Instance<T>), &destroy_instance<T>, &traverse_instance<T>,
                      &clear_instance<T>, entries);
    } else {
      return ClassDef(&kOwner, module, name, doc, sizeof(Instance<T>), &destroy_instance<T>, nullptr, nullptr,
                      entries);
    }
  }

  // __new__: F is a function returning a T; `parameter_list` is the
  // constructor's text signature, "(a, b=1)", which the class docstring shows.
  template <auto F, Policy P = kShared>
  static consteval Entry constructor(const char* parameter_list) {
    using Call = bind_internal::ConstructorCall<T, F, P>;
    bind_internal::check_parameter_list<typename Call::Args>(parameter_list, false);
    Entry entry{EntryKind::kConstructor, &kOwner, nullptr, parameter_list};
    entry.slot = Py_tp_new;
    entry.construct = &Call::call;
    entry.signature = &Call::signature;
    return entry;
  }

  // An instance method: a member function of T (or of a base), or a function
  // whose first parameter is the receiver. `doc` is "name($self, ...)\n--\n\n"
  // followed by the prose.
  template <auto F, Policy P = kShared>
  static consteval Entry method(const char* name, const char* doc) {
    using Call = bind_internal::MethodCall<T, F, P>;
    bind_internal::check_docstring<typename Call::Args>(name, doc, true);
    Entry entry{EntryKind::kMethod, &kOwner, name, doc};
    if constexpr (Call::Args::kCount == 0) {
      entry.flags = METH_NOARGS;
      entry.plain = &Call::call_without_arguments;
    } else {
      entry.flags = METH_FASTCALL | METH_KEYWORDS;
      entry.fast = &Call::call;
      entry.signature = &Call::signature;
    }
    return entry;
  }

  // A static method: a plain function. `doc` is "name(...)\n--\n\n" + prose.
  template <auto F, Policy P = kShared>
  static consteval Entry static_method(const char* name, const char* doc) {
    using Call = bind_internal::StaticCall<F, P>;
    bind_internal::check_docstring<typename Call::Args>(name, doc, false);
    Entry entry{EntryKind::kStaticMethod, &kOwner, name, doc};
    if constexpr (Call::Args::kCount == 0) {
      entry.flags = METH_NOARGS | METH_STATIC;
      entry.plain = &Call::call_without_arguments;
    } else {
      entry.flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
      entry.fast = &Call::call;
      entry.signature = &Call::signature;
    }
    return entry;
  }

  // A read-only property without docstring: a const member function of no
  // parameters, or a data member (read as a new Python object each time).
  template <auto F>
  static consteval Entry getter(const char* name) {
    Entry entry{EntryKind::kGetter, &kOwner, name};
    entry.get = &bind_internal::GetterCall<T, F>::get;
    return entry;
  }

  // __repr__: F returns the text.
  template <auto F>
  static consteval Entry repr() {
    Entry entry = slot_entry(Py_tp_repr);
    entry.unary = &bind_internal::SlotCall<T, F>::repr;
    return entry;
  }

  // __len__, through the mapping protocol: F returns a count.
  template <auto F>
  static consteval Entry len() {
    Entry entry = slot_entry(Py_mp_length);
    entry.length = &bind_internal::SlotCall<T, F>::length;
    return entry;
  }

  // __iter__ returning the object itself.
  static consteval Entry iter() {
    Entry entry = slot_entry(Py_tp_iter);
    entry.unary = &iterate_self;
    return entry;
  }

  // __next__: F takes the receiver exclusively; it ends the iteration by
  // returning an empty optional or by throwing PendingError(PyExc_StopIteration, text).
  template <auto F>
  static consteval Entry next() {
    Entry entry = slot_entry(Py_tp_iternext);
    entry.unary = &bind_internal::SlotCall<T, F>::next;
    return entry;
  }

  // What T's objects yield in role R (role.hpp): F is a const member (function
  // or data) of T or a function of `const T&`, read under a shared borrow
  // (a conflicting borrow raises "Already mutably borrowed"), or a function
  // of the object (PyObject*) that takes what it needs itself.
  template <const auto& R, auto F>
  static consteval Entry yields() {
    using Native = typename std::remove_cvref_t<decltype(R)>::Native;
    Entry entry{EntryKind::kRole, &kOwner, R.name};
    entry.role = &R;
    entry.yield = &bind_internal::RoleCall<T, Native, F>::yield;
    return entry;
  }

  // __add__: F takes the left operand (shared) and one converted right operand.
  template <auto F>
  static consteval Entry add() {
    Entry entry = slot_entry(Py_nb_add);
    entry.binary = &bind_internal::SlotCall<T, F>::add;
    return entry;
  }

 private:
  static consteval Entry slot_entry(int slot) {
    Entry entry{EntryKind::kSlot, &kOwner};
    entry.slot = slot;
    return entry;
  }

  // __iter__ takes its object shared for the moment of the call.
  static PyObject* iterate_self(PyObject* self) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      return Py_NewRef(self);
    });
  }

  static constexpr char kOwner = 0;  // its address tells the tables of different classes apart
};

// A module-level function: F is a plain function; `doc` is "name(...)\n--\n\n"
// followed by the prose. Attach it with add_function.
template <auto F, Policy P = kShared>
consteval FunctionEntry function(const char* name, const char* doc) {
  using Call = bind_internal::StaticCall<F, P>;
  bind_internal::check_docstring<typename Call::Args>(name, doc, false);
  FunctionEntry entry{name, doc};
  if constexpr (Call::Args::kCount == 0) {
    entry.plain = &Call::call_without_arguments;
  } else {
    entry.fast = &Call::call;
    entry.signature = &Call::signature;
  }
  entry.definition = &Call::definition;
  return entry;
}

}  // namespace tarnwick::py
