// Instances of bound classes and the borrows that guard them.
//
// A bound class is a native value type T with a static member
//   static const py::ClassDef& definition();
// Its Python objects hold, in this order, the object header, the T value, a
// borrow counter (0 when free, n while n shared borrows are out, all ones
// while one exclusive borrow is out) and the recipe a pickle repeats (null
// unless the class pickles as it was made; pickling.hpp). A call takes a borrow for as long as it
// uses the value (also while it has released the interpreter lock), and a
// conflicting borrow fails at once with RuntimeError: nothing ever waits.
// REQUIRES: the interpreter lock for everything here; the counter is a plain
// word ordered by that lock.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "binding/class_def.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"

namespace tarnwick::py {

template <class T>
concept Bound = requires {
  { T::definition() } -> std::same_as<const ClassDef&>;
};

// A value that holds Python references shows them to the cyclic collector:
//   int traverse(visitproc visit, void* arg) const;  // visit each reference it owns, once
//   void clear();                                    // drop them (the object is garbage)
// Bind<T> then gives the class the collector's support. A reference that
// native code shares with other owners must be shown by one object at most
// (and only while that object is its only way in), or the collector would
// count it twice. Both run with the lock held, as the collector calls them.
template <class T>
concept HoldsPythonReferences = requires(const T& value, T& mutable_value, visitproc visit, void* arg) {
  { value.traverse(visit, arg) } -> std::same_as<int>;
  { mutable_value.clear() } -> std::same_as<void>;
};

inline constexpr std::size_t kExclusivelyBorrowed = ~std::size_t{0};

// The memory layout of a Python object of class T.
template <class T>
struct Instance {
  PyObject header;
  alignas(T) unsigned char storage[sizeof(T)];
  std::size_t borrow_count;
  PyObject* recipe;  // owned; written and read only with the interpreter lock held

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
  static Instance* of(PyObject* object) noexcept { return reinterpret_cast<Instance*>(object); }
};

namespace instance_internal {
[[noreturn]] void throw_already_borrowed();
[[noreturn]] void throw_already_mutably_borrowed();
// Frees an instance whose value was never constructed.
void discard_uninitialised(PyObject* object) noexcept;
}  // namespace instance_internal

// A shared borrow of one object: a const view of its value and a strong
// reference, both given back when the Shared goes away.
template <class T>
class Shared {
 public:
  Shared(Shared&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (instance_ == nullptr) return;
    --instance_->borrow_count;
    Py_DECREF(&instance_->header);
  }

  const T& operator*() const noexcept { return instance_->value(); }
  const T* operator->() const noexcept { return &instance_->value(); }
  // The borrowed object itself (a borrowed reference).
  PyObject* object() const noexcept { return &instance_->header; }

  // Takes a shared borrow of `object`, which must be an instance of T (no
  // type test). Throws RuntimeError "Already mutably borrowed".
  static Shared take(PyObject* object) {
    Instance<T>* instance = Instance<T>::of(object);
    if (instance->borrow_count == kExclusivelyBorrowed) instance_internal::throw_already_mutably_borrowed();
    ++instance->borrow_count;
    Py_INCREF(object);
    return Shared(instance);
  }

 private:
  explicit Shared(Instance<T>* instance) noexcept : instance_(instance) {}
  Instance<T>* instance_;
};

// An exclusive borrow of one object: a mutable view of its value.
template <class T>
class Exclusive {
 public:
  Exclusive(Exclusive&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (instance_ == nullptr) return;
    instance_->borrow_count = 0;
    Py_DECREF(&instance_->header);
  }

  T& operator*() const noexcept { return instance_->value(); }
  T* operator->() const noexcept { return &instance_->value(); }
  PyObject* object() const noexcept { return &instance_->header; }

  // Takes `object` (an instance of T, not tested) exclusively. Throws
  // RuntimeError "Already borrowed" when any borrow is out.
  static Exclusive take(PyObject* object) {
    Instance<T>* instance = Instance<T>::of(object);
    if (instance->borrow_count != 0) instance_internal::throw_already_borrowed();
    instance->borrow_count = kExclusivelyBorrowed;
    Py_INCREF(object);
    return Exclusive(instance);
  }

