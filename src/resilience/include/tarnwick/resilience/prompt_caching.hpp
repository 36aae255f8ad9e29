// Prompt-caching chat model: marks chosen messages of every conversation as
// prompt-cache breakpoints (Message::cache) before the inner model sees them.
// Providers with prompt caching turn a marked message into a breakpoint of
// their service; the others ignore the mark, so the decorator fits in front
// of any model. The policy only ever sets marks: a mark the caller set stays.
// It sets no limit on the number of marks (services accept a few per
// request; keeping the policy small is the caller's concern).
//
// Thread safety: immutable after construction; calls share nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::resilience {

struct PromptCachePolicy {
  bool cache_system = true;                              // mark the first system message
  std::optional<std::size_t> cache_last_user_if_over;   // mark the last user message if its text has more bytes
  std::vector<std::size_t> cache_indices;               // mark these positions; those past the end are skipped
};

class PromptCachingChatModel final : public core::ChatModel {
 public:
  // Every policy is accepted.
  explicit PromptCachingChatModel(std::shared_ptr<core::ChatModel> inner, PromptCachePolicy policy = {});

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  const PromptCachePolicy& policy() const noexcept { return policy_; }

  // The same list, in the same order, with the policy's marks set. Never fails.
  std::vector<core::Message> mark_messages(std::vector<core::Message> messages) const;

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  PromptCachePolicy policy_;
};

}  // namespace tarnwick::resilience
