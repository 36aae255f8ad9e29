// Token-budget chat model: bounds the prompt of every call to a number of
// tokens, counted with the tokenizer the inner model's name selects (or the
// counter's estimate of one token per four bytes for names without one).
// Within the budget a call goes through untouched. Over it, the call is
// refused with core::Error::invalid_input (strict mode, the default), or the
// history is trimmed to fit (auto-trim): every system message and the newest
// other messages that fit are kept, and the newest non-system message is sent
// even when it alone exceeds the budget.
//
// Thread safety: immutable after construction; calls share nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::resilience {

class TokenBudgetChatModel final : public core::ChatModel {
 public:
  // Every value is accepted.
  TokenBudgetChatModel(std::shared_ptr<core::ChatModel> inner, std::size_t max_tokens, bool auto_trim = false);

  std::string_view name() const override { return inner_->name(); }
  // Trimming changes what is asked; a refusal asks nothing.
  std::string cache_identity() const override {
    if (!auto_trim_) return inner_->cache_identity();
    const std::string inner[] = {std::to_string(max_tokens_), inner_->cache_identity()};
    return core::wrapped_identity("token_budget", inner);
  }
  std::size_t max_tokens() const noexcept { return max_tokens_; }
  bool auto_trim() const noexcept { return auto_trim_; }

 private:
  // Over budget: "TokenBudgetChatModel: messages use ~{count} tokens, budget
  // is {max}. Trim upstream or enable .auto_trim()." in strict mode; with
  // auto-trim the event "TokenBudgetChatModel auto-trimmed history" (debug:
  // model, input, kept, budget) and the trimmed call.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // The same test; the strict refusal ends after "budget is {max}.", and a
  // trim reports no event.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  std::size_t max_tokens_;
  bool auto_trim_;
};

}  // namespace tarnwick::resilience
