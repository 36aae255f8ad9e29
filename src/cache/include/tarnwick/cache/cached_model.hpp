// CachedChatModel: a chat decorator that answers a repeated request from a
// response cache instead of asking its inner model again. Only whole
// responses are cached; streams pass straight through.
//
// invoke computes the chat key from the inner model's name (asked afresh at
// every call), the messages and the options, looks it up, and on a hit
// returns the stored response as it was stored (its usage counts included).
// On a miss it asks the inner model and stores a copy of the answer. A failed
// lookup fails the call without asking the model; a failed model call stores
// nothing; a failed store never fails the call: the fresh response is
// returned.
//
// Thread safety: the decorator keeps no state between calls; any number of
// threads may call it. Two identical calls at once both miss, both ask the
// model and both store (the later store wins): requests in flight are not
// merged.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {

class Cache;

class CachedChatModel final : public core::ChatModel {
 public:
  // REQUIRES: inner and cache are not null.
  CachedChatModel(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<Cache> cache);

  // The inner model's name.
  std::string_view name() const override;
  std::string cache_identity() const override { return inner_->cache_identity(); }

  const std::shared_ptr<core::ChatModel>& inner() const noexcept { return inner_; }
  const std::shared_ptr<Cache>& cache() const noexcept { return cache_; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  const std::shared_ptr<core::ChatModel> inner_;
  const std::shared_ptr<Cache> cache_;
};

}  // namespace tarnwick::cache
