// PII-scrubbing chat model: passes the text of user messages (and, when
// asked, of system messages) through a PiiScrubber before the inner model
// sees them, and, when asked, the text of the reply of invoke. Assistant and
// tool messages, tool-call arguments and images pass untouched; each text
// part is scrubbed on its own (a finding split across parts is not seen).
// Streamed replies are never scrubbed.
//
// Thread safety: set up (setters) before it is shared, then only read; each
// call scrubs its own copy of the messages.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/resilience/pii_scrubber.hpp"

namespace tarnwick::resilience {

class PiiScrubbingChatModel final : public core::ChatModel {
 public:
  // The built-in scrubber; user messages scrubbed, nothing else.
  explicit PiiScrubbingChatModel(std::shared_ptr<core::ChatModel> inner);

  void set_scrubber(std::shared_ptr<const PiiScrubber> scrubber) { scrubber_ = std::move(scrubber); }
  void set_scrub_system(bool scrub_system) noexcept { scrub_system_ = scrub_system; }
  void set_scrub_outputs(bool scrub_outputs) noexcept { scrub_outputs_ = scrub_outputs; }

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override {
    const std::string inner[] = {inner_->cache_identity()};
    return core::wrapped_identity("pii_scrubbing", inner);
  }
  const PiiScrubber& scrubber() const noexcept { return *scrubber_; }
  bool scrub_system() const noexcept { return scrub_system_; }
  bool scrub_outputs() const noexcept { return scrub_outputs_; }

  // The messages, in order, with the text parts of the selected ones
  // scrubbed; everything else copied unchanged.
  std::vector<core::Message> scrub_messages(std::vector<core::Message> messages) const;

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  void scrub_text_parts(core::Message& message) const;

  std::shared_ptr<core::ChatModel> inner_;
  std::shared_ptr<const PiiScrubber> scrubber_;
  bool scrub_user_ = true;  // no setter turns it off
  bool scrub_system_ = false;
  bool scrub_outputs_ = false;
};

}  // namespace tarnwick::resilience
