// The conversions between the system's JSON values and Python objects that
// every binding shares for free-form data (states, schemas, tool arguments,
// payloads). JSON objects keep their keys in ascending byte order, so a dict
// made from one has its keys sorted. Nesting that contains itself (a list
// holding itself), or nesting deeper than 2,000 levels whatever the
// interpreter's recursion limit, raises RecursionError instead of exhausting
// the stack.
// REQUIRES: the interpreter lock. Failures throw PythonErrorSet or PendingError.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "binding/convert.hpp"

namespace tarnwick::py {

// A new Python object: None, bool, int, float, str, list or dict.
PyObject* json_to_py(const nlohmann::json& value);

// The dict json_to_py makes of the object `base` with the object `overlay`
// merged in, without making the merged value: per member of `overlay`, its
// array goes after `base`'s array of that key when `appends(base_value,
// overlay_value)` says so, and replaces the value (or is added) otherwise.
// Keys come in ascending byte order, as from a merged object.
// REQUIRES: `base` and `overlay` are objects.
// With `base_form`, the dict json_to_py made of `base` (kept by the caller
// for many overlays of one base), `base`'s values are copied from it
// (copy_json_form) rather than converted again: the same dict, made with one
// conversion per overlay member instead of one per member of both.
PyObject* json_overlay_to_py(const nlohmann::json& base, const nlohmann::json& overlay,
                             bool (*appends)(const nlohmann::json&, const nlohmann::json&),
                             PyObject* base_form = nullptr);

// A copy of a value that json_to_py made, as json_to_py would make it again:
// new lists and dicts (keys in the same order), sharing the immutable
// values (str, int, float, bool, None) that a conversion may share anyway.
// REQUIRES: `value` is made only of those kinds, exact types.
PyObject* copy_json_form(PyObject* value);

// A new reference to a str holding `text`, from the caches json_to_py keeps:
// dict keys (interned) and short values repeat across conversions, and a hit
// costs neither decoding nor an allocation. Texts too long for a cache are
// converted plainly.
PyObject* key_text_to_py(std::string_view text);
PyObject* short_text_to_py(std::string_view text);

// Any Python object as a JSON value. In order, the first test that applies
// decides: None; a bool (NumPy's too); an int in the signed 64-bit range (or
// an object with __index__); a float conversion (NaN and infinities become
// null); a str; a list; a dict; otherwise the object's str() text.
nlohmann::json py_to_json(PyObject* object);

// A dict (or subclass) as a JSON object. A key that is not a str raises the
// conversion error naming "PyString".
nlohmann::json py_dict_to_json_object(PyObject* dict);

// What merges of many dicts into one JSON object found of it: the member
// under each key object met, so that a later merge finds a key object it
// met before by the object alone, its text neither read nor looked up (the
// dicts of a fan-out's results have the same few key objects). Holds a
// reference to each key object it keeps; may be dropped on any thread.
class MergedKeys {
 public:
  MergedKeys() = default;
  MergedKeys(const MergedKeys&) = delete;
  MergedKeys& operator=(const MergedKeys&) = delete;
  ~MergedKeys();

 private:
  friend void merge_py_dict_into_json(PyObject*, nlohmann::json&,
                                      bool (*)(const nlohmann::json&, const nlohmann::json&), MergedKeys*);
  static constexpr std::size_t kMostKeys = 8;
  struct Entry {
    PyObject* key;  // a reference of the memo's own
    nlohmann::json* member;
  };
  const void* members_ = nullptr;  // the object whose members the entries are
  std::array<Entry, kMostKeys> entries_{};
  std::size_t count_ = 0;
};

// Merges the dict `dict` into the JSON object `target` as converting it
// (py_dict_to_json_object) and merging the result member by member would:
// a value's items appended to the target's array under its key when
// `appends(the target's value, the value converted)` says so, the value set
// under its key otherwise. A list's items go straight to the end of the
// array, made no JSON array first: `appends` is then given an empty array
// for the list, and must decide by the kinds of the two alone. A failure
// (the conversion's) may leave `target` merged in part. With `keys`, the
// merges into `target` share it (see MergedKeys); nothing may remove a
// member of `target` while they do.
// REQUIRES: `target` is an object.
void merge_py_dict_into_json(PyObject* dict, nlohmann::json& target,
                             bool (*appends)(const nlohmann::json&, const nlohmann::json&),
                             MergedKeys* keys = nullptr);

// How many objects conversions to JSON have taken past the exact built-in
// types (None, bool, int, float, str, list, dict): when a conversion leaves
// it unchanged, the value held nothing else (no tuple, no subclass, no
// object of a class of the module). A conversion that runs Python code may
// let another thread's conversions count meanwhile.
std::uint64_t py_to_json_general_count() noexcept;

// py_to_json, named through its result type: a call that depends on J is
// checked only where a binding uses it, with the whole JSON header included,
// while this header needs only the forward one (a plain call to py_to_json in
// the template below is checked at its definition, where the JSON type is
// still incomplete, and clang refuses it).
template <class J>
J py_to_json_as(PyObject* object);
template <>
nlohmann::json py_to_json_as<nlohmann::json>(PyObject* object);

// A parameter of type nlohmann::json accepts any object and any default.
template <class J>
  requires std::same_as<J, nlohmann::json>
struct FromPython<J> {
  static constexpr bool kAcceptsAnyDefault = true;
  static J convert(PyObject* object) { return py_to_json_as<J>(object); }
};

template <class J>
  requires std::same_as<J, nlohmann::json>
struct ToPython<J> {
  static PyObject* convert(const J& value) { return json_to_py(value); }
};

}  // namespace tarnwick::py
