/*
 * Translates between Python objects and the native store's types in both directions. Inbound,
 * namespaces are read element by element and values take a detour through JSON text; outbound,
 * items, hits and namespaces become fresh dicts and lists built by a few small helpers. The
 * helpers keep each half-built container in an `Object`, so an exception midway frees it, and
 * `release()` hands the finished one to the caller as a new reference.
 */
#include "store/conversions.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"

namespace tarnwick::py::store {

namespace {

constexpr const char kNamespaceShape[] = "namespace must be a tuple/list of strings or a single string";

// Each element as a str, in order; the first that is not one raises.
kv::Namespace segments_of(PyObject* sequence, Py_ssize_t length, PyObject* (*item_at)(PyObject*, Py_ssize_t)) {
  // `item_at` lets tuples and lists share this loop. Both getters return borrowed references, so
  // nothing is released here.
  kv::Namespace segments;
  segments.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t index = 0; index < length; ++index) segments.push_back(from_python<std::string>(item_at(sequence, index)));
  return segments;
}

// Sets `dict[key] = value`, taking over the new reference `value`.
void set_item(PyObject* dict, const char* key, PyObject* value) {
  // Owned before the key is converted, so the value is released even if that conversion throws.
  // PyDict_SetItem takes its own references and steals none, so dropping `owned` at the end leaves
  // the dict as the holder.
  const Object owned = checked_object(value);
  if (PyDict_SetItem(dict, checked_object(key_text_to_py(key)).get(), owned.get()) != 0) throw PythonErrorSet{};
}

PyObject* namespace_to_list(const kv::Namespace& namespace_path) {
  Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(namespace_path.size())));
  for (std::size_t segment_idx = 0; segment_idx < namespace_path.size(); ++segment_idx) {
    // PyList_SetItem steals the new reference, so the element needs no release. Until its turn a
    // slot is null, which list deallocation accepts if a later element throws.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(segment_idx), to_python(namespace_path[segment_idx]));
  }
  return list.release();
}

// `convert` must return a new reference for each value, because the list takes it over. An empty
// vector gives an empty list.
template <class T, class Convert>
PyObject* list_of(const std::vector<T>& values, Convert&& convert) {
  Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t value_idx = 0; value_idx < values.size(); ++value_idx) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(value_idx), convert(values[value_idx]));
  }
  return list.release();
}

// Both branches yield a new reference, as `set_item` expects; None needs its own count for that.
PyObject* optional_to_py(std::optional<std::uint64_t> value) {
  return value ? to_python(*value) : Py_NewRef(Py_None);
}

}  // namespace

kv::Namespace parse_namespace(PyObject* object) {
  // Sequences are tested before the string case: ("users", "alice") becomes two segments, an empty
  // tuple becomes none, and "users" is a single segment, not five letters. Element errors arise
  // outside the try below and so keep their own message.
  if (PyTuple_Check(object)) return segments_of(object, PyTuple_Size(object), &PyTuple_GetItem);
  if (PyList_Check(object)) return segments_of(object, PyList_Size(object), &PyList_GetItem);
  try {
    return kv::Namespace{from_python<std::string>(object)};
  } catch (const PendingError&) {
  } catch (const PythonErrorSet&) {
    // The error already set in the interpreter must be cleared before a different one is raised.
    // Both handlers then fall through to the shared throw.
    PyErr_Clear();  // a str with a lone surrogate: the shape's error says it
  }
  throw PendingError(PyExc_RuntimeError, kNamespaceShape);
}

core::Json py_to_value_via_json(PyObject* object) {
  const Object json_module = checked_object(PyImport_ImportModule("json"));
  const Object dumps = checked_object(PyObject_GetAttrString(json_module.get(), "dumps"));
  // Called with json.dumps's defaults: {1: (2, 3)} is written as {"1": [2, 3]}. The default ASCII
  // escaping also means a lone surrogate reaches the reader as an escape.
  const Object text = checked_object(PyObject_CallFunctionObjArgs(dumps.get(), object, nullptr));
  // A view into the str's own buffer, so `text` has to stay alive until parsing is done.
  const std::string_view written = from_python<std::string_view>(text.get());
  try {
    return core::parse_json(written);
  } catch (const core::JsonError& error) {
    throw PendingError(PyExc_RuntimeError, std::string("json decode: ") + error.what());
  }
}

