// Helpers for the tests of the model providers: the text of the error a call
// throws, a stream drained into its events and error texts, the pieces of a
// scripted reply for the fakes of tests/fakes, request bodies compared, and
// stream decoders driven over event data. Header-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::testing {

// The display text of the core error `call` throws, or "" when it succeeds.
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Reads `stream` to its end: the events in order into `events` (when given),
// the texts of its error items returned.
inline std::vector<std::string> drain(core::ChatEventStream& stream,
                                      std::vector<core::ChatStreamEvent>* events = nullptr) {
  std::vector<std::string> errors;
  for (;;) {
    std::optional<core::ChatStreamItem> item = stream.next_item();
    if (!item) return errors;
    if (const auto* error = std::get_if<core::Error>(&*item)) {
      errors.emplace_back(error->what());
    } else if (events != nullptr) {
      events->push_back(std::get<core::ChatStreamEvent>(*item));
    }
  }
}

// A piece of raw bytes, which need not be UTF-8.
inline nlohmann::json raw_piece(std::string_view bytes, int delay_ms = 0) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return {{"hex", hex}, {"delay_ms", delay_ms}};
}

// A reply streaming one event per piece: each data text as "data: {}", after
// an "event: {}" line when `names` gives one at the same position.
inline nlohmann::json sse_reply(const std::vector<std::string>& datas, int delay_ms = 0,
                                const std::vector<std::string>& names = {}) {
  nlohmann::json pieces = nlohmann::json::array();
  for (std::size_t index = 0; index < datas.size(); ++index) {
    std::string event = index < names.size() && !names[index].empty() ? "event: " + names[index] + "\n" : "";
    pieces.push_back({{"data", event + "data: " + datas[index] + "\n\n"}, {"delay_ms", delay_ms}});
  }
  return {{"headers", {{"Content-Type", "text/event-stream"}}}, {"pieces", pieces}};
}

// The final response of a drained stream's events; fails the test when the
// last event is not the final response.
inline const core::ChatResponse* done_of(const std::vector<core::ChatStreamEvent>& events) {
  if (events.empty()) return nullptr;
  const auto* done = events.back().get_if<core::ChatStreamEvent::Done>();
  return done == nullptr ? nullptr : &done->response;
}

// A tool call of the shared conversation types.
inline core::ToolCall tool_call(std::string id, std::string name, core::Json arguments) {
  core::ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

// A request body as written, against `expected` read and written again (so
// that an expectation may be laid out readably).
inline void expect_body(const core::Json& body, std::string_view expected) {
  EXPECT_EQ(core::to_json_text(body), core::to_json_text(nlohmann::json::parse(expected)));
}

// The items and the final response of a stream decoder fed `datas`, one
// event's data each.
struct Decoded {
  std::vector<core::ChatStreamEvent> events;
  core::ChatResponse response;
};

template <typename Decoder>
Decoded decode_all(const std::vector<std::string>& datas, const std::string& model) {
  Decoder decoder(model);
  Decoded decoded;
  for (const std::string& data : datas) decoder.decode(data, decoded.events);
  decoded.response = decoder.finish();
  return decoded;
}

}  // namespace tarnwick::testing
