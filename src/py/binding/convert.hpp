// Conversions between Python objects and the native values that bindings take
// and return, one specialisation per kind:
//   FromPython<T>::convert(PyObject*) -> T     a borrowed object in, a value out
//   ToPython<T>::convert(value)       -> PyObject*, a new reference
// Failures throw: PendingError for the errors composed here (the conversion
// error "'{}' object cannot be converted to '{}'" among them), PythonErrorSet
// when the interpreter already set one. The argument layer puts the
// parameter's name in front of TypeErrors. REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/object.hpp"
#include "binding/text_signature.hpp"
#include "binding/errors.hpp"
#include "tarnwick/core/nearest_float.hpp"

namespace tarnwick::py {

// The expected names of the built-in kinds in conversion errors.
inline constexpr const char kStrName[] = "PyString";
inline constexpr const char kListName[] = "PyList";
inline constexpr const char kDictName[] = "PyDict";
inline constexpr const char kTupleName[] = "PyTuple";
inline constexpr const char kBoolName[] = "PyBool";
inline constexpr const char kBytesName[] = "PyBytes";
inline constexpr const char kSequenceName[] = "Sequence";

// The TypeError "'{}' object cannot be converted to '{}'" for `object`, whose
// type's __qualname__ fills the first placeholder ("<failed to extract type
// name>" when it cannot be read as UTF-8 text).
PendingError conversion_error(PyObject* object, std::string_view expected);

// The __qualname__ of `type` as UTF-8, or "<failed to extract type name>".
std::string type_qualname(PyTypeObject* type);

// A new reference to the interned str of `text`, for keys that native code
// makes once and keeps (their hashes kept with them, lookups comparing
// pointers). Throws PythonErrorSet.
PyObject* interned_str(const char* text);

// Walks the items of `dict` in its own order. A dict that changes under the
// walk (a conversion hook altering it) ends it with RuntimeError "dictionary
// changed size during iteration" or "dictionary keys changed during iteration".
// `visit(key, value)` gets borrowed references that stay valid during the call.
template <class Visit>
void for_each_item(PyObject* dict, Visit&& visit);

template <class T>
struct FromPython;
template <class T>
struct ToPython;

// Converts a borrowed object to T; nullptr stands for an omitted argument
// whose default is "..." and is accepted only by std::optional.
template <class T>
T from_python(PyObject* object) {
  return FromPython<T>::convert(object);
}

// Converts a native value to a new reference.
template <class V>
PyObject* to_python(V&& value) {
  return ToPython<std::remove_cvref_t<V>>::convert(std::forward<V>(value));
}

namespace convert_internal {

// The OverflowError of a value outside a type narrower than 64 bits (a value
// beyond 64 bits raises the interpreter's own).
[[noreturn]] void throw_out_of_range();
std::int64_t to_i64_slow(PyObject* object);
std::uint64_t to_u64_slow(PyObject* object);
// NumPy's boolean scalar types, recognised by name so that NumPy need not be imported.
bool is_numpy_bool_type(PyTypeObject* type);
bool numpy_bool_or_refuse(PyObject* object);
[[noreturn]] void refuse_str_as_list();
// The items of a one-dimensional buffer of float32 or float64 numbers (a NumPy
// array, an array.array, a memoryview), read without a Python object per
// item; nullopt for anything else, which is then read item by item. Each
// value is the one that item's float conversion gives.
std::optional<std::vector<float>> floats_from_buffer(PyObject* object);
std::optional<std::vector<double>> doubles_from_buffer(PyObject* object);
// Holds the buffer of `object` into `view` when it is an `ndim`-dimensional
// buffer of float32 or float64 numbers in native byte order and returns the
// item size (4 or 8); 0, with nothing held and no error set, for anything
// else. The caller releases a held view.
std::size_t hold_float_buffer(PyObject* object, int ndim, Py_buffer& view);
[[noreturn]] void refuse_tuple_length(std::size_t expected, Py_ssize_t given);
[[noreturn]] void throw_dict_changed(bool size_changed);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

}  // namespace convert_internal

// The new reference a CPython call returned; a null result (the call failed
// and set its exception) throws PythonErrorSet. checked_object owns it.
inline PyObject* checked(PyObject* result) {
  if (result == nullptr) throw PythonErrorSet{};
  return result;
}
inline Object checked_object(PyObject* result) { return Object::steal(checked(result)); }

// Whether a parameter of type T can take the default written in its text
// signature; checked for every declaration at compile time.
template <class T>
constexpr bool default_fits(DefaultKind kind);

// ---- from Python ---------------------------------------------------------

template <>
struct FromPython<Object> {
  static Object convert(PyObject* object) { return Object::borrow(object); }
};

template <>
struct FromPython<Dict> {
  static Dict convert(PyObject* object) {
    if (!PyDict_Check(object)) throw conversion_error(object, kDictName);
    return Dict(Object::borrow(object));
  }
};

template <>
struct FromPython<List> {
  static List convert(PyObject* object) {
    if (!PyList_Check(object)) throw conversion_error(object, kListName);
    return List(Object::borrow(object));
  }
};

// bool accepts True and False only (and NumPy's boolean scalars): 0 and 1 are refused.
template <>
struct FromPython<bool> {
  static bool convert(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    return convert_internal::numpy_bool_or_refuse(object);
  }
};

// Integers of every width: an int is read directly, any other object through
// its __index__. Values out of range raise OverflowError: the interpreter's
// own for 64-bit targets, "out of range integral type conversion attempted"
// for narrower ones (read as a signed 64-bit value first, so that a negative
// value for an unsigned target says the same).
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct FromPython<T> {
  static T convert(PyObject* object) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::uint64_t)) {
      std::int64_t value = 0;
      // The exact test is inline; the subclass test is a call under the stable ABI.
      if (PyLong_CheckExact(object) || PyLong_Check(object)) {
        value = PyLong_AsLongLong(object);
        if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
      } else {
        value = convert_internal::to_i64_slow(object);
      }
      if constexpr (sizeof(T) < sizeof(std::int64_t)) {
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          convert_internal::throw_out_of_range();
        }
      }
      return static_cast<T>(value);
    } else if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
      // Narrow unsigned integers read the value as signed 64 bits, so that a
      // negative value is out of range like a too large one.
      std::int64_t value = 0;
      if (PyLong_CheckExact(object) || PyLong_Check(object)) {
        value = PyLong_AsLongLong(object);
        if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
      } else {
        value = convert_internal::to_i64_slow(object);
      }
      if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
        convert_internal::throw_out_of_range();
      }
      return static_cast<T>(value);
    } else {
      std::uint64_t value = 0;
      if (PyLong_CheckExact(object) || PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
        if (value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
      } else {
        value = convert_internal::to_u64_slow(object);
      }
      return value;
    }
  }
};