 private:
  explicit Exclusive(Instance<T>* instance) noexcept : instance_(instance) {}
  Instance<T>* instance_;
};

// Whether `object` is an instance of T. Creates T's type on first use (a
// failure panics with "failed to create type object for {}"). One pointer
// comparison for T's own objects.
template <Bound T>
bool is_instance(PyObject* object) {
  PyTypeObject* type = T::definition().type();
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

// A shared borrow of an object expected to be a T. Throws the TypeError
// "'{}' object cannot be converted to '{}'" for other objects and
// RuntimeError "Already mutably borrowed" for one held exclusively.
template <Bound T>
Shared<T> extract_ref(PyObject* object) {
  if (!is_instance<T>(object)) throw conversion_error(object, T::definition().name());
  return Shared<T>::take(object);
}

// Receiver borrows into a slot of the call: whatever the slot held is
// released first, then the new borrow is put there.
template <Bound T>
const T& borrow_arg(PyObject* object, std::optional<Shared<T>>& slot) {
  slot.reset();
  slot.emplace(extract_ref<T>(object));
  return **slot;
}

template <Bound T>
T& borrow_arg_mut(PyObject* object, std::optional<Exclusive<T>>& slot) {
  slot.reset();
  if (!is_instance<T>(object)) throw conversion_error(object, T::definition().name());
  slot.emplace(Exclusive<T>::take(object));
  return **slot;
}

// Moves `value` into a freshly allocated instance of T and sets its counter
// to 0. Returns the object; frees it again if the move throws.
template <class T>
PyObject* emplace_value(PyObject* object, T&& value) {
  Instance<T>* instance = Instance<T>::of(object);
  try {
    new (instance->storage) T(std::move(value));
  } catch (...) {
    instance_internal::discard_uninitialised(object);
    throw;
  }
  instance->borrow_count = 0;
  instance->recipe = nullptr;
  if (is_collected(Py_TYPE(object))) PyObject_GC_Track(object);
  return object;
}

// A new Python object of class T holding `value`, with its counter at 0.
// Never fails to the caller: a failed allocation panics.
template <Bound T>
PyObject* into_py(T value) {
  PyObject* object = allocate_instance(T::definition().type());
  if (object == nullptr) panic_allocation_failed();
  return emplace_value<T>(object, std::move(value));
}

// The destructor of every instance of T: drops the value, then frees the
// memory through the free function of the object's actual type. The lock
// hold is counted meanwhile, so that the Python references the value owns
// are released at once rather than queued.
template <class T>
void destroy_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (is_collected(type)) PyObject_GC_UnTrack(object);
  {
    LockHold hold;
    Instance<T>::of(object)->value().~T();
    Py_CLEAR(Instance<T>::of(object)->recipe);
  }
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_memory(object);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// The collector's traverse of an instance of T: its type (instances of heap
// types own a reference to it), its recipe, then what the value shows. A
// value held exclusively may be changing under a call that released the
// lock: it shows nothing then, which only keeps its references alive a while
// longer. The recipe changes only under the interpreter lock.
template <class T>
int traverse_instance(PyObject* object, visitproc visit, void* arg) {
  if (int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(object)), arg)) return result;
  Instance<T>* instance = Instance<T>::of(object);
  if (instance->recipe != nullptr) {
    if (int result = visit(instance->recipe, arg)) return result;
  }
  if constexpr (HoldsPythonReferences<T>) {
    if (instance->borrow_count == kExclusivelyBorrowed) return 0;
    return std::as_const(instance->value()).traverse(visit, arg);
  } else {
    return 0;
  }
}

// The collector's clear of an instance of T: the value drops its
// references, released at once (see destroy_instance). A borrowed object is
// never garbage, but a borrow is left alone all the same.
template <class T>
int clear_instance(PyObject* object) noexcept {
  Instance<T>* instance = Instance<T>::of(object);
  if (instance->borrow_count != 0) return 0;
  LockHold hold;
  Py_CLEAR(instance->recipe);
  if constexpr (HoldsPythonReferences<T>) instance->value().clear();
  return 0;
}

// Shared<U> as a parameter: the borrow lasts for the call.
template <Bound T>
struct FromPython<Shared<T>> {
  static Shared<T> convert(PyObject* object) { return extract_ref<T>(object); }
};

// A value of a bound class as a result becomes a new object of that class.
template <Bound T>
struct ToPython<T> {
  static PyObject* convert(T&& value) { return into_py<T>(std::move(value)); }
  static PyObject* convert(const T& value) { return into_py<T>(T(value)); }
};

}  // namespace tarnwick::py
