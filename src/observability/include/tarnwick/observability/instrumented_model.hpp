// A chat-model decorator that reports every call of the model it wraps on a
// callback bus and changes nothing else: arguments pass through, results and
// errors come back unchanged.
//
// invoke emits a start event, then an end event with the response's usage or
// an error event with the error's display text. stream emits a start event
// only, whether or not the stream opens; its items pass through untouched.
// batch (the contract's own) runs invoke per conversation, so each one run
// yields start then end or error.
//
//   auto [events, drain] = bus.start();
//   auto model = std::make_shared<InstrumentedChatModel>(inner, events);
//
// Thread-safety: as any chat model, callable from many threads at once; the
// events of concurrent calls interleave in the order the bus accepted them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/observability/callback.hpp"

namespace tarnwick::observability {

class CostTracker;

class InstrumentedChatModel final : public core::ChatModel {
 public:
  // REQUIRES: inner is not null. The sender keeps the bus's drain task
  // alive for as long as this model lives.
  InstrumentedChatModel(std::shared_ptr<core::ChatModel> inner, CallbackSender events);

  // The wrapped model's name.
  std::string_view name() const override;
  std::string cache_identity() const override { return inner_->cache_identity(); }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  CallbackSender events_;
};

// What a chat object keeps after instrumenting its model: the instrumented
// model that replaces it, and the drain task that belongs to the object.
struct Instrumentation {
  std::shared_ptr<core::ChatModel> model;
  runtime::JoinHandle<void> drain;
};

// Starts a bus of 256 events and 16 ms with `tracker` as its subscriber and
// wraps `inner` in an InstrumentedChatModel over it: what the chat classes'
// instrument does. Throws runtime::RuntimeBuildError.
Instrumentation instrument(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<CostTracker> tracker);

}  // namespace tarnwick::observability