namespace convert_internal {

// The number at `item` of a buffer hold_float_buffer gave `item_size` for,
// as T: a float64 read as float is narrowed as the float conversion narrows.
template <class T>
T float_buffer_number(const char* item, std::size_t item_size) {
  if (item_size == sizeof(float)) {
    float value;
    std::memcpy(&value, item, sizeof value);
    return static_cast<T>(value);
  }
  double value;
  std::memcpy(&value, item, sizeof value);
  if constexpr (std::is_same_v<T, float>) {
    return core::nearest_float(value);
  } else {
    return value;
  }
}

// The `count` numbers of a buffer hold_float_buffer gave `item_size` for,
// `stride` bytes apart from `first`, into `out` as float_buffer_number reads
// each: a row of float32 numbers in one piece is copied whole. Touches no
// Python object: any thread, while the buffer is held.
template <class T>
void copy_float_buffer(const char* first, std::size_t count, Py_ssize_t stride, std::size_t item_size, T* out) {
  if (item_size == sizeof(T) && stride == static_cast<Py_ssize_t>(sizeof(T))) {
    if (count > 0) std::memcpy(out, first, count * sizeof(T));
    return;
  }
  for (std::size_t index = 0; index < count; ++index, first += stride) out[index] = float_buffer_number<T>(first, item_size);
}

// A double as T, narrowed as the float conversion narrows.
template <class T>
T double_as(double value) {
  if constexpr (std::is_same_v<T, float>) {
    return core::nearest_float(value);
  } else {
    return static_cast<T>(value);
  }
}

}  // namespace convert_internal

// Floats accept what the interpreter's float conversion accepts (floats, ints,
// objects with __float__ or __index__).
template <class T>
  requires std::is_floating_point_v<T>
struct FromPython<T> {
  static T convert(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    return convert_internal::double_as<T>(value);
  }
};

// A str (or subclass) as UTF-8. The view stays valid while the object lives,
// which is the whole call for an argument.
template <>
struct FromPython<std::string_view> {
  static std::string_view convert(PyObject* object) {
    if (!PyUnicode_CheckExact(object) && !PyUnicode_Check(object)) throw conversion_error(object, kStrName);
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &length);
    if (text == nullptr) throw PythonErrorSet{};
    return {text, static_cast<std::size_t>(length)};
  }
};

template <>
struct FromPython<std::string> {
  static std::string convert(PyObject* object) { return std::string(FromPython<std::string_view>::convert(object)); }
};

template <>
struct FromPython<BytesView> {
  static BytesView convert(PyObject* object) {
    if (!PyBytes_Check(object)) throw conversion_error(object, kBytesName);
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(object, &data, &length) != 0) throw PythonErrorSet{};
    return BytesView{std::string_view(data, static_cast<std::size_t>(length))};
  }
};

