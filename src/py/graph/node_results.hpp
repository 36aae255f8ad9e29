// How a Python node's result is read into the engine's NodeOutput: a dict
// as the update, or a structured result ("__update__", "__goto__",
// "__sends__"), any other value as {"value": ...}; and where a Send may
// stand (only in "__sends__": anywhere else it would be stored as its text
// or skipped, and the run would report success having sent nothing).
// Everything here REQUIRES: the lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::py::node_results {

// The keys a node's result is read by, made once: interned, so that the
// lookups compare pointers. REQUIRES: the lock.
struct ResultKeys {
  PyObject* update;
  PyObject* goto_nodes;
  PyObject* sends;
  PyObject* send_goto;
  PyObject* send_update;
};

const ResultKeys& result_keys();

// UTF-8 of a str item, or nullopt (error cleared) for a str that has none.
std::optional<std::string> str_text(PyObject* item);

// The str items of a list in order; other items are skipped.
template <class Add>
void for_each_str_item(PyObject* list, Add&& add) {
  // The size is read on every step: the list is the caller's and may change.
  for (Py_ssize_t index = 0; index < PyList_Size(list); ++index) {
    const Object item = Object::borrow(PyList_GetItem(list, index));
    if (!PyUnicode_Check(item.get())) continue;
    if (std::optional<std::string> name = str_text(item.get())) add(std::move(*name));
  }
}

extern const std::string kMisplacedSend;
extern const std::string kRouterSend;

bool holds_send(PyObject* value, int depth = 0);
bool held_send(PyObject* value, std::uint64_t count_before);

void read_sends(PyObject* sends_value, graph::NodeOutput& output, const ResultKeys& keys);
bool surely_plain_result(PyObject* dict, const ResultKeys& keys);
graph::NodeOutput read_plain_result(PyObject* dict);
graph::NodeOutput read_result(PyObject* result, const ResultKeys& keys);

}  // namespace tarnwick::py::node_results
