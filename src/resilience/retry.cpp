#include "tarnwick/resilience/retry.hpp"

#include <cmath>
#include <random>

#include "event_emitter.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/resilience/retry_loop.hpp"
#include "tarnwick/resilience/transient.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {
namespace {

// The messages of one operation's events; an empty message is not reported.
struct RetryEvents {
  std::string_view retry;     // a transient failure, before the schedule is asked
  std::string_view terminal;  // a failure that is not transient
};

constexpr RetryEvents kInvokeEvents{"retrying transient error", "terminal error \u2014 not retrying"};
constexpr RetryEvents kEmbedQueryEvents{"RetryingEmbeddings.embed_query retry", "RetryingEmbeddings.embed_query terminal"};
constexpr RetryEvents kSilent{};

void report_event(const void* context, const core::Error& error, bool is_retryable) {
  const auto& events = *static_cast<const RetryEvents*>(context);
  if (!is_retryable && !events.terminal.empty()) {
    emit_event([&] { return Event{EventLevel::kWarning, events.terminal, {error_field(error)}}; });
  } else if (is_retryable && !events.retry.empty()) {
    emit_event([&] { return Event{EventLevel::kDebug, events.retry, {error_field(error)}}; });
  }
}

// The decorators' rule: transient failures are retried; a wait the failure
// asks for is not read.
RetryRules rules_of(const RetryEvents& events) {
  return RetryRules{.is_retryable = is_transient, .report = report_event, .context = &events};
}

}  // namespace

std::uint64_t fresh_backoff_seed() {
  thread_local std::mt19937_64 source(std::random_device{}());
  return source();
}

BackoffSchedule::BackoffSchedule(const RetryPolicy& policy, std::uint64_t seed)
    : policy_(policy), random_state_(seed) {}

std::optional<Duration> BackoffSchedule::next_wait() {
  if (handed_out_ >= policy_.max_times) return std::nullopt;
  const double max_ns = static_cast<double>(policy_.max_delay.count());
  if (handed_out_ == 0) {
    current_ns_ = static_cast<double>(policy_.min_delay.count());
  } else {
    if (current_ns_ < max_ns) current_ns_ *= static_cast<double>(policy_.factor);
    // A negative or undefined product (a factor below zero or not a number)
    // has no meaningful wait: it waits the cap, as overgrown waits do. A zero
    // factor leaves a zero wait, which stays zero.
    if (!(current_ns_ >= 0 && current_ns_ <= max_ns)) current_ns_ = max_ns;
  }
  ++handed_out_;
  double wait_ns = current_ns_;
  if (policy_.jitter) wait_ns = policy_.full_jitter ? wait_ns * uniform_unit() : wait_ns + wait_ns * uniform_unit();
  // Nanoseconds as a double are exact up to 2^53 (about 104 days); beyond the
  // largest duration the wait saturates.
  if (wait_ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(std::llround(wait_ns)));
}

double BackoffSchedule::uniform_unit() noexcept {
  // splitmix64: one 64-bit draw, of which the top 53 bits make a double in
  // [0, 1) (never 1, which a canonical float conversion may round up to).
  random_state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t mixed = random_state_;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
  mixed ^= mixed >> 31;
  return static_cast<double>(mixed >> 11) * 0x1.0p-53;
}

RetryingChatModel::RetryingChatModel(RetryPolicy policy, std::shared_ptr<core::ChatModel> inner)
    : policy_(policy), inner_(std::move(inner)) {}

core::ChatResponse RetryingChatModel::do_invoke(std::vector<core::Message> messages,
                                                const core::ChatOptions& options) {
  return retry_loop(policy_, rules_of(kInvokeEvents), [&] {
    // A fresh copy each time: an inner that consumes or changes its input
    // cannot affect the next attempt.
    const core::ChatOptions attempt_options = options;
    return inner_->invoke(messages, attempt_options);
  });
}

std::unique_ptr<core::ChatEventStream> RetryingChatModel::do_stream(std::vector<core::Message> messages,
                                                                    const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

RetryingEmbeddings::RetryingEmbeddings(RetryPolicy policy, std::shared_ptr<core::Embeddings> inner)
    : policy_(policy), inner_(std::move(inner)) {}

core::Embedding RetryingEmbeddings::do_embed_query(std::string_view text) {
  return retry_loop(policy_, rules_of(kEmbedQueryEvents), [&] {
    const std::string attempt_text(text);
    return inner_->embed_query(attempt_text);
  });
}

std::vector<core::Embedding> RetryingEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  return retry_loop(policy_, rules_of(kSilent), [&] {
    const std::vector<std::string> attempt_texts(texts.begin(), texts.end());
    return inner_->embed_documents(attempt_texts);
  });
}

}  // namespace tarnwick::resilience
