// Rate-limited decorators: pace the calls made through them to one chat model
// or embedder with a token bucket, so a program stays under a service's
// request quota. Tokens accrue at requests_per_minute / 60 per second; the
// bucket holds at most `burst` of them (requests_per_minute when no burst is
// given, at least 1) and starts full. Every call (an invoke, the opening of a
// stream, an embedding call whatever its number of texts) takes one token
// before it reaches the inner object. requests_per_minute 0 means no limit.
//
// Thread safety: the bucket is the only mutable state, behind a FIFO lock
// that a caller holds across its wait for the next token: once the bucket is
// empty, callers pass one at a time, about 1/rate apart, in arrival order. A
// caller whose token is cancelled while it waits takes no token.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::resilience {

class TokenBucket {
 public:
  TokenBucket(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Returns when the caller may make one call, having spent one token.
  // Throws runtime::Cancelled when the calling thread's token is cancelled
  // while it waits (for the lock or for the refill); nothing is spent then.
  void acquire();

  double rate() const noexcept { return rate_; }          // tokens per second
  double capacity() const noexcept { return capacity_; }  // the most the bucket holds

  // What the bucket last recorded: the tokens at `last_refill`. Waits for the
  // lock like a caller (the state is only consistent between callers).
  struct TEST_State {
    double tokens;
    runtime::Clock::time_point last_refill;
  };
  TEST_State TEST_state();
  // Callers inside acquire() that have not been let through yet.
  int TEST_waiting() const noexcept { return waiting_.load(); }

 private:
  const double rate_;
  const double capacity_;
  runtime::CancellableMutex mutex_;
  double tokens_;                           // guarded by mutex_; never above capacity_
  runtime::Clock::time_point last_refill_;  // guarded by mutex_
  std::atomic<int> waiting_{0};
};

class RateLimitedChatModel final : public core::ChatModel {
 public:
  RateLimitedChatModel(std::shared_ptr<core::ChatModel> inner, std::uint32_t requests_per_minute,
                       std::optional<std::uint32_t> burst = std::nullopt);

  // The inner model's name; takes no token.
  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  TokenBucket& bucket() noexcept { return bucket_; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // One token to open the stream; its events flow freely.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  TokenBucket bucket_;
};

class RateLimitedEmbeddings final : public core::Embeddings {
 public:
  RateLimitedEmbeddings(std::shared_ptr<core::Embeddings> inner, std::uint32_t requests_per_minute,
                        std::optional<std::uint32_t> burst = std::nullopt);

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  TokenBucket& bucket() noexcept { return bucket_; }

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::shared_ptr<core::Embeddings> inner_;
  TokenBucket bucket_;
};

}  // namespace tarnwick::resilience
