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
//
// Keys are texts fixed at build time (DictKey: a string literal, or a
// constant array): the str of each is made once, interned, and kept for the
// life of the process, so that a dict built per item (a stream's event) does
// not decode and intern its keys again every time.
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

// A dict key: a text of static storage, as only a constant expression can
// name one (the constructor refuses anything else at build time). Its str is
// looked up by the text's address.
class DictKey {
 public:
  // Implicit: callers write the literal. NOLINTNEXTLINE(google-explicit-constructor)
  consteval DictKey(const char* text) : text_(text) {}

  const char* text() const noexcept { return text_; }
  // The key's interned str, borrowed: made on first use and kept for the
  // life of the process. Throws PythonErrorSet.
  PyObject* object() const;

 private:
  const char* text_;
};

namespace dict_internal {
void set_object(PyObject* dict, DictKey key, PyObject* value);
}  // namespace dict_internal

// Sets dict[key] to `value`, converted (see the file comment), in a dict
// made elsewhere.
template <class V>
void set_item(PyObject* dict, DictKey key, V&& value) {
  const Object converted = dict_internal::value_object(std::forward<V>(value));
  dict_internal::set_object(dict, key, converted.get());
}

class DictBuilder {
 public:
  DictBuilder() : dict_(checked_object(PyDict_New())) {}

  // Sets dict[key] to `value`, converted (see the file comment).
  template <class V>
  DictBuilder& put(DictKey key, V&& value) {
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
  DictItem(DictKey key, V&& value) : key(key), value(dict_internal::value_object(std::forward<V>(value))) {}

  DictKey key;
  Object value;
};

// A new dict of `items`, in their order.
Object dict_of(std::initializer_list<DictItem> items);

}  // namespace tarnwick::py
