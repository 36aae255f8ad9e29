// The Slack loader: the message history of one channel through the Slack
// Web API (conversations.history, 100 messages a page), one document per
// message with text, each threaded message optionally followed by its
// replies (conversations.replies, one request of up to 1,000: a thread the
// service reports as longer is noted by a warning event, target
// "tarnwick_loaders::slack").
//
// The token travels only as a bearer credential, no redirect is followed,
// failure texts quote at most 1 KiB of a body with the token redacted, and
// history paging stops on a repeated cursor or after 1,000 pages, with a
// warning event.
//
// Thread-safety: as every loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct SlackSettings {
  std::optional<std::uint64_t> max_messages = 1000;  // none: no limit; 0 behaves as 1
  std::string api_key;
  std::string channel_id;
  std::string base_url = "https://slack.com/api";
  std::optional<std::string> oldest;
  std::optional<std::string> latest;
  std::chrono::seconds timeout{30};
  bool include_threads = false;
};

class SlackLoader final {
 public:
  explicit SlackLoader(SlackSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  SlackSettings settings_;
};

// The document of one message: nullopt unless it is an object with a
// non-empty `text`.
std::optional<core::Document> slack_message_to_document(const SlackSettings& settings, const core::Json& message);

}  // namespace tarnwick::loaders::services