template <>
struct FromPython<Bytes> {
  static Bytes convert(PyObject* object) { return Bytes{std::string(FromPython<BytesView>::convert(object).data)}; }
};

// None, or an argument omitted with the default "...", is nullopt.
template <class T>
struct FromPython<std::optional<T>> {
  static std::optional<T> convert(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return FromPython<T>::convert(object);
  }
};

// A parameter whose omission and None mean different things (a default
// text that None switches off): nullopt when omitted (the default "..."), an
// empty inner optional for None, the converted value otherwise.
template <class T>
struct FromPython<std::optional<std::optional<T>>> {
  static std::optional<std::optional<T>> convert(PyObject* object) {
    if (object == nullptr) return std::nullopt;
    if (object == Py_None) return std::optional<T>();
    return std::optional<T>(FromPython<T>::convert(object));
  }
};

// Any sequence but a str, item by item, as iterating over it gives them.
template <class T>
struct FromPython<std::vector<T>> {
  static std::vector<T> convert(PyObject* object) {
    if (PyUnicode_Check(object)) convert_internal::refuse_str_as_list();
    if (!PySequence_Check(object)) throw conversion_error(object, kSequenceName);
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
        std::optional<std::vector<T>> numbers;
        if constexpr (std::is_same_v<T, float>) {
          numbers = convert_internal::floats_from_buffer(object);
        } else {
          numbers = convert_internal::doubles_from_buffer(object);
        }
        if (numbers) return std::move(*numbers);
      }
    }
    std::vector<T> values;
    if (PyList_CheckExact(object)) {
      Py_ssize_t size = PyList_Size(object);
      values.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t index = 0; index < size; ++index) {
        PyObject* const raw = PyList_GetItem(object, index);
        if constexpr (std::is_floating_point_v<T>) {
          // Reading an exact float runs no Python code: it needs no hold,
          // cannot fail, and leaves the list as it is.
          if (PyFloat_CheckExact(raw)) {
            values.push_back(convert_internal::double_as<T>(PyFloat_AsDouble(raw)));
            continue;
          }
        }
        const Object item = Object::borrow(raw);
        values.push_back(FromPython<T>::convert(item.get()));
        // Converting the item may have run Python code that changed the
        // list: its size is read again, as the list's own iterator does.
        size = PyList_Size(object);
      }
      return values;
    }
    // Anything else (a list subclass included) is read through its own
    // iterator, whose failures are raised as they come. The length it reports
    // only reserves room, within reason: it may fail or be made up.
    constexpr Py_ssize_t kMostReserved = Py_ssize_t{1} << 16;
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) PyErr_Clear();
    values.reserve(static_cast<std::size_t>(std::clamp<Py_ssize_t>(size, 0, kMostReserved)));
    const Object iterator = checked_object(PyObject_GetIter(object));
    while (PyObject* next = PyIter_Next(iterator.get())) {
      const Object item = Object::steal(next);
      values.push_back(FromPython<T>::convert(item.get()));
    }
    if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    return values;
  }
};

template <class K, class V>
struct FromPython<std::map<K, V>> {
  static std::map<K, V> convert(PyObject* object) {
    if (!PyDict_Check(object)) throw conversion_error(object, kDictName);
    std::map<K, V> values;
    for_each_item(object, [&](PyObject* key, PyObject* value) {
      values.insert_or_assign(FromPython<K>::convert(key), FromPython<V>::convert(value));
    });
    return values;
  }
};

template <class... T>
struct FromPython<std::tuple<T...>> {
  static std::tuple<T...> convert(PyObject* object) {
    if (!PyTuple_Check(object)) throw conversion_error(object, kTupleName);
    const Py_ssize_t size = PyTuple_Size(object);
    if (size != static_cast<Py_ssize_t>(sizeof...(T))) convert_internal::refuse_tuple_length(sizeof...(T), size);
    return convert_items(object, std::index_sequence_for<T...>{});
  }

 private:
  template <std::size_t... I>
  static std::tuple<T...> convert_items(PyObject* object, std::index_sequence<I...>) {
    return std::tuple<T...>{FromPython<T>::convert(PyTuple_GetItem(object, I))...};
  }
};

template <class A, class B>
struct FromPython<std::pair<A, B>> {
  static std::pair<A, B> convert(PyObject* object) {
    auto [first, second] = FromPython<std::tuple<A, B>>::convert(object);
    return {std::move(first), std::move(second)};
  }
};

// ---- to Python -----------------------------------------------------------

// An empty Object stands for None.
template <>
struct ToPython<Object> {
  static PyObject* convert(const Object& object) { return Py_NewRef(object ? object.get() : Py_None); }
};
template <>
struct ToPython<Dict> : ToPython<Object> {};
template <>
struct ToPython<List> : ToPython<Object> {};

