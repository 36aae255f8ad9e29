/*
 * Refuses chat calls once a shared dollar total has reached a cap, and prices the calls that go
 * through. Both paths test the total before they touch the inner model. A plain call is priced as
 * soon as its response returns, while a stream is wrapped so that pricing happens as its events
 * are read or when the wrapper is destroyed. The wrapper holds its own references to the price
 * table and the total, so it needs nothing from the model that made it.
 */
#include "tarnwick/resilience/cost_cap.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "event_emitter.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::resilience {
namespace {

constexpr double kPerMillion = 1'000'000.0;
constexpr double kCacheWriteFactor = 1.25;
constexpr double kCacheReadFactor = 0.1;

// Yields the inner stream's items unchanged and charges the shared total
// once: from the final event's usage when it passes, otherwise (the stream
// ended or was dropped before it) from an estimate of what was sent and
// received. The cap is not tested again while it runs.
class CostCappedStream final : public core::ChatEventStream {
 public:
  CostCappedStream(std::unique_ptr<core::ChatEventStream> inner, std::shared_ptr<const observability::PriceTable> prices,
                   std::shared_ptr<CostTotal> total, std::string model_name, std::uint64_t prompt_tokens)
      : inner_(std::move(inner)),
        prices_(std::move(prices)),
        total_(std::move(total)),
        model_name_(std::move(model_name)),
        prompt_tokens_(prompt_tokens) {}

  ~CostCappedStream() override {
    inner_.reset();  // close the inner work first: the estimate does not need it
    try {
      // Does nothing when Done or the end of the stream was already charged. It matters for a
      // stream dropped early or one whose next() threw, since both leave is_charged_ false.
      charge_estimate();
    } catch (const std::exception&) {
      // Counting allocates; a destructor cannot report that it ran out.
    }
  }

 private:
  std::optional<core::ChatStreamEvent> do_next() override {
    std::optional<core::ChatStreamEvent> event = inner_->next();
    if (!event) {
      charge_estimate();
      return event;
    }
    if (const auto* done = event->get_if<core::ChatStreamEvent::Done>()) {
      if (!is_charged_) {
        // Set before pricing, so a throw in the next line cannot lead to an estimate being charged
        // as well.
        is_charged_ = true;
        total_->add(price_usage(*prices_, done->response.model, done->response.usage));
      }
    } else if (const auto* delta = event->get_if<core::ChatStreamEvent::Delta>()) {
      // Pieces are joined and counted once at the end, because a token may span two deltas and
      // counting them separately could give another number.
      received_ += delta->text;
    } else if (const auto* tool_delta = event->get_if<core::ChatStreamEvent::ToolCallDelta>()) {
      if (tool_delta->name) received_ += *tool_delta->name;
      if (tool_delta->arguments_delta) received_ += *tool_delta->arguments_delta;
    }
    return event;
  }

  void charge_estimate() {
    if (is_charged_) return;
    is_charged_ = true;
    core::Usage usage;
    // Clamped before the narrowing cast, which would otherwise wrap: 4294967296 tokens would
    // become 0.
    usage.prompt = static_cast<std::uint32_t>(std::min<std::uint64_t>(prompt_tokens_, UINT32_MAX));
    usage.completion = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(tokenizers::count_tokens(model_name_, received_), UINT32_MAX));
    total_->add(price_usage(*prices_, model_name_, usage));
  }

  std::unique_ptr<core::ChatEventStream> inner_;
  std::shared_ptr<const observability::PriceTable> prices_;
  std::shared_ptr<CostTotal> total_;
  std::string model_name_;       // the inner model's: the estimate's tokenizer and price
  std::uint64_t prompt_tokens_;  // the request's, counted before it was sent
  std::string received_;         // text and tool-call pieces so far, for the estimate
  bool is_charged_ = false;
};

}  // namespace

double price_usage(const observability::PriceTable& prices, std::string_view model, const core::Usage& usage) {
  const std::optional<observability::ModelPrice> price = observability::lookup_price(prices, model);
  if (!price) return 0.0;
  const double in = price->prompt;
  const double out = price->completion;
  // With a prompt price of 2 and a completion price of 10, 500,000 completion, 1,000,000 prompt,
  // 200,000 cache-write and 1,000,000 cache-read tokens cost 5 + 2 + 0.5 + 0.2 = 7.7 dollars. The
  // counts are added up, so cached tokens must not also be in usage.prompt.
  return (usage.completion * out / kPerMillion + usage.prompt * in / kPerMillion) +
         usage.cache_creation * in * kCacheWriteFactor / kPerMillion +
         usage.cache_read * in * kCacheReadFactor / kPerMillion;
}

// NaN fails the comparison with 0.0 just as a negative number does, so both end up as 0.
CostCappedChatModel::CostCappedChatModel(std::shared_ptr<core::ChatModel> inner, double max_usd,
                                         observability::PriceTable prices)
    : inner_(std::move(inner)),
      prices_(std::make_shared<const observability::PriceTable>(std::move(prices))),
      total_(std::make_shared<CostTotal>()),
      max_usd_(max_usd > 0.0 ? max_usd : 0.0) {}

double CostCappedChatModel::remaining_usd() const {
  // The total can pass the cap because charges come after the test: a cap of 1.00 with 1.20
  // charged leaves 0, not -0.20.
  const double remaining = max_usd_ - total_->read();
  return remaining > 0.0 ? remaining : 0.0;
}

double CostCappedChatModel::charge(const core::ChatResponse& response) {
  const double price = price_usage(*prices_, response.model, response.usage);
  total_->add(price);
  return price;
}

void CostCappedChatModel::check_cap() const {
  // Read once, so the message shows the same total that the test used.
  const double total = total_->read();
  if (total >= max_usd_) {
    throw core::Error::invalid_input(fmt::format(
        "CostCappedChatModel: cost cap exceeded (${:.4f} used, ${:.4f} limit)", total, max_usd_));
  }
}

core::ChatResponse CostCappedChatModel::do_invoke(std::vector<core::Message> messages,
                                                  const core::ChatOptions& options) {
  check_cap();
  core::ChatResponse response = inner_->invoke(std::move(messages), options);
  // Must stay outside the event builder below, which runs only when someone listens. Charging
  // first also means total_usd includes this call.
  const double call_usd = charge(response);
  emit_event([&] {
    return Event{EventLevel::kDebug,
                 "CostCappedChatModel charged",
                 {EventField{"model", response.model}, EventField{"call_usd", call_usd},
                  EventField{"total_usd", total_->read()}, EventField{"cap_usd", max_usd_}}};
  });
  return response;
}

std::unique_ptr<core::ChatEventStream> CostCappedChatModel::do_stream(std::vector<core::Message> messages,
                                                                      const core::ChatOptions& options) {
  check_cap();
  // Copied because name() returns a view, and the stream may outlive the inner model that owns the
  // text.
  std::string model_name(inner_->name());
  // Has to come before the messages are moved into the inner stream.
  const std::uint64_t prompt_tokens = tokenizers::count_message_tokens(model_name, messages);
  return std::make_unique<CostCappedStream>(inner_->stream(std::move(messages), options), prices_, total_,
                                            std::move(model_name), prompt_tokens);
}

}  // namespace tarnwick::resilience
