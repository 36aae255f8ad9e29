// An embedder that answers from a script, for the native tests of any
// component. Each call (embed_query or embed_documents) takes the next
// prepared failure, if any; otherwise it succeeds with vectors made from the
// texts: element 0 is the text's length in bytes, element k the tag plus k
// (the tag tells embedders apart). Every call is recorded, and runs the gate
// (a hook, a delay, or a wait that only cancellation ends) before it answers.
// Name and dimensions can be changed between calls. Safe for concurrent calls.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_call_gate.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::testing {

class ScriptedEmbeddings final : public core::Embeddings {
 public:
  struct Call {
    bool is_query = false;            // embed_query, or embed_documents
    std::vector<std::string> texts;   // the query's one text, or the documents
  };

  ScriptedEmbeddings(std::string name, std::size_t dimensions, float tag = 0)
      : name_(std::move(name)), dimensions_(dimensions), tag_(tag) {}

  std::string_view name() const override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  std::size_t dimensions() const override {
    std::lock_guard lock(mutex_);
    return dimensions_;
  }

  // REQUIRES: no view of the old name is in use.
  void set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  void set_dimensions(std::size_t dimensions) {
    std::lock_guard lock(mutex_);
    dimensions_ = dimensions;
  }
  // The next call fails with `error`; `count` such calls with push_errors.
  void push_error(core::Error error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  void push_errors(const core::Error& error, int count) {
    for (int call_idx = 0; call_idx < count; ++call_idx) push_error(error);
  }

  ScriptedCallGate& gate() { return gate_; }
  int in_flight() const { return gate_.in_flight(); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The vector this embedder answers for `text`.
  core::Embedding vector_for(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return vector_locked(text);
  }

 private:
  core::Embedding do_embed_query(std::string_view text) override {
    const ScriptedCallGate::InFlight in_flight = gate_.enter();
    const std::string texts[] = {std::string(text)};
    answer(true, texts);
    return vector_for(text);
  }

  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override {
    const ScriptedCallGate::InFlight in_flight = gate_.enter();
    answer(false, texts);
    std::vector<core::Embedding> vectors;
    for (const std::string& text : texts) vectors.push_back(vector_for(text));
    return vectors;
  }

  // Records the call, runs the gate, then throws the next prepared failure.
  void answer(bool is_query, std::span<const std::string> texts) {
    std::optional<core::Error> failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{is_query, std::vector<std::string>(texts.begin(), texts.end())});
      if (!failures_.empty()) {
        failure = std::move(failures_.front());
        failures_.pop_front();
      }
    }
    gate_.before_answer();
    if (failure) throw *failure;
  }

  core::Embedding vector_locked(std::string_view text) const {
    core::Embedding vector(dimensions_, tag_);
    for (std::size_t element_idx = 0; element_idx < vector.size(); ++element_idx) {
      vector[element_idx] = element_idx == 0 ? static_cast<float>(text.size()) : tag_ + static_cast<float>(element_idx);
    }
    return vector;
  }

  mutable std::mutex mutex_;
  std::string name_;                   // guarded by mutex_
  std::size_t dimensions_;             // guarded by mutex_
  const float tag_;
  std::deque<core::Error> failures_;   // guarded by mutex_
  std::vector<Call> calls_;            // guarded by mutex_
  ScriptedCallGate gate_;
};

}  // namespace tarnwick::testing
