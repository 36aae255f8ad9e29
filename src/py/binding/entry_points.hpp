// The generated entry points the interpreter calls for one declared method,
// static method or module function, constructor, getter, slot or role: each
// matches and converts the arguments, borrows the receiver and runs the C++
// function under its policy inside the error boundary.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/call_policy.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/instance.hpp"
#include "binding/object.hpp"
#include "binding/parameters.hpp"
#include "binding/pickling.hpp"

namespace tarnwick::py::bind_internal {

template <class T, Policy P>
auto take_receiver(PyObject* self) {
  if constexpr (P.is_exclusive) {
    return Exclusive<T>::take(self);
  } else {
    return Shared<T>::take(self);
  }
}

// What the objects made by calls keep for pickling (pickling.hpp): a
// result of a bound class that records recipes keeps the call that made it,
// and an exclusive method of such a class that returned nothing else
// (None or the object) is a building step of its receiver.
// `on_receiver`: `owner` is the receiver of a method, else the class or
// module a static method or function is found on.
template <class R, bool kReceiverChanged = false>
PyObject* record_result(PyObject* result, PyObject* owner, const CallSignature& signature, PyObject* const* values,
                        bool on_receiver) {
  using Value = std::remove_cvref_t<R>;
  const ClassDef* made = nullptr;
  if constexpr (Bound<Value>) {
    made = &Value::definition();
  } else if constexpr (std::is_same_v<Value, Object>) {
    // A body that builds its bound result itself: the first call to hand it
    // out made it.
    made = result != nullptr ? ClassDef::of(Py_TYPE(result)) : nullptr;
    if (made != nullptr && made->records_recipes() && made->recipe_of(result) != nullptr) return result;
  } else {
    return result;
  }
  if (result == nullptr || made == nullptr || !made->records_recipes()) return result;
  return on_receiver ? record_making_on(*made, result, owner, signature, values, kReceiverChanged)
                     : record_making_by(*made, result, owner, signature, values);
}

template <class T, class R, Policy P>
PyObject* record_step_of(PyObject* result, PyObject* self, const CallSignature* signature, PyObject* const* values) {
  using Value = std::remove_cvref_t<R>;
  if constexpr (P.is_exclusive && (std::is_void_v<Value> || std::is_same_v<Value, Self>)) {
    const ClassDef& definition = T::definition();
    if (result != nullptr && definition.pickling() == Pickling::kAsMade) {
      try {
        record_step(definition, self, signature, values);
      } catch (...) {
        Py_DECREF(result);
        throw;
      }
    }
  }
  return result;
}

// New references to the matched argument objects (null for an absent
// one), kept by an awaited call as long as the converted values that may
// view them.
template <std::size_t N>
std::array<Object, N> keep_arguments(PyObject* const* values) {
  std::array<Object, N> kept;
  for (std::size_t index = 0; index < N; ++index) kept[index] = Object::borrow(values[index]);
  return kept;
}

// Names the awaitables the body of an entry makes after the entry
// (AwaitableNaming), for the entries that may make one: the awaitable twins
// and the bodies that return a Python object; the others pay nothing.
template <class R, Policy P,
          bool kNames = P.is_awaitable || std::is_same_v<std::remove_cvref_t<R>, Object>>
struct EntryNaming {
  explicit EntryNaming(const CallSignature&) noexcept {}
};
template <class R, Policy P>
struct EntryNaming<R, P, true> : AwaitableNaming {
  using AwaitableNaming::AwaitableNaming;
};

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
    const EntryNaming<R, P> naming(signature);
    return call_boundary([&]() -> PyObject* {
      PyObject* values[Args::kCount];
      if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
      auto receiver = take_receiver<T, P>(self);
      auto holders = Args::convert(signature, values);
      if constexpr (P.is_awaitable) {
        return start_awaited<R, P>(self, keep_arguments<Args::kCount>(values),
                                   [receiver = std::move(receiver), holders = std::move(holders)]() mutable -> R {
                                     return Args::apply(holders, [&](auto&&... arguments) -> R {
                                       return std::invoke(F, *receiver, std::forward<decltype(arguments)>(arguments)...);
                                     });
                                   });
      }
      PyObject* result = run_and_convert<R, P>(
          self,
          [&]() -> R {
            return Args::apply(holders, [&](auto&&... arguments) -> R {
              return std::invoke(F, *receiver, std::forward<decltype(arguments)>(arguments)...);
            });
          },
          releases_for<P>(holders));
      result = record_result<R, P.is_exclusive>(result, self, signature, values, true);
      return record_step_of<T, R, P>(result, self, &signature, values);
    });
  }

  static PyObject* call_without_arguments(PyObject* self, PyObject*) noexcept {
    const EntryNaming<R, P> naming(signature);
    return call_boundary([&]() -> PyObject* {
      auto receiver = take_receiver<T, P>(self);
      if constexpr (P.is_awaitable) {
        return start_awaited<R, P>(self, std::array<Object, 0>{},
                                   [receiver = std::move(receiver)]() mutable -> R { return std::invoke(F, *receiver); });
      }
      PyObject* result = run_and_convert<R, P>(self, [&]() -> R { return std::invoke(F, *receiver); });
      result = record_result<R, P.is_exclusive>(result, self, signature, nullptr, true);
      return record_step_of<T, R, P>(result, self, &signature, nullptr);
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

  // `owner` is the class of a static method, the module of a function.
  static PyObject* call(PyObject* owner, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const EntryNaming<R, P> naming(signature);
    return call_boundary([&]() -> PyObject* {
      PyObject* values[Args::kCount];
      if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
      auto holders = Args::convert(signature, values);
      if constexpr (P.is_awaitable) {
        return start_awaited<R, P>(nullptr, keep_arguments<Args::kCount>(values),
                                   [holders = std::move(holders)]() mutable -> R {
                                     return Args::apply(holders, [&](auto&&... arguments) -> R {
                                       return std::invoke(F, std::forward<decltype(arguments)>(arguments)...);
                                     });
                                   });
      }
      PyObject* result = run_and_convert<R, P>(
          nullptr,
          [&]() -> R {
            return Args::apply(holders, [&](auto&&... arguments) -> R {
              return std::invoke(F, std::forward<decltype(arguments)>(arguments)...);
            });
          },
          releases_for<P>(holders));
      return record_result<R>(result, signature.owner != nullptr ? signature.owner : owner, signature, values, false);
    });
  }

  static PyObject* call_without_arguments(PyObject* owner, PyObject*) noexcept {
    const EntryNaming<R, P> naming(signature);
    if constexpr (P.is_awaitable) {
      return call_boundary([&]() -> PyObject* {
        return start_awaited<R, P>(nullptr, std::array<Object, 0>{}, []() -> R { return F(); });
      });
    }
    return call_boundary([&]() -> PyObject* {
      PyObject* result = run_and_convert<R, P>(nullptr, [&]() -> R { return F(); });
      return record_result<R>(result, signature.owner != nullptr ? signature.owner : owner, signature, nullptr, false);
    });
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
      object = emplace_value<T>(object, std::move(value));
      if (!T::definition().records_recipes()) return object;
      return record_making(T::definition(), object, reinterpret_cast<PyObject*>(type), signature, values);
    });
  }
};

