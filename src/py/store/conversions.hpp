// The conversions at the store classes' boundary. Values cross as JSON text
// through the interpreter's json module on the way in, so that Python's own
// rules decide what a value is (a tuple becomes a list, an int key a str key,
// a set is refused by json.dumps). REQUIRES: the interpreter lock. Failures
// throw PendingError or PythonErrorSet.
#pragma once

#include <Python.h>

#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/kv/semantic_store.hpp"
#include "tarnwick/kv/store.hpp"

namespace tarnwick::py::store {

// A namespace argument: a tuple or list of str (an element that is not one
// raises its conversion error as it is), or a single str, one segment.
// Anything else raises RuntimeError "namespace must be a tuple/list of
// strings or a single string".
kv::Namespace parse_namespace(PyObject* object);

// json.dumps(object) read by the system's JSON reader; a text the reader
// refuses (NaN, a lone surrogate, 128 levels) raises RuntimeError
// "json decode: {}". What json.dumps raises passes unchanged.
core::Json py_to_value_via_json(PyObject* object);

// The (path, expected value) pairs of a search's `matches` list.
std::vector<std::pair<std::string, core::Json>> parse_matches(PyObject* list);

// The item dict: namespace, key, value, expires_at_ms, created_at_ms,
// updated_at_ms, in that order. Returns a new reference.
PyObject* store_item_to_dict(const kv::StoreItem& item);
// A new list of item dicts.
PyObject* store_items_to_list(const std::vector<kv::SharedItem>& items);
// A new list of namespaces, each a list of str.
PyObject* namespaces_to_list(const std::vector<kv::Namespace>& namespaces);
// {"text", "value"} of a semantic get.
PyObject* semantic_entry_to_dict(const kv::SemanticEntry& entry);
// A new list of hit dicts: namespace, key, text, value, score,
// created_at_ms, updated_at_ms.
PyObject* semantic_hits_to_list(const std::vector<kv::SemanticHit>& hits);

}  // namespace tarnwick::py::store
