#include "tarnwick/resilience/rate_limit.hpp"

#include <algorithm>
#include <chrono>

#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {
namespace {

double capacity_for(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst) {
  return std::max(1.0, static_cast<double>(burst.value_or(requests_per_minute)));
}

}  // namespace

TokenBucket::TokenBucket(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst)
    : rate_(static_cast<double>(requests_per_minute) / 60.0),
      capacity_(capacity_for(requests_per_minute, burst)),
      tokens_(capacity_),
      last_refill_(runtime::Clock::now()) {}

void TokenBucket::acquire() {
  if (!(rate_ > 0)) return;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  struct Arrived {
    std::atomic<int>& waiting;
    ~Arrived() { waiting.fetch_sub(1, std::memory_order_relaxed); }
  } arrived{waiting_};
  // Queued callers are served in the order they asked; a cancelled one leaves
  // the queue having changed nothing.
  runtime::MutexGuard guard = mutex_.lock();
  const runtime::Clock::time_point now = runtime::Clock::now();
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  last_refill_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return;
  }
  // Sleep for exactly the token that is missing, still holding the lock, so
  // everyone behind waits their turn. Cancelled here, the caller leaves the
  // state as just written: the refill is kept and nothing is spent.
  const std::chrono::duration<double> wait((1.0 - tokens_) / rate_);
  runtime::sleep_for(std::chrono::ceil<runtime::Clock::duration>(wait));
  // The wait produced exactly the token spent now; any overrun of the sleep
  // is not credited.
  tokens_ = 0.0;
  last_refill_ = runtime::Clock::now();
}

TokenBucket::TEST_State TokenBucket::TEST_state() {
  runtime::MutexGuard guard = mutex_.lock();
  return TEST_State{tokens_, last_refill_};
}

RateLimitedChatModel::RateLimitedChatModel(std::shared_ptr<core::ChatModel> inner, std::uint32_t requests_per_minute,
                                           std::optional<std::uint32_t> burst)
    : inner_(std::move(inner)), bucket_(requests_per_minute, burst) {}

core::ChatResponse RateLimitedChatModel::do_invoke(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) {
  bucket_.acquire();
  return inner_->invoke(std::move(messages), options);
}

std::unique_ptr<core::ChatEventStream> RateLimitedChatModel::do_stream(std::vector<core::Message> messages,
                                                                       const core::ChatOptions& options) {
  bucket_.acquire();
  return inner_->stream(std::move(messages), options);
}

RateLimitedEmbeddings::RateLimitedEmbeddings(std::shared_ptr<core::Embeddings> inner,
                                             std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst)
    : inner_(std::move(inner)), bucket_(requests_per_minute, burst) {}

core::Embedding RateLimitedEmbeddings::do_embed_query(std::string_view text) {
  bucket_.acquire();
  return inner_->embed_query(text);
}

std::vector<core::Embedding> RateLimitedEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  bucket_.acquire();
  return inner_->embed_documents(texts);
}

}  // namespace tarnwick::resilience