std::vector<std::pair<std::string, core::Json>> parse_matches(PyObject* list) {
  std::vector<std::pair<std::string, core::Json>> matches;
  // json.dumps may run Python code that changes the list: read it afresh each step.
  for (Py_ssize_t index = 0; index < PyList_Size(list); ++index) {
    // Holds its own reference, since Python code run by json.dumps could drop the tuple from the
    // list while its value is still being converted.
    const Object entry = Object::borrow(PyList_GetItem(list, index));
    // Only real tuples pass; a two-element list such as ["/id", 1] is refused.
    if (!PyTuple_Check(entry.get())) throw PendingError(PyExc_RuntimeError, "matches entries must be (path, value) tuples");
    if (PyTuple_Size(entry.get()) != 2) throw PendingError(PyExc_RuntimeError, "matches tuples must be length 2");
    std::string path = from_python<std::string>(PyTuple_GetItem(entry.get(), 0));
    matches.emplace_back(std::move(path), py_to_value_via_json(PyTuple_GetItem(entry.get(), 1)));
  }
  return matches;
}

// Python dicts keep insertion order, so the order of these calls is the order callers see.
// `expires_at_ms` is None for an item without an expiry.
PyObject* store_item_to_dict(const kv::StoreItem& item) {
  Object dict = checked_object(PyDict_New());
  set_item(dict.get(), "namespace", namespace_to_list(item.namespace_path()));
  set_item(dict.get(), "key", to_python(item.key()));
  set_item(dict.get(), "value", json_to_py(item.value()));
  set_item(dict.get(), "expires_at_ms", optional_to_py(item.expires_at_ms()));
  set_item(dict.get(), "created_at_ms", to_python(item.created_at_ms()));
  set_item(dict.get(), "updated_at_ms", to_python(item.updated_at_ms()));
  return dict.release();
}

PyObject* store_items_to_list(const std::vector<kv::SharedItem>& items) {
  return list_of(items, [](const kv::SharedItem& item) { return store_item_to_dict(*item); });
}

PyObject* namespaces_to_list(const std::vector<kv::Namespace>& namespaces) {
  return list_of(namespaces, [](const kv::Namespace& namespace_path) { return namespace_to_list(namespace_path); });
}

PyObject* semantic_entry_to_dict(const kv::SemanticEntry& entry) {
  Object dict = checked_object(PyDict_New());
  set_item(dict.get(), "text", to_python(entry.text));
  set_item(dict.get(), "value", json_to_py(*entry.value));
  return dict.release();
}

PyObject* semantic_hits_to_list(const std::vector<kv::SemanticHit>& hits) {
  return list_of(hits, [](const kv::SemanticHit& hit) {
    Object dict = checked_object(PyDict_New());
    set_item(dict.get(), "namespace", namespace_to_list(hit.item->namespace_path()));
    set_item(dict.get(), "key", to_python(hit.item->key()));
    set_item(dict.get(), "text", to_python(hit.text));
    // Taken from `hit.value()`, not `hit.item->value()`: a semantic store keeps the user's value
    // inside a wrapper with the embedding, and the wrapper should not reach Python.
    set_item(dict.get(), "value", json_to_py(hit.value()));
    set_item(dict.get(), "score", to_python(static_cast<double>(hit.score)));
    set_item(dict.get(), "created_at_ms", to_python(hit.item->created_at_ms()));
    set_item(dict.get(), "updated_at_ms", to_python(hit.item->updated_at_ms()));
    return dict.release();
  });
}

}  // namespace tarnwick::py::store
