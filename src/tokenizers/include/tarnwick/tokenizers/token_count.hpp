// Token counts for budgets: count_tokens (one text), count_message_tokens (a
// conversation) and trim_messages (cut a conversation down to a budget).
//
// Counts come from the byte-pair encoding that the model name selects
// (encoding_for_model); any other name gets an estimate of one token per four
// bytes of UTF-8, rounded up. Tokenizers are built on first use and kept for
// the life of the process in one table by model name behind a lock; all names
// that select one encoding share that encoding's tables, so many names cost
// no more memory than one. Encoding itself runs outside the lock.
//
// All functions never fail and may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/tokenizers/encoding.hpp"

namespace tarnwick::core {
struct Message;
}

namespace tarnwick::tokenizers {

// The encoding a model name selects: one of the known names exactly ("gpt-4o",
// "gpt-4", "text-davinci-003", "gpt2", ...), else the first matching prefix
// ("o1-", "gpt-4o-", "gpt-4-", "ft:gpt-4", ...); names compare as exact bytes.
// nullopt for any other name ("o1", "gpt-4.1", "GPT-4o", "").
std::optional<EncodingId> encoding_for_model(std::string_view model);

// The tokenizer for `model` from the process-wide table, built and entered on
// first use (under the table's lock); null when the name selects no encoding,
// and then nothing is entered.
std::shared_ptr<const Encoding> tokenizer_for_model(std::string_view model);

// The tokens of `text` under the model's tokenizer, every special token
// written in the text counting as one; without a tokenizer, the UTF-8 length
// divided by 4 with any remainder counting as one more (0 for "").
std::uint64_t count_tokens(std::string_view model, std::string_view text);

// 2, plus for each message: the count of its text (Message::text) plus 4,
// plus for each tool call the count of its name and of its arguments as
// compact JSON text. Roles, ids, names, the cache mark and images count nothing.
std::uint64_t count_message_tokens(std::string_view model, std::span<const core::Message> messages);

// A copy of `messages` when its count is within max_tokens. Otherwise: every
// system message, in input order, followed by the longest run of the newest
// other messages (in input order) whose trial list (system messages plus the
// run) counts at most max_tokens; the newest non-system message is always
// kept. The input is not changed.
std::vector<core::Message> trim_messages(std::string_view model, std::span<const core::Message> messages,
                                         std::uint64_t max_tokens);

}  // namespace tarnwick::tokenizers
