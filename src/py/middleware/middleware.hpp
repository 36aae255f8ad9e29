// The classes of `tarnwick.middleware` that know no chat model: chains of
// the built-in middlewares. The chat model that runs a chain around any chat
// model of the module, MiddlewareChat, is one of the chat classes
// (providers/middleware_chat.hpp), since the chat-model extractor must know
// it and it must use the extractor.
//
// A middleware object holds a shared handle to its native middleware and
// never changes, so one object may serve any number of chains. A chain
// object is changed in place by `with_` and `append` (taken exclusively).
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
