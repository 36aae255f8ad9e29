// What the decorator classes of `tarnwick.providers` (CostCappedChat,
// TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, SelfConsistencyChat)
// share: one native decorator model, built at construction and never
// replaced, and an invoke whose failures are ValueError rather than the
// RuntimeError of the other chat classes (a refused call is a bad input to
// these classes: over the cap, over the budget).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::providers {

// The model of a chat object for a decorator to wrap, with that object as
// the decorator's source. Raises the extractor's ValueError for any other
// object. REQUIRES: the lock.
struct WrappedModel {
  std::shared_ptr<core::ChatModel> model;
  SourceObjects sources;
};
WrappedModel wrapped_model(PyObject* object);

class DecoratorChat {
 public:
  // `sources`: the chat object whose model `inner` holds (its claim on that
  // model is registered here, so that what the model keeps stays visible to
  // the collector through this object).
  explicit DecoratorChat(std::shared_ptr<core::ChatModel> inner, SourceObjects sources = {})
      : inner_(std::move(inner)), sources_(std::move(sources)) {
    sources_.bind(inner_);
  }

  // The frame's invoke (messages converted, lock released while the model
  // runs); an error of the model raises ValueError with its display text.
  Object invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  // Its awaitable twin: the same reply and errors.
  Object ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;

  // "{class_name}(inner={name of the model})".
  std::string repr_of(const char* class_name) const;

  // The decorator model: what the chat-model extractor hands out. Null only
  // after the cyclic collector has cleared the object.
  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }

  // The collector's view: the chat object it was built over.
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 protected:
  // The model, or RuntimeError for an object the collector has cleared.
  const std::shared_ptr<core::ChatModel>& model() const;

  std::shared_ptr<core::ChatModel> inner_;
  SourceObjects sources_;
};

}  // namespace tarnwick::py::providers
