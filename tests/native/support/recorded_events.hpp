// A trace subscriber for tests that records every event as one line,
// "LEVEL target message name=value ...", and opens no spans. Install it with
// trace::TEST_replace_subscriber for the length of a test. Header-only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/trace/trace.hpp"

namespace tarnwick::testing {

class RecordedEvents final : public trace::Subscriber {
 public:
  trace::Level max_level() const noexcept override { return trace::Level::kTrace; }
  bool is_enabled(const trace::Callsite&) const noexcept override { return true; }
  void on_event(const trace::Callsite& callsite, trace::Fields fields, trace::SpanRecord*) noexcept override {
    std::string line = std::string(trace::level_name(callsite.level)) + " " + std::string(callsite.target) + " " +
                       std::string(callsite.name);
    for (const trace::Field& field : fields) line += " " + std::string(field.name) + "=" + field.value.to_string();
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::shared_ptr<trace::SpanRecord> open_span(const trace::Callsite&, trace::Fields,
                                               trace::SpanRecord*) noexcept override {
    return nullptr;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwick::testing
