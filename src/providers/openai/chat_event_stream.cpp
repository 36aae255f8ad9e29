/*
 * Turns the server-sent events of a reply into chat items, one per call. do_next hands out what is
 * pending and calls read_more when the queue is empty. An ending or a caught failure sets
 * is_finished_ and drops the event source, so later calls drain the queue and then return nullopt.
 */
#include "chat_event_stream.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::providers::openai {
namespace {

constexpr std::string_view kEndMarker = "[DONE]";

}  // namespace

ChatEventStreamOverSse::ChatEventStreamOverSse(http::ReplyStream reply, std::string model)
    : events_(std::in_place, std::move(reply)), decoder_(std::move(model)) {}

std::optional<core::ChatStreamEvent> ChatEventStreamOverSse::do_next() {
  if (pending_.empty() && !is_finished_) read_more();
  if (pending_.empty()) return std::nullopt;
  core::ChatStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

void ChatEventStreamOverSse::read_more() {
  std::vector<core::ChatStreamEvent> decoded;
  // A chunk may decode to no item, so reading goes on until one does.
  while (decoded.empty()) {
    std::optional<http::SseEvent> event;
    try {
      event = events_->next();
    } catch (const http::SseError& failure) {
      is_finished_ = true;
      events_.reset();
      throw core::Error::provider(fmt::format("sse: {}", failure.what()));
    }
    // A reply that ends without the marker finishes like one that has it.
    if (!event || event->data == kEndMarker) {
      is_finished_ = true;
      events_.reset();
      pending_.emplace_back(core::ChatStreamEvent::Done{decoder_.finish()});
      return;
    }
    core::Json chunk;
    try {
      chunk = core::parse_json(event->data);
      // If this throws, items decoded from the same chunk are lost with it.
      decoder_.decode_chunk(chunk, decoded);
    } catch (const core::JsonError& failure) {
      is_finished_ = true;
      events_.reset();
      throw core::Error::provider(fmt::format("sse json: {}", failure.what()));
    } catch (const core::Error&) {
      is_finished_ = true;
      events_.reset();
      throw;
    }
  }
  for (core::ChatStreamEvent& item : decoded) pending_.push_back(std::move(item));
}

}  // namespace tarnwick::providers::openai
