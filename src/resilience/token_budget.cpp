/*
 * Checks the estimated token count of the messages before a chat call reaches the inner model.
 * Both invoke and stream pass their messages through one helper, which returns them untouched,
 * returns a trimmed list, or throws so that the inner model is not called.
 */
#include "tarnwick/resilience/token_budget.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "event_emitter.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::resilience {
namespace {

// Tells the shared helper which entry point is calling; it affects only the hint in the refusal
// and the trimming event, not the budget decision.
enum class Operation { kInvoke, kStream };

// The messages to send: the caller's within the budget, the trimmed list over
// it with auto-trim; otherwise the refusal is thrown.
std::vector<core::Message> fit_to_budget(const core::ChatModel& inner, std::vector<core::Message> messages,
                                         std::size_t max_tokens, bool auto_trim, Operation operation) {
  // Counted under the inner model's name, as the trimming below is.
  const std::uint64_t count = tokenizers::count_message_tokens(inner.name(), messages);
  // The budget is inclusive: with a budget of 100, a count of 100 passes unchanged and 101 is
  // over.
  if (count <= max_tokens) return messages;
  if (!auto_trim) {
    throw core::Error::invalid_input(fmt::format("TokenBudgetChatModel: messages use ~{} tokens, budget is {}.{}",
                                                 count, max_tokens,
                                                 operation == Operation::kInvoke
                                                     ? " Trim upstream or enable .auto_trim()."
                                                     : ""));
  }
  // The name is asked again: a decorator's name may change between calls.
  std::vector<core::Message> trimmed = tokenizers::trim_messages(inner.name(), messages, max_tokens);
  // Only invoke reports the trimming; a stream is trimmed silently. `messages` was not moved into
  // the trimming call, so its size still gives the length before trimming.
  if (operation == Operation::kInvoke) {
    emit_event([&] {
      return Event{EventLevel::kDebug,
                   "TokenBudgetChatModel auto-trimmed history",
                   {EventField{"model", std::string(inner.name())}, index_field("input", messages.size()),
                    index_field("kept", trimmed.size()), index_field("budget", max_tokens)}};
    });
  }
  return trimmed;
}

}  // namespace

TokenBudgetChatModel::TokenBudgetChatModel(std::shared_ptr<core::ChatModel> inner, std::size_t max_tokens,
                                           bool auto_trim)
    : inner_(std::move(inner)), max_tokens_(max_tokens), auto_trim_(auto_trim) {}

core::ChatResponse TokenBudgetChatModel::do_invoke(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) {
  return inner_->invoke(fit_to_budget(*inner_, std::move(messages), max_tokens_, auto_trim_, Operation::kInvoke),
                        options);
}

std::unique_ptr<core::ChatEventStream> TokenBudgetChatModel::do_stream(std::vector<core::Message> messages,
                                                                       const core::ChatOptions& options) {
  // Fitting happens before the stream is opened, so a refusal is thrown from this call and not
  // while events are read.
  return inner_->stream(fit_to_budget(*inner_, std::move(messages), max_tokens_, auto_trim_, Operation::kStream),
                        options);
}

}  // namespace tarnwick::resilience
