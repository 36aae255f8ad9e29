// The Gmail loader: the messages of one mailbox through the Gmail REST API
// (ids listed 100 a page, then each message fetched), one document per
// message: the subject as a heading over the plain-text body, else the HTML
// body reduced to text, else the snippet; ids, headers, labels and snippet
// as metadata.
//
// Message replies are bounded at 16 MiB while they arrive (a larger message
// is skipped with a warning event, target "tarnwick_loaders::gmail"), a
// listed id "." or ".." is skipped the same way, and listing stops on a
// repeated page token or after 1,000 pages, with a warning. The token
// travels only as a bearer credential, no redirect is followed, and failure
// texts quote at most 1 KiB of a body with the token redacted.
//
// Thread-safety: as every loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct GmailSettings {
  std::optional<std::uint64_t> max_messages = 100;  // none: no limit; 0 behaves as 1
  std::string access_token;
  std::string user_id = "me";
  std::string base_url = "https://gmail.googleapis.com";
  std::optional<std::string> query;
  std::chrono::seconds timeout{30};
  bool include_body = true;
};

class GmailLoader final {
 public:
  explicit GmailLoader(GmailSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GmailSettings settings_;
};

// The decoded text of the first part of `wanted_type` (exact match), depth
// first in document order; a part whose data does not decode is searched
// through its own parts.
std::optional<std::string> gmail_find_part(const core::Json& part, std::string_view wanted_type);

// A part's `body.data`: white space removed, then URL-safe base64 without
// padding, else with canonical padding; the bytes must be UTF-8.
std::optional<std::string> gmail_decode_body(std::string_view data);

// The value of the first header object named `name` (ASCII case ignored)
// whose value is a string.
std::optional<std::string> gmail_header_value(const core::Json& headers, std::string_view name);

}  // namespace tarnwick::loaders::services
