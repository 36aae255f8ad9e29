// Repairing model output that failed to parse by asking a chat model to
// reformat it, and parsing with a bounded number of such repairs.
//
// Each repair request is two messages: a fixed system text ("You are a
// strict output formatter. ...") and a user message holding the parse error,
// the previous output and, when given, the expected format. The model's
// answer comes back exactly as written (no trimming, no code-fence removal).
//
// Blocking, like ChatModel::invoke; any thread, at the same time (calls
// share only the model). Attempts within one call are strictly sequential.
//
//   core::Json value = parse_json_with_retry(model, raw, json_format_instructions(""), 1, {});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::parsers {

// The two messages of a repair request. `instructions` may be empty (then
// the request carries no format section).
std::vector<core::Message> fix_request(std::string_view raw, std::string_view error, std::string_view instructions);

// Sends one repair request with `options` and returns the reply text.
// Throws the model's core::Error unchanged.
std::string fix_with_llm(const std::shared_ptr<core::ChatModel>& model, std::string_view raw, std::string_view error,
                         std::string_view instructions, const core::ChatOptions& options);

// Runs `parse` on `raw`; on a core::Error asks the model (fix_with_llm with
// the error's display text) and parses its answer, up to `max_retries`
// model calls (max_retries + 1 parses). Returns the first parsed value.
// Throws the last parse error once the attempts are spent, or the model's
// error as soon as a repair call fails.
template <class Parse>
auto parse_with_retry(const std::shared_ptr<core::ChatModel>& model, std::string raw, Parse&& parse,
                      std::string_view instructions, std::uint64_t max_retries, const core::ChatOptions& options)
    -> decltype(parse(std::string_view())) {
  std::string current = std::move(raw);
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::string error_text;
    try {
      return parse(std::string_view(current));
    } catch (const core::Error& error) {
      if (attempt == max_retries) throw;
      error_text = error.what();
    }
    current = fix_with_llm(model, current, error_text, instructions, options);
  }
}

// The whole text read as one JSON value (whitespace around it allowed, the
// reader's nesting limit of 128 applies). Throws core::Error::serialization
// with the reader's message.
core::Json parse_whole_json(std::string_view text);

// "valid JSON matching this schema: " + hint, or, for an empty hint,
// "valid JSON (object, array, or scalar)".
std::string json_format_instructions(std::string_view schema_hint);

// parse_with_retry with parse_whole_json as the parse step.
core::Json parse_json_with_retry(const std::shared_ptr<core::ChatModel>& model, std::string raw,
                                 std::string_view instructions, std::uint64_t max_retries,
                                 const core::ChatOptions& options);

}  // namespace tarnwick::parsers
