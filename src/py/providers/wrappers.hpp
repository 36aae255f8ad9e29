// RaceChat, TimeoutChat and FallbackChat: chat models made of other chat
// models, built once at construction and never changed. Each offers invoke
// (the family's frame without response_format) and a repr.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

// What the three classes share: the wrapper model and the repr's text.
class WrapperChat {
 public:
  // `sources`: the chat objects whose models `inner` holds.
  WrapperChat(std::shared_ptr<core::ChatModel> inner, std::string repr_text, SourceObjects sources = {})
      : inner_(std::move(inner)), repr_text_(std::move(repr_text)), sources_(std::move(sources)) {
    sources_.bind(inner_);
  }

  Object invoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  Object ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  const std::string& repr() const noexcept { return repr_text_; }
  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }
  // The collector's view: the chat objects it was built over.
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<core::ChatModel> inner_;
  std::string repr_text_;
  SourceObjects sources_;
};

// Sends every call to all its models at once; the first success answers.
class RaceChat : public WrapperChat {
 public:
  using WrapperChat::WrapperChat;
  static const ClassDef& definition();
  static RaceChat create(List models);
};

// A deadline on every invoke of one model.
class TimeoutChat : public WrapperChat {
 public:
  using WrapperChat::WrapperChat;
  static const ClassDef& definition();
  static TimeoutChat create(Object model, std::uint64_t timeout_ms);
};

// Tries its models in order until one answers or a failure is not worth
// passing on.
class FallbackChat : public WrapperChat {
 public:
  using WrapperChat::WrapperChat;
  static const ClassDef& definition();
  static FallbackChat create(List models, bool fall_through_on_all);
};

}  // namespace tarnwick::py::providers