// A pickling row's content: Read gives it under a shared borrow, Write puts
// it back under an exclusive one, under the policies ReadP and WriteP.
template <class T, auto Read, auto Write, Policy ReadP, Policy WriteP>
struct ContentCall {
  using Written = typename ArgumentsOf<typename MethodShape<Write>::Params>::type;
  static_assert(Written::kCount == 1, "a content writer takes the content alone");

  static PyObject* read(PyObject* self) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      return to_python(run_body<ReadP>([&]() -> decltype(auto) { return std::invoke(Read, *receiver); }));
    });
  }

  static PyObject* write(PyObject* self, PyObject* content) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Exclusive<T>::take(self);
      auto holders = Written::convert_unnamed(&content);
      // Caught within the body: with the lock released, block_on would
      // raise a core error as RuntimeError before the frame saw it.
      run_body<WriteP>([&] {
        try {
          Written::apply(holders, [&](auto&&... arguments) {
            std::invoke(Write, *receiver, std::forward<decltype(arguments)>(arguments)...);
          });
        } catch (...) {
          content_does_not_read();
        }
      });
      return Py_NewRef(Py_None);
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
      PyObject* result = to_python(Args::apply(*holders, [&](auto&&... arguments) -> R {
        return std::invoke(F, **receiver, std::forward<decltype(arguments)>(arguments)...);
      }));
      if constexpr (Bound<std::remove_cvref_t<R>>) {
        const ClassDef& made = std::remove_cvref_t<R>::definition();
        if (result != nullptr && made.records_recipes()) return record_addition(made, result, left, right);
      }
      return result;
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

}  // namespace tarnwick::py::bind_internal
