// The one way a binding takes a chat model from Python: any object of the
// module's chat classes gives the native model it holds at that moment. A
// class joins by a kChatModelRole row in its table, yielding its `inner()`.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/role.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::providers {

inline constexpr Role<std::shared_ptr<core::ChatModel>> kChatModelRole{"chat model", "ChatModel"};

// Another reference to the model `object` holds now (its `inner`: later
// "with_" calls on the object do not reach it), taken under a shared borrow
// of the object for the moment. Any other object raises ValueError "model
// must be ...". REQUIRES: the lock.
std::shared_ptr<core::ChatModel> extract_chat_model(PyObject* object);

// The same, with a new reference to `object`: a native holder of the model
// that keeps `object` alive adds both to its SourceObjects
// (hidden_references.hpp), so that cycles through what the model keeps (a
// request hook's callable) are collected.
struct ExtractedChatModel {
  std::shared_ptr<core::ChatModel> model;
  PyRef source;
};
ExtractedChatModel extract_chat_model_with_source(PyObject* object);

}  // namespace tarnwick::py::providers
