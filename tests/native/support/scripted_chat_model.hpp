// Test doubles behind the core contracts: a chat model that answers from a
// script, a stream of prepared items, and a tool that records its calls.
// Header-only and thread-safe, for the native tests of any component; a
// test that includes it uses the JSON value, so it includes the full header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/tool.hpp"
#include "support/scripted_call_gate.hpp"

namespace tarnwick::testing {

// The messages of a one-turn conversation: the user says `text`.
inline std::vector<core::Message> ask(std::string text) {
  return {core::Message::from_text(core::Role::kUser, std::move(text))};
}

// An assistant reply with one text part.
inline core::ChatResponse text_reply(std::string text, std::string model = "scripted",
                                     core::FinishReason finish_reason = core::FinishReason::kStop) {
  core::ChatResponse response;
  response.message = core::Message::from_text(core::Role::kAssistant, std::move(text));
  response.finish_reason = finish_reason;
  response.model = std::move(model);
  return response;
}

// A stream over prepared items. An error item is thrown by next(), then the
// stream goes on. A hook, when set, runs before each item is returned (a test
// blocks there to hold the stream mid-way). Destruction is counted in
// `closed`, so a test sees that dropping a stream closed it.
class ScriptedStream final : public core::ChatEventStream {
 public:
  using BeforeItem = std::function<void(std::size_t item_idx)>;

  ScriptedStream(std::vector<core::ChatStreamItem> items, std::shared_ptr<std::atomic<int>> closed,
                 BeforeItem before_item = {})
      : items_(std::move(items)), closed_(std::move(closed)), before_item_(std::move(before_item)) {}
  ~ScriptedStream() override {
    if (closed_) closed_->fetch_add(1);
  }

  std::optional<core::ChatStreamEvent> do_next() override {
    if (next_idx_ >= items_.size()) return std::nullopt;
    if (before_item_) before_item_(next_idx_);
    core::ChatStreamItem& item = items_[next_idx_++];
    if (auto* error = std::get_if<core::Error>(&item)) throw *error;
    return std::get<core::ChatStreamEvent>(std::move(item));
  }

 private:
  std::vector<core::ChatStreamItem> items_;
  std::size_t next_idx_ = 0;
  std::shared_ptr<std::atomic<int>> closed_;
  BeforeItem before_item_;
};

// A chat model that answers from a script. Each invoke takes the next
// prepared outcome (a response or an error); with none left it echoes the
// text of the last message as "echo: {text}". Each stream takes the next
// prepared stream (its items, or an error that fails the opening); with none
// left it streams the echo as one delta and the done event. Every call is
// recorded. Before an invoke answers it runs its gate: a hook, a delay, or a
// wait that only cancellation ends. Safe for concurrent calls.
class ScriptedChatModel final : public core::ChatModel {
 public:
  struct Call {
    std::vector<core::Message> messages;
    core::ChatOptions options;
  };
  using Outcome = std::variant<core::ChatResponse, core::Error>;
  using StreamOutcome = std::variant<std::vector<core::ChatStreamItem>, core::Error>;

