// Responses that use every field of the stored encoding, shared by the
// encoding, memory-cache and SQLite tests, and the helpers the backend tests
// share.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::cache::testing {

// An assistant reply with text, images of both source kinds, two tool calls,
// both optional texts, the cache mark, every usage count and a finish reason
// other than the default.
inline core::ChatResponse full_response() {
  core::ChatResponse response;
  core::Message& message = response.message;
  message.role = core::Role::kAssistant;
  message.content.push_back(core::ContentPart::from_text("Here: 😀 \"x\"\n"));
  message.content.push_back(core::ContentPart::from_image(core::ImageSource::from_url("https://e.com/a.png")));
  message.content.push_back(
      core::ContentPart::from_image(core::ImageSource::from_base64("image/png", "iVBORw0KGgo=")));
  message.tool_calls.push_back({"c1", "search", core::Json::parse(R"({"q":"x","n":[1,-2,2.5,null,true]})")});
  message.tool_calls.push_back({"c2", "noop", core::Json("text")});
  message.tool_call_id = "c0";
  message.name = "bot";
  message.cache = true;
  response.finish_reason = core::FinishReason::kToolCalls;
  response.usage = {11, 22, 33, 44, 55};
  response.model = "gpt-test";
  return response;
}

// A plain assistant reply: `text` from model "m", nothing else set.
inline core::ChatResponse reply(std::string text) {
  core::ChatResponse response;
  response.message = core::Message::from_text(core::Role::kAssistant, std::move(text));
  response.model = "m";
  return response;
}

// What `operation` threw, as its display text; "(no error)" when it returned.
inline std::string error_text(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace tarnwick::cache::testing