template <>
struct ToPython<bool> {
  static PyObject* convert(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ToPython<T> {
  static PyObject* convert(T value) {
    if constexpr (std::is_signed_v<T>) {
      return checked(PyLong_FromLongLong(value));
    } else {
      return checked(PyLong_FromUnsignedLongLong(value));
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct ToPython<T> {
  static PyObject* convert(T value) { return checked(PyFloat_FromDouble(value)); }
};

template <>
struct ToPython<std::string_view> {
  static PyObject* convert(std::string_view text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
};
template <>
struct ToPython<std::string> : ToPython<std::string_view> {};
template <>
struct ToPython<const char*> {
  static PyObject* convert(const char* text) { return ToPython<std::string_view>::convert(text); }
};

template <>
struct ToPython<Bytes> {
  static PyObject* convert(const Bytes& bytes) {
    return checked(
        PyBytes_FromStringAndSize(bytes.data.data(), static_cast<Py_ssize_t>(bytes.data.size())));
  }
};

template <class T>
struct ToPython<std::optional<T>> {
  template <class V>
  static PyObject* convert(V&& value) {
    if (!value.has_value()) return Py_NewRef(Py_None);
    return to_python(*std::forward<V>(value));
  }
};

template <class T>
struct ToPython<std::vector<T>> {
  template <class V>
  static PyObject* convert(V&& values) {
    const Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t index = 0;
    for (auto&& value : values) {
      PyObject* item = nullptr;
      if constexpr (std::is_rvalue_reference_v<V&&>) {
        item = to_python(std::move(value));
      } else {
        item = to_python(value);
      }
      PyList_SetItem(list.get(), index++, item);  // steals item
    }
    return Py_NewRef(list.get());
  }
};

template <class K, class V>
struct ToPython<std::map<K, V>> {
  static PyObject* convert(const std::map<K, V>& values) {
    const Object dict = checked_object(PyDict_New());
    for (const auto& [key, value] : values) {
      const Object key_object = Object::steal(to_python(key));
      const Object value_object = Object::steal(to_python(value));
      if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) != 0) throw PythonErrorSet{};
    }
    return Py_NewRef(dict.get());
  }
};

template <class... T>
struct ToPython<std::tuple<T...>> {
  template <class V>
  static PyObject* convert(V&& values) {
    const Object tuple = checked_object(PyTuple_New(sizeof...(T)));
    fill(tuple.get(), std::forward<V>(values), std::index_sequence_for<T...>{});
    return Py_NewRef(tuple.get());
  }

 private:
  template <class V, std::size_t... I>
  static void fill(PyObject* tuple, V&& values, std::index_sequence<I...>) {
    (PyTuple_SetItem(tuple, I, to_python(std::get<I>(std::forward<V>(values)))), ...);
  }
};

template <class A, class B>
struct ToPython<std::pair<A, B>> {
  template <class V>
  static PyObject* convert(V&& pair) {
    return ToPython<std::tuple<A, B>>::convert(std::tuple<const A&, const B&>(pair.first, pair.second));
  }
};

// ---- inline definitions --------------------------------------------------

template <class Visit>
void for_each_item(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (true) {
    if (PyDict_Size(dict) != size) convert_internal::throw_dict_changed(true);
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    if (++seen > size) convert_internal::throw_dict_changed(false);
    // Held while visiting: the visit may run Python code that drops them from the dict.
    const Object held_key = Object::borrow(key);
    const Object held_value = Object::borrow(value);
    visit(held_key.get(), held_value.get());
  }
}

template <class T>
constexpr bool default_fits(DefaultKind kind) {
  using Base = typename convert_internal::Unwrapped<T>::type;
  constexpr bool is_any = std::is_same_v<Base, Object>;
  if (kind == DefaultKind::kRequired) return true;
  if (kind == DefaultKind::kEllipsis) return convert_internal::is_optional<T>;
  if constexpr (requires { FromPython<Base>::kAcceptsAnyDefault; }) return true;  // JSON values
  if (kind == DefaultKind::kNone) return convert_internal::is_optional<T> || std::is_same_v<T, Object>;
  if (kind == DefaultKind::kTrue || kind == DefaultKind::kFalse) return is_any || std::is_same_v<Base, bool>;
  if (kind == DefaultKind::kInteger) {
    return is_any || std::is_floating_point_v<Base> || (std::is_integral_v<Base> && !std::is_same_v<Base, bool>);
  }
  if (kind == DefaultKind::kFloat) return is_any || std::is_floating_point_v<Base>;
  if (kind == DefaultKind::kString) {
    return is_any || std::is_same_v<Base, std::string> || std::is_same_v<Base, std::string_view>;
  }
  return false;
}

}  // namespace tarnwick::py
