// Middleware: hooks around the calls of a chat model.
//
// A Middleware sees each call twice: before_model may rewrite the
// conversation and the options on their way to the model, after_model may
// rewrite the response on its way back. A MiddlewareChain is an ordered list
// of middlewares; MiddlewareChat is a core::ChatModel that runs a chain around an
// inner model, so it stands wherever a chat model is accepted.
//
//   MiddlewareChain chain;
//   chain.append(std::make_shared<SystemPromptMiddleware>("Be brief."));
//   chain.append(std::make_shared<MessageWindowMiddleware>(20));
//   auto chat = std::make_shared<MiddlewareChat>(provider, chain);
//   core::ChatResponse reply = chat->invoke(std::move(messages), {});
//
// Order: before_model hooks run first to last, after_model hooks last to
// first (the chain nests like decorators written outermost first). A hook
// cannot fail or stop the call: it has no error result.
//
// Thread safety: one middleware may sit in many chains, several times in one
// chain, and run on many threads at once. It keeps no per-call state; what it
// changes is the per-call list, options or response it is handed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::middleware {

class Middleware {
 public:
  Middleware() = default;
  virtual ~Middleware() = default;
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // A short label, such as "logging".
  virtual std::string_view name() const = 0;
  // What decides how it changes a request (cache keys hash it): the name,
  // and the settings of a middleware that has any.
  virtual std::string cache_identity() const { return std::string(name()); }

  // May add, remove, reorder or change messages and change any option.
  virtual void before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const = 0;

  // Sees the messages as the model was given them and may change the
  // response. Does nothing by default.
  virtual void after_model(std::span<const core::Message> sent, core::ChatResponse& response) const {}

  // False only when after_model is the default: a chain of such middlewares
  // skips keeping a copy of the sent messages. Overriding after_model without
  // this stays correct, merely not as cheap.
  virtual bool has_after_model() const noexcept { return true; }
};

// An ordered list of shared middleware handles; a plain value (copying it
// copies the handles, not the middlewares).
class MiddlewareChain {
 public:
  // Appends at the end. REQUIRES: `middleware` is not null.
  void append(std::shared_ptr<const Middleware> middleware);

  std::size_t size() const noexcept { return middlewares_.size(); }
  bool empty() const noexcept { return middlewares_.empty(); }
  // The middlewares' names in chain order.
  std::vector<std::string> names() const;
  std::span<const std::shared_ptr<const Middleware>> middlewares() const noexcept { return middlewares_; }

 private:
  std::vector<std::shared_ptr<const Middleware>> middlewares_;
};

// A chat model that runs a chain around an inner model. It keeps its own
// copy of the chain: middlewares appended to the caller's chain later do not
// reach it. batch is the contract's own, so every conversation of a batch
// passes the hooks.
class MiddlewareChat final : public core::ChatModel {
 public:
  // REQUIRES: `inner` is not null.
  MiddlewareChat(std::shared_ptr<core::ChatModel> inner, MiddlewareChain chain);

  std::string_view name() const override { return inner_->name(); }
  // Hooks may change the request: the chain's names join the inner identity.
  std::string cache_identity() const override;
  const MiddlewareChain& chain() const noexcept { return chain_; }
  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }

 private:
  // The before hooks on the caller's messages and a copy of the options, the
  // inner call, then the after hooks unless the call failed.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // The before hooks, then the inner stream unchanged: no after hook sees a
  // streamed reply.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages, const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  MiddlewareChain chain_;
  bool has_after_hooks_ = false;
};

// One trace event before each call (debug: the message and tool counts) and
// one after (info: the model, token counts and finish reason), target
// "tarnwick_core::middleware". Changes nothing.
class LoggingMiddleware final : public Middleware {
 public:
  std::string_view name() const override { return "logging"; }
  void before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const override;
  void after_model(std::span<const core::Message> sent, core::ChatResponse& response) const override;
};

// Puts a system message with the prompt at the front of a conversation that
// has no system message; a conversation with one, anywhere, is left as it is.
class SystemPromptMiddleware final : public Middleware {
 public:
  explicit SystemPromptMiddleware(std::string prompt) : prompt_(std::move(prompt)) {}

  std::string_view name() const override { return "system_prompt"; }
  const std::string& prompt() const noexcept { return prompt_; }
  std::string cache_identity() const override {
    const std::string settings[] = {prompt_};
    return core::wrapped_identity(name(), settings);
  }
  void before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const override;
  bool has_after_model() const noexcept override { return false; }

 private:
  const std::string prompt_;
};

// Cuts a conversation down to all its system messages (moved to the front,
// in their order) and its last `keep_last` other messages. Tool results are
// never cut off from the assistant message that asked for them: when the
// window would start inside such a group it widens to the group's start, so
// a window may hold more than `keep_last` messages.
class MessageWindowMiddleware final : public Middleware {
 public:
  // 0 is taken as 1.
  explicit MessageWindowMiddleware(std::size_t keep_last) : keep_last_(keep_last == 0 ? 1 : keep_last) {}

  std::string_view name() const override { return "message_window"; }
  std::size_t keep_last() const noexcept { return keep_last_; }
  std::string cache_identity() const override {
    const std::string settings[] = {std::to_string(keep_last_)};
    return core::wrapped_identity(name(), settings);
  }
  void before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const override;
  bool has_after_model() const noexcept override { return false; }

 private:
  const std::size_t keep_last_;
};

}  // namespace tarnwick::middleware
