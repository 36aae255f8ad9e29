// The OpenAI chat reply reader on arbitrary bytes: no crash, leak or hang,
// and the same outcome as parsing the text into the general value and reading
// the response from the tree: the same response, or the same failure with the
// same text (a JSON failure where the parse fails, else the provider error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/providers/openai/chat.hpp"

using tarnwick::core::ChatResponse;
using tarnwick::providers::openai::OpenAIChat;

namespace {

struct Outcome {
  std::optional<ChatResponse> response;
  std::string failure;
};

template <typename Read>
Outcome outcome_of(Read read) {
  Outcome outcome;
  try {
    outcome.response = read();
  } catch (const tarnwick::core::JsonError& error) {
    outcome.failure = std::string("json: ") + error.what();
  } catch (const tarnwick::core::Error& error) {
    outcome.failure = std::string("error: ") + error.what();
  }
  return outcome;
}

bool is_same(const ChatResponse& left, const ChatResponse& right) {
  return left.message == right.message && left.finish_reason == right.finish_reason && left.usage == right.usage &&
         left.model == right.model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome direct = outcome_of([&] { return OpenAIChat::read_reply(body, "fuzz"); });
  const Outcome through_tree =
      outcome_of([&] { return OpenAIChat::parse_reply(tarnwick::core::parse_json(body), "fuzz"); });
  if (direct.failure != through_tree.failure) std::abort();
  if (direct.response.has_value() != through_tree.response.has_value()) std::abort();
  if (direct.response && !is_same(*direct.response, *through_tree.response)) std::abort();
  return 0;
}