  explicit ScriptedChatModel(std::string name = "scripted") : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override {
    const ScriptedCallGate::InFlight in_flight = gate_.enter();
    std::optional<Outcome> outcome;
    std::function<void()> before_reply;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{messages, options});
      if (!replies_.empty()) {
        outcome = std::move(replies_.front());
        replies_.pop_front();
      }
      before_reply = before_reply_;
    }
    if (before_reply) before_reply();
    gate_.before_answer();
    if (!outcome) return echo(messages);
    if (auto* error = std::get_if<core::Error>(&*outcome)) throw *error;
    return std::get<core::ChatResponse>(std::move(*outcome));
  }

  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                const core::ChatOptions& options) override {
    std::optional<StreamOutcome> outcome;
    ScriptedStream::BeforeItem before_item;
    {
      std::lock_guard lock(mutex_);
      stream_calls_.push_back(Call{messages, options});
      if (!streams_.empty()) {
        outcome = std::move(streams_.front());
        streams_.pop_front();
      }
      before_item = before_item_;
    }
    if (!outcome) {
      core::ChatResponse reply = echo(messages);
      std::string text = reply.message.text();
      outcome = std::vector<core::ChatStreamItem>{core::ChatStreamEvent(core::ChatStreamEvent::Delta{std::move(text)}),
                                                  core::ChatStreamEvent(core::ChatStreamEvent::Done{std::move(reply)})};
    }
    if (auto* error = std::get_if<core::Error>(&*outcome)) throw *error;
    return std::make_unique<ScriptedStream>(std::get<std::vector<core::ChatStreamItem>>(std::move(*outcome)),
                                            closed_streams_, std::move(before_item));
  }

 public:
  void push_reply(core::ChatResponse response) { push(Outcome(std::move(response))); }
  void push_reply_text(std::string text) { push(Outcome(text_reply(std::move(text), name_))); }
  void push_error(core::Error error) { push(Outcome(std::move(error))); }
  // The next `count` invokes fail with `error`; the ones after them succeed.
  void push_errors(const core::Error& error, int count) {
    for (int call_idx = 0; call_idx < count; ++call_idx) push_error(error);
  }
  void push_stream(std::vector<core::ChatStreamItem> items) {
    std::lock_guard lock(mutex_);
    streams_.emplace_back(std::move(items));
  }
  void push_stream_error(core::Error error) {
    std::lock_guard lock(mutex_);
    streams_.emplace_back(std::move(error));
  }
  // Runs in every invoke after this call, before it answers (a test blocks
  // there to hold calls in flight).
  void set_before_reply(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_reply_ = std::move(hook);
  }
  // Runs before each item of every stream opened after this call.
  void set_before_stream_item(ScriptedStream::BeforeItem hook) {
    std::lock_guard lock(mutex_);
    before_item_ = std::move(hook);
  }

  // What every invoke does before it answers (see ScriptedCallGate).
  ScriptedCallGate& gate() { return gate_; }
  int in_flight() const { return gate_.in_flight(); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> stream_calls() const {
    std::lock_guard lock(mutex_);
    return stream_calls_;
  }
  int closed_streams() const { return closed_streams_->load(); }

 private:
  core::ChatResponse echo(const std::vector<core::Message>& messages) const {
    return text_reply("echo: " + (messages.empty() ? std::string() : messages.back().text()), name_);
  }
  void push(Outcome outcome) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(outcome));
  }

  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<Outcome> replies_;
  std::deque<StreamOutcome> streams_;
  std::vector<Call> calls_;
  std::vector<Call> stream_calls_;
  std::function<void()> before_reply_;
  ScriptedStream::BeforeItem before_item_;
  ScriptedCallGate gate_;
  const std::shared_ptr<std::atomic<int>> closed_streams_ = std::make_shared<std::atomic<int>>(0);
};

// A tool with a fixed schema whose run calls a function and records the
// arguments it was given. Safe for concurrent runs.
class RecordingTool final : public core::Tool {
 public:
  using Function = std::function<core::Json(const core::Json& arguments)>;

  RecordingTool(core::ToolSchema schema, Function function)
      : schema_(std::move(schema)), function_(std::move(function)) {}

  core::ToolSchema schema() const override {
    schema_calls_.fetch_add(1);
    return schema_;
  }

  std::vector<core::BoxedJson> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int schema_calls() const { return schema_calls_.load(); }

 private:
  core::Json do_run(core::Json arguments) override {
    {
      std::lock_guard lock(mutex_);
      runs_.emplace_back(arguments);
    }
    return function_(arguments);
  }

  const core::ToolSchema schema_;
  const Function function_;
  mutable std::atomic<int> schema_calls_{0};
  mutable std::mutex mutex_;
  std::vector<core::BoxedJson> runs_;
};

}  // namespace tarnwick::testing
