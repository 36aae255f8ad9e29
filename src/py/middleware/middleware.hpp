// The classes of `tarnwick.middleware`: chains of the built-in middlewares
// and the chat model that runs a chain around any chat model of the module.
//
// A middleware object holds a shared handle to its native middleware and
// never changes, so one object may serve any number of chains. A chain
// object is changed in place by `with_` and `append` (taken exclusively).
// A MiddlewareChat has no invoke of its own: it is handed to whatever takes
// a chat model, through the chat-model extractor (providers/extract.hpp).
// Python code cannot write a middleware: only the three built-ins go into
// a chain.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/middleware/middleware.hpp"

namespace tarnwick::py::middleware {

namespace native = ::tarnwick::middleware;

class MiddlewareChain {
 public:
  static const ClassDef& definition();
  static MiddlewareChain create() { return {}; }

  // Append the middleware the object holds; any other object raises
  // ValueError and leaves the chain as it was.
  Self with_(const Object& middleware);
  void append(const Object& middleware);

  std::vector<std::string> names() const { return chain_.names(); }
  std::size_t size() const noexcept { return chain_.size(); }
  std::string repr() const;
  const native::MiddlewareChain& chain() const noexcept { return chain_; }

 private:
  native::MiddlewareChain chain_;
};

class MiddlewareChat {
 public:
  static const ClassDef& definition();
  // `chain` is read first (argument errors name it), then `model` goes
  // through the chat-model extractor. The chat keeps a copy of the chain.
  static MiddlewareChat create(const Object& model, const MiddlewareChain& chain);

  std::vector<std::string> names() const;
  std::string repr() const;
  // The native MiddlewareChat itself: what the chat-model extractor hands out.
  std::shared_ptr<core::ChatModel> inner() const noexcept { return chat_; }
  // The collector's view: the chat object it wraps.
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  MiddlewareChat(std::shared_ptr<native::MiddlewareChat> chat, SourceObjects sources)
      : chat_(std::move(chat)), sources_(std::move(sources)) {}
  std::shared_ptr<native::MiddlewareChat> chat_;
  SourceObjects sources_;
};

class LoggingMiddleware {
 public:
  static const ClassDef& definition();
  static LoggingMiddleware create();
  std::string repr() const { return "LoggingMiddleware()"; }
  const std::shared_ptr<const native::Middleware>& handle() const noexcept { return handle_; }

 private:
  std::shared_ptr<const native::Middleware> handle_;
};

class SystemPromptMiddleware {
 public:
  static const ClassDef& definition();
  static SystemPromptMiddleware create(std::string prompt);
  // The prompt's first 40 characters as a quoted, escaped literal.
  std::string repr() const;
  const std::shared_ptr<const native::Middleware>& handle() const noexcept { return handle_; }

 private:
  std::string prompt_;  // as the caller gave it, for the repr
  std::shared_ptr<const native::Middleware> handle_;
};

class MessageWindowMiddleware {
 public:
  static const ClassDef& definition();
  static MessageWindowMiddleware create(std::size_t keep_last);
  std::string repr() const { return "MessageWindowMiddleware(keep_last=" + std::to_string(keep_last_) + ")"; }
  const std::shared_ptr<const native::Middleware>& handle() const noexcept { return handle_; }

 private:
  std::size_t keep_last_ = 0;  // as the caller gave it (0 shows as 0), for the repr
  std::shared_ptr<const native::Middleware> handle_;
};

}  // namespace tarnwick::py::middleware
