// CostCappedChat: a cap in US dollars on everything called through one chat
// model. Every holder of the native model (this object, wrappers and agents
// it was handed to) shares one running total.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::resilience {
class CostCappedChatModel;
}

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

class CostCappedChat : public DecoratorChat {
 public:
  static const ClassDef& definition();
  // `max_usd` and `prices` are read first (argument errors name them), then
  // `model` goes through the chat-model extractor, then the entries of
  // `prices` (str to a tuple of two numbers) replace the built-in table.
  static CostCappedChat create(const Object& model, double max_usd, const std::optional<Dict>& prices);

  double total_usd() const;
  double remaining_usd() const;
  // Shared, not exclusive: the total has its own lock, and a reset while
  // another thread waits in invoke must not fail.
  void reset() const;
  std::string repr() const;

 private:
  CostCappedChat(std::shared_ptr<resilience::CostCappedChatModel> capped, SourceObjects sources);

  // The same native as the decorator model, seen as the cost-capped model:
  // not a second owner, so that the collector can account for every owner
  // of that native (hidden_references.hpp).
  resilience::CostCappedChatModel* capped_;
};

}  // namespace tarnwick::py::providers
