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
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::providers {

class DecoratorChat {
 public:
  explicit DecoratorChat(std::shared_ptr<core::ChatModel> inner) : inner_(std::move(inner)) {}

  // The frame's invoke (messages converted, lock released while the model
  // runs); an error of the model raises ValueError with its display text.
  Object invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;

  // "{class_name}(inner={name of the model})".
  std::string repr_of(const char* class_name) const;

  // The decorator model: what the chat-model extractor hands out. Null only
  // after the cyclic collector has cleared the object.
  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }

 protected:
  // The model, or RuntimeError for an object the collector has cleared.
  const std::shared_ptr<core::ChatModel>& model() const;

  std::shared_ptr<core::ChatModel> inner_;
};

}  // namespace tarnwick::py::providers
