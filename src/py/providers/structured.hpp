// Structured output for Python: `with_structured_output` wraps any chat
// object's model with a JSON Schema, and StructuredChatModel is the chat class
// it returns (invoke, and invoke_structured with the reply already parsed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::core {
class StructuredChatModel;
}

namespace tarnwick::py {
class ClassDef;
struct FunctionEntry;
}  // namespace tarnwick::py

namespace tarnwick::py::providers {

// No constructor: instances come from with_structured_output only. The
// object holds the wrapped object's model (shared, so its state is shared
// too), and keeps the wrapped object as its source, so that what that model
// keeps (a request hook's callable) stays visible to the collector.
class StructuredChatModel {
 public:
  StructuredChatModel(std::shared_ptr<core::StructuredChatModel> model, SourceObjects sources)
      : model_(std::move(model)), sources_(std::move(sources)) {
    sources_.bind(model_);
  }

  static const ClassDef& definition();
  Object invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  Object ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  // The awaitable twin of invoke_structured: the same parsed reply.
  Object ainvoke_structured(List messages, std::optional<double> temperature,
                            std::optional<std::uint32_t> max_tokens) const;
  core::Json invoke_structured(List messages, std::optional<double> temperature,
                               std::optional<std::uint32_t> max_tokens) const;
  std::string repr() const;

  // What the chat-model extractor hands out: the structured model itself.
  std::shared_ptr<core::ChatModel> inner() const noexcept;

  // The collector's view: the chat object it was built over.
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<core::StructuredChatModel> model_;
  SourceObjects sources_;
};

extern const FunctionEntry kWithStructuredOutput;

}  // namespace tarnwick::py::providers
