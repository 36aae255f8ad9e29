#include "tarnwick/tokenizers/token_count.hpp"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::tokenizers {
namespace {

// The process-wide table of tokenizers: entries by model name (exact bytes),
// each pointing at the one built Encoding of the encoding the name selects.
// Created on first use and never emptied; only successful builds are entered.
class TokenizerCache {
 public:
  std::shared_ptr<const Encoding> find_or_build(std::string_view model) {
    std::lock_guard lock(mutex_);
    if (auto found = by_model_.find(model); found != by_model_.end()) return found->second;
    std::optional<EncodingId> id = encoding_for_model(model);
    if (!id) return nullptr;
    // Built while the lock is held: two new names never build at the same time.
    std::shared_ptr<const Encoding>& built = by_encoding_[static_cast<std::size_t>(*id)];
    if (!built) built = Encoding::build(*id);
    by_model_.emplace(std::string(model), built);
    return built;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Encoding>, std::less<>> by_model_;  // guarded by mutex_
  std::array<std::shared_ptr<const Encoding>, kEncodingCount> by_encoding_;      // guarded by mutex_
};

TokenizerCache& cache() {
  static TokenizerCache* instance = new TokenizerCache();  // never destroyed: usable until the process ends
  return *instance;
}

std::uint64_t estimate(std::string_view text) { return text.size() / 4 + (text.size() % 4 != 0); }

std::uint64_t count_with(const Encoding* encoding, std::string_view text) {
  return encoding != nullptr ? encoding->count(text) : estimate(text);
}

// One message's share of count_message_tokens: the formula is 2 plus the sum
// of these terms, which lets trimming add trial lists up incrementally.
std::uint64_t message_term(const Encoding* encoding, const core::Message& message) {
  std::uint64_t term = count_with(encoding, message.text()) + 4;
  for (const core::ToolCall& call : message.tool_calls) {
    term += count_with(encoding, call.name) + count_with(encoding, core::to_json_text(*call.arguments));
  }
  return term;
}

constexpr std::uint64_t kListOverhead = 2;

}  // namespace

std::shared_ptr<const Encoding> tokenizer_for_model(std::string_view model) { return cache().find_or_build(model); }

std::uint64_t count_tokens(std::string_view model, std::string_view text) {
  std::shared_ptr<const Encoding> encoding = tokenizer_for_model(model);
  return count_with(encoding.get(), text);
}

std::uint64_t count_message_tokens(std::string_view model, std::span<const core::Message> messages) {
  std::shared_ptr<const Encoding> encoding = tokenizer_for_model(model);
  std::uint64_t total = kListOverhead;
  for (const core::Message& message : messages) total += message_term(encoding.get(), message);
  return total;
}

std::vector<core::Message> trim_messages(std::string_view model, std::span<const core::Message> messages,
                                         std::uint64_t max_tokens) {
  std::shared_ptr<const Encoding> encoding = tokenizer_for_model(model);
  std::vector<std::uint64_t> terms;
  terms.reserve(messages.size());
  std::uint64_t total = kListOverhead;
  for (const core::Message& message : messages) {
    terms.push_back(message_term(encoding.get(), message));
    total += terms.back();
  }
  if (total <= max_tokens) return std::vector<core::Message>(messages.begin(), messages.end());

  std::vector<std::size_t> others;  // indices of the non-system messages, in order
  std::uint64_t system_total = 0;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (messages[index].role == core::Role::kSystem) {
      system_total += terms[index];
    } else {
      others.push_back(index);
    }
  }
  // Walk from the newest: the newest always stays; the first that does not
  // fit ends the walk (older, smaller messages are not tried).
  std::size_t kept_from = others.size();
  std::uint64_t kept_total = 0;
  while (kept_from > 0) {
    std::size_t candidate = others[kept_from - 1];
    std::uint64_t trial = kListOverhead + system_total + terms[candidate] + kept_total;
    if (kept_from != others.size() && trial > max_tokens) break;
    kept_total += terms[candidate];
    --kept_from;
  }

  std::vector<core::Message> trimmed;
  trimmed.reserve(messages.size() - others.size() + (others.size() - kept_from));
  for (const core::Message& message : messages) {
    if (message.role == core::Role::kSystem) trimmed.push_back(message);
  }
  for (std::size_t position = kept_from; position < others.size(); ++position) {
    trimmed.push_back(messages[others[position]]);
  }
  return trimmed;
}

}  // namespace tarnwick::tokenizers
