// Dicts built by bindings: a builder that puts typed values under string
// keys, in the order they are put (a dict keeps that order for Python), and
// dict_of for a dict of a few entries written in one expression:
//
//   return DictBuilder().put("query", row.query).put("recall", row.recall).release();
//   return dict_of({{"type", "graph_start"}, {"thread_id", event.thread_id}});
//
// Each value is converted as it is put: an Object is taken over as it is, a
// JSON value by json_to_py, a C string as a str, anything else by its
// ToPython conversion. A conversion or an insertion that fails throws
// PythonErrorSet with the Python error set; an empty Object counts as such a
// failure (the call that should have made it has set the error).
// REQUIRES: the interpreter lock, for everything here.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py {

namespace dict_internal {

template <class V>
Object value_object(V&& value) {
  using Value = std::remove_cvref_t<V>;
  if constexpr (std::is_base_of_v<Object, Value>) {
    Object object(std::forward<V>(value));
    if (!object) throw PythonErrorSet{};
    return object;
  } else if constexpr (std::is_same_v<Value, core::BoxedJson>) {
    return checked_object(json_to_py(value.get()));
  } else if constexpr (std::is_convertible_v<const Value&, const char*>) {
    return checked_object(to_python(std::string_view(value)));
  } else {
    return checked_object(to_python(std::forward<V>(value)));
  }
}

}  // namespace dict_internal

namespace dict_internal {
void set_object(PyObject* dict, const char* key, PyObject* value);
}  // namespace dict_internal

// Sets dict[key] to `value`, converted (see the file comment), in a dict
// made elsewhere.
template <class V>
void set_item(PyObject* dict, const char* key, V&& value) {
  const Object converted = dict_internal::value_object(std::forward<V>(value));
  dict_internal::set_object(dict, key, converted.get());
}

class DictBuilder {
 public:
  DictBuilder() : dict_(checked_object(PyDict_New())) {}

  // Sets dict[key] to `value`, converted (see the file comment).
  template <class V>
  DictBuilder& put(const char* key, V&& value) {
    set_item(dict_.get(), key, std::forward<V>(value));
    return *this;
  }

  PyObject* get() const noexcept { return dict_.get(); }
  // The dict; the builder is empty afterwards.
  Object release() noexcept { return std::move(dict_); }

 private:
  Object dict_;
};

// One entry of dict_of, its value converted when the entry is made.
struct DictItem {
  template <class V>
  DictItem(const char* key, V&& value) : key(key), value(dict_internal::value_object(std::forward<V>(value))) {}

  const char* key;
  Object value;
};

// A new dict of `items`, in their order.
Object dict_of(std::initializer_list<DictItem> items);

}  // namespace tarnwick::py
