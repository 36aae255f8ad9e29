/*
 * Runs a chain of hooks around a chat model and implements the logging, system prompt and message
 * window hooks. A call passes its messages and a private copy of the options through the before
 * hooks in chain order, then goes to the inner model; for invoke the response comes back through
 * the after hooks in reverse. The hooks share no state with each other except the list, options
 * and response they are handed, so the effect of one depends on its place in the chain.
 */
#include "tarnwick/middleware/middleware.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tarnwick/trace/trace.hpp"

namespace tarnwick::middleware {

namespace {

constexpr const char kTarget[] = "tarnwick_core::middleware";

bool is_system(const core::Message& message) noexcept { return message.role == core::Role::kSystem; }

}  // namespace

void MiddlewareChain::append(std::shared_ptr<const Middleware> middleware) {
  // Refused here because the loops over the chain call through each handle without a null check.
  if (middleware == nullptr) throw std::invalid_argument("MiddlewareChain::append: null middleware");
  middlewares_.push_back(std::move(middleware));
}

std::vector<std::string> MiddlewareChain::names() const {
  std::vector<std::string> names;
  names.reserve(middlewares_.size());
  for (const auto& middleware : middlewares_) names.emplace_back(middleware->name());
  return names;
}

MiddlewareChat::MiddlewareChat(std::shared_ptr<core::ChatModel> inner, MiddlewareChain chain)
    : inner_(std::move(inner)), chain_(std::move(chain)) {
  // Tests the member, since the parameter has been moved from by now.
  if (inner_ == nullptr) throw std::invalid_argument("MiddlewareChat: null inner model");
  // Worked out once, as chain_ does not change after construction. One middleware with an after
  // hook is enough to make do_invoke keep a copy of the messages.
  for (const auto& middleware : chain_.middlewares()) has_after_hooks_ = has_after_hooks_ || middleware->has_after_model();
}

// Lists the middlewares' identities in chain order and the inner model's last, so the same
// middlewares in another order give another list. Two middlewares make three parts.
std::string MiddlewareChat::cache_identity() const {
  std::vector<std::string> parts;
  parts.reserve(chain_.size() + 1);
  for (const auto& middleware : chain_.middlewares()) parts.push_back(middleware->cache_identity());
  parts.push_back(inner_->cache_identity());
  return core::wrapped_identity("middleware", parts);
}

core::ChatResponse MiddlewareChat::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  if (chain_.empty()) return inner_->invoke(std::move(messages), options);
  // The caller's options are const, so the hooks edit this copy.
  core::ChatOptions working = options;
  const auto middlewares = chain_.middlewares();
  for (const auto& middleware : middlewares) middleware->before_model(messages, working);
  if (!has_after_hooks_) return inner_->invoke(std::move(messages), working);

  // The after hooks see the list as sent, whatever the inner does with its own.
  const std::vector<core::Message> sent = messages;
  core::ChatResponse response = inner_->invoke(std::move(messages), working);
  // Not reached when the inner call throws, so after hooks see completed calls only.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) (*it)->after_model(sent, response);
  return response;
}

std::unique_ptr<core::ChatEventStream> MiddlewareChat::do_stream(std::vector<core::Message> messages, const core::ChatOptions& options) {
  if (chain_.empty()) return inner_->stream(std::move(messages), options);
  core::ChatOptions working = options;
  for (const auto& middleware : chain_.middlewares()) middleware->before_model(messages, working);
  return inner_->stream(std::move(messages), working);
}

void LoggingMiddleware::before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const {
  // The counts include whatever the hooks earlier in the chain have changed.
  TARNWICK_DEBUG(kTarget, "tarnwick.middleware.before_model", {"count", messages.size()},
                 {"tools", options.tools.size()});
}

void LoggingMiddleware::after_model(std::span<const core::Message> sent, core::ChatResponse& response) const {
  TARNWICK_INFO(kTarget, "tarnwick.middleware.after_model", {"model", response.model},
                {"prompt_tokens", response.usage.prompt}, {"completion_tokens", response.usage.completion},
                {"finish", finish_reason_name(response.finish_reason)});
}

void SystemPromptMiddleware::before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const {
  // An empty conversation has no system message either, so it gets the prompt.
  if (std::any_of(messages.begin(), messages.end(), is_system)) return;
  messages.insert(messages.begin(), core::Message::from_text(core::Role::kSystem, prompt_));
}

// With keep_last_ of 2 and the messages system, user, assistant, tool, tool, user, the window
// first starts at the second tool result, then widens back to the assistant message. The result is
// the system message and the last four others.
void MessageWindowMiddleware::before_model(std::vector<core::Message>& messages, core::ChatOptions& options) const {
  // Positions of the non-system messages, and whether a system message
  // stands after one of them (then the order changes even if nothing is cut).
  std::vector<std::size_t> others;
  others.reserve(messages.size());
  bool systems_in_front = true;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (!is_system(messages[index])) {
      others.push_back(index);
    } else if (!others.empty()) {
      systems_in_front = false;
    }
  }
  // The comparison keeps the unsigned subtraction from wrapping. As keep_last_ is at least 1,
  // first_kept is a valid index into others whenever it is above 0.
  std::size_t first_kept = others.size() > keep_last_ ? others.size() - keep_last_ : 0;
  // A tool message only makes sense after the assistant message whose call
  // it answers; services refuse one without it. Widen the window over the
  // run of tool results to the message that opened it.
  while (first_kept > 0 && messages[others[first_kept]].role == core::Role::kTool) --first_kept;
  // Nothing to cut and nothing to reorder, so the list stays untouched.
  if (first_kept == 0 && systems_in_front) return;

  std::vector<core::Message> window;
  window.reserve(messages.size() - others.size() + (others.size() - first_kept));
  for (core::Message& message : messages) {
    if (is_system(message)) window.push_back(std::move(message));
  }
  // The positions in others still hold, because the loop above moved system messages out without
  // resizing the list.
  for (std::size_t kept = first_kept; kept < others.size(); ++kept) window.push_back(std::move(messages[others[kept]]));
  messages = std::move(window);
}

}  // namespace tarnwick::middleware
