// Retry decorators: call the wrapped chat model or embedder again after a
// transient failure (is_transient), waiting longer before each new attempt,
// and give up after a set number of retries or at the first terminal failure.
// The failure returned is the last attempt's, unchanged. Streams are never
// retried.
//
//   auto model = std::make_shared<RetryingChatModel>(RetryPolicy{}, provider);
//
// Thread safety: immutable after construction; every call keeps its own
// schedule, random generator and copies of the input, so concurrent calls
// never wait for each other. Waits sleep on the kit's timer and end at once
// when the caller's token is cancelled.
#pragma once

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
#include "tarnwick/resilience/duration.hpp"

namespace tarnwick::resilience {

struct RetryPolicy {
  std::size_t max_times = 5;                           // retries after the first attempt; 0: one attempt
  Duration min_delay = std::chrono::milliseconds(200);  // the first wait, jitter not counted
  Duration max_delay = std::chrono::seconds(30);        // cap on every later wait, jitter not counted
  float factor = 2.0F;                                  // growth of each wait over the one before
  bool jitter = true;                                   // lengthen each wait by a random share of it, below 100%
  // With jitter: draw each wait from [0, computed wait) instead ("full
  // jitter"), so that callers failing together spread out over the whole span.
  bool full_jitter = false;
};

// The waits between attempts: min_delay first (even above max_delay), then
// each previous wait (without jitter) times `factor` while it is below
// max_delay, cut to max_delay (a negative or not-a-number factor gives
// max_delay after the first wait). With jitter, each wait handed out is the
// computed one plus that times a uniform draw from [0, 1) (with full_jitter:
// the computed one times the draw). At most max_times
// waits. Used by one call at a time.
class BackoffSchedule {
 public:
  // `seed`: fresh_backoff_seed() unless a test wants a known sequence.
  BackoffSchedule(const RetryPolicy& policy, std::uint64_t seed);

  // The next wait, or nullopt once max_times waits were handed out.
  std::optional<Duration> next_wait();

 private:
  double uniform_unit() noexcept;  // a draw from [0, 1)

  RetryPolicy policy_;
  std::size_t handed_out_ = 0;
  double current_ns_ = 0;  // the last wait without jitter
  std::uint64_t random_state_;
};

// A seed per schedule. The thread's own source is seeded once from the
// system's entropy, so schedules never share a sequence and the calls that
// fail pay no system call.
std::uint64_t fresh_backoff_seed();

class RetryingChatModel final : public core::ChatModel {
 public:
  RetryingChatModel(RetryPolicy policy, std::shared_ptr<core::ChatModel> inner);

  // The inner model's name, asked on every call.
  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  const RetryPolicy& policy() const noexcept { return policy_; }

 private:
  // Each attempt gets its own copy of the messages and the options. Events:
  // "retrying transient error" (debug) for every transient failure, the last
  // included; "terminal error — not retrying" (warning) for the others.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // The inner stream, unchanged: a failure to open it is returned at once.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  RetryPolicy policy_;
  std::shared_ptr<core::ChatModel> inner_;
};

class RetryingEmbeddings final : public core::Embeddings {
 public:
  RetryingEmbeddings(RetryPolicy policy, std::shared_ptr<core::Embeddings> inner);

  // The inner embedder's answers, asked on every call.
  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  const RetryPolicy& policy() const noexcept { return policy_; }

 private:
  // Events: "RetryingEmbeddings.embed_query retry" (debug) and
  // "RetryingEmbeddings.embed_query terminal" (warning).
  core::Embedding do_embed_query(std::string_view text) override;
  // Retried by the same rules, without events.
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  RetryPolicy policy_;
  std::shared_ptr<core::Embeddings> inner_;
};

}  // namespace tarnwick::resilience
