// MiddlewareChat, the class of `tarnwick.middleware` that runs a middleware
// chain around any chat model of the module. It lives among the chat classes
// because the chat-model extractor (extract.hpp) hands it out and its
// constructor takes its inner model through that extractor.
//
// A MiddlewareChat has no invoke of its own: it is handed to whatever takes
// a chat model (a decorator, an agent, a parser's fixer).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "middleware/middleware.hpp"
#include "tarnwick/middleware/middleware.hpp"

namespace tarnwick::py::providers {

using middleware::MiddlewareChain;

class MiddlewareChat {
 public:
  static const ClassDef& definition();
  // `chain` is read first (argument errors name it), then `model` goes
  // through the chat-model extractor. The chat keeps a copy of the chain.
  static MiddlewareChat create(const Object& model, const MiddlewareChain& chain);

  std::vector<std::string> names() const;
  std::string repr() const;
  // The awaitable call through the chain: an async caller has no decorator
  // to hand the chat to, so the twin is the one way to await it.
  Object ainvoke(List messages, std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) const;
  // The native MiddlewareChat itself: what the chat-model extractor hands out.
  std::shared_ptr<core::ChatModel> inner() const noexcept { return chat_; }
  // The collector's view: the chat object it wraps.
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  MiddlewareChat(std::shared_ptr<::tarnwick::middleware::MiddlewareChat> chat, SourceObjects sources)
      : chat_(std::move(chat)), sources_(std::move(sources)) {}
  std::shared_ptr<::tarnwick::middleware::MiddlewareChat> chat_;
  SourceObjects sources_;
};

}  // namespace tarnwick::py::providers
