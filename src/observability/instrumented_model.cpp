/*
 * Reports chat-model calls by building time-stamped events and emitting them around the forwarded
 * call. The start event is stamped and emitted before the inner model is called, so its timestamp
 * precedes that model's work. A factory connects a tracker to a new bus and moves the bus's sender
 * into the wrapper.
 */
#include "tarnwick/observability/instrumented_model.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "tarnwick/observability/cost_tracker.hpp"

namespace tarnwick::observability {

namespace {

ChatModelEvent event_of(std::string model, CallbackPhase phase) {
  ChatModelEvent event;
  event.model = std::move(model);
  event.phase = phase;
  event.timestamp_ms = wall_clock_ms();
  return event;
}

}  // namespace

InstrumentedChatModel::InstrumentedChatModel(std::shared_ptr<core::ChatModel> inner, CallbackSender events)
    : inner_(std::move(inner)), events_(std::move(events)) {
  assert(inner_ && "InstrumentedChatModel needs a model");
}

std::string_view InstrumentedChatModel::name() const { return inner_->name(); }

core::ChatResponse InstrumentedChatModel::do_invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options) {
  // One copy of the name for every event of this call, read once.
  const std::string model(inner_->name());
  events_.emit(event_of(model, CallbackPhase::kStart));
  try {
    core::ChatResponse response = inner_->invoke(std::move(messages), options);
    ChatModelEvent end = event_of(model, CallbackPhase::kEnd);
    // Copied, not moved, because the caller still receives the whole response.
    end.usage = response.usage;
    events_.emit(std::move(end));
    return response;
  } catch (const core::Error& error) {
    ChatModelEvent failed = event_of(model, CallbackPhase::kError);
    failed.error = error.what();
    events_.emit(std::move(failed));
    // Rethrows the caught object itself, so the caller sees its original dynamic type, not a
    // core::Error slice.
    throw;
  }
}

std::unique_ptr<core::ChatEventStream> InstrumentedChatModel::do_stream(std::vector<core::Message> messages,
                                                                        const core::ChatOptions& options) {
  events_.emit(event_of(std::string(inner_->name()), CallbackPhase::kStart));
  return inner_->stream(std::move(messages), options);
}

Instrumentation instrument(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<CostTracker> tracker) {
  // The bus is local and ends on return; the sender moved into the model keeps the drain task
  // running. Subscribing before start means no dispatch can miss the tracker.
  CallbackBus bus(CallbackBusOptions{});
  bus.subscribe(std::move(tracker));
  CallbackBus::Started started = bus.start();
  return Instrumentation{std::make_shared<InstrumentedChatModel>(std::move(inner), std::move(started.sender)),
                         std::move(started.drain)};
}

}  // namespace tarnwick::observability
