// Object: one owned (strong) reference to a Python object, released when the
// Object goes away. It is also the parameter and result type for "any Python
// object": a parameter of type Object accepts everything, None included.
// REQUIRES: the interpreter lock wherever an Object is created, copied or
// destroyed; an Object must not outlive a region where the lock is released
// unless it is kept alive and untouched there.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::py {

class Object {
 public:
  Object() = default;
  // Takes over a new reference (nullptr gives an empty Object).
  static Object steal(PyObject* object) noexcept { return Object(object); }
  // Adds a reference of its own to a borrowed one.
  static Object borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Object(object);
  }

  Object(const Object& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Object(Object&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Object() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  bool is_none() const noexcept { return object_ == Py_None; }
  // Shows the reference to the collector (a value's traverse).
  int visit(visitproc visit, void* arg) const { return object_ != nullptr ? visit(object_, arg) : 0; }

 private:
  explicit Object(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Parameter kinds that keep the Python object itself after checking its
// kind: a dict (or subclass) and a list (or subclass).
class Dict : public Object {
 public:
  explicit Dict(Object object) noexcept : Object(std::move(object)) {}
};
class List : public Object {
 public:
  explicit List(Object object) noexcept : Object(std::move(object)) {}
};

// Raw bytes travelling as a Python bytes object, both ways.
struct Bytes {
  std::string data;
};

// A bytes argument read where it lies, for one that is only read once (a
// large one is not copied on its way in): a view of the object's buffer,
// valid while the object lives, which is the whole call for an argument.
// Bytes never change, so a call may read it with the lock released.
struct BytesView {
  std::string_view data;
};

}  // namespace tarnwick::py
