/*
 * Condenses a run of messages into one text by a single model call. The messages are flattened
 * into a transcript, placed in one of two prompts depending on whether an earlier summary exists,
 * and sent with fixed options.
 */
#include "tarnwick/memory/summarize_conversation.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"

namespace tarnwick::memory {

namespace {

constexpr std::string_view kSystemPrompt =
    "You are a meticulous note-taker. Produce concise factual summaries \u2014 no filler, no hedging, no apology. "
    "Preserve names, numbers, decisions verbatim.";
// The size counts bytes, so the dash takes three in UTF-8. Any edit that changes the prompt's
// length stops the build until this number is updated.
static_assert(kSystemPrompt.size() == 150);

// The first placeholder takes the earlier summary and the second the transcript; the call must
// pass them in that order.
constexpr std::string_view kUpdatePrompt =
    "Previous summary:\n{}\n\nNew conversation turns to incorporate:\n{}\n\n"
    "Update the summary so it reflects both the prior summary and the new turns. Stay terse \u2014 preserve facts, "
    "decisions, and unresolved questions. Drop pleasantries.";

constexpr std::string_view kDistillPrompt =
    "Conversation transcript:\n{}\n\n"
    "Distill into a brief summary that preserves facts, decisions, and unresolved questions so a future assistant "
    "can pick up the thread. Stay terse \u2014 drop pleasantries.";

constexpr float kTemperature = 0.0F;
constexpr std::uint32_t kMaxTokens = 800;

// Writes one "role: text" entry per message, with newlines between entries and none at the end.
std::string transcript_of(std::span<const core::Message> messages) {
  std::string transcript;
  for (std::size_t message_idx = 0; message_idx < messages.size(); ++message_idx) {
    if (message_idx > 0) transcript += '\n';
    transcript += core::role_name(messages[message_idx].role);
    transcript += ": ";
    transcript += messages[message_idx].text();
  }
  return transcript;
}

}  // namespace

std::string summarize_conversation(core::ChatModel& model, std::span<const core::Message> messages,
                                   std::optional<std::string_view> prior_summary) {
  // With nothing new to fold in, the earlier summary is returned unchanged and the model is not
  // called.
  if (messages.empty()) return std::string(prior_summary.value_or(""));
  const std::string transcript = transcript_of(messages);
  // An empty earlier summary counts as none, so the prompt does not show a blank section.
  const bool has_prior = prior_summary && !prior_summary->empty();
  std::string prompt = has_prior ? fmt::format(fmt::runtime(kUpdatePrompt), *prior_summary, transcript)
                                 : fmt::format(fmt::runtime(kDistillPrompt), transcript);
  std::vector<core::Message> request;
  request.push_back(core::Message::from_text(core::Role::kSystem, std::string(kSystemPrompt)));
  request.push_back(core::Message::from_text(core::Role::kUser, std::move(prompt)));
  core::ChatOptions options;
  options.temperature = kTemperature;
  options.max_tokens = kMaxTokens;
  std::string summary = model.invoke(std::move(request), options).message.text();
  // An empty answer is an error, so a caller cannot replace a good summary with nothing.
  if (summary.empty()) throw core::Error::other("summarize_conversation: empty summary");
  return summary;
}

}  // namespace tarnwick::memory
