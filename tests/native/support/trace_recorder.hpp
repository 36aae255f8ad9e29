// A trace subscriber for native tests: installed for the life of the
// recorder (every level, every target), it keeps each event as a line
// "LEVEL target message field=value ...". Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/trace/trace.hpp"

namespace tarnwick::testing {

class TraceRecorder {
 public:
  TraceRecorder() : subscriber_(std::make_shared<Subscriber>()) { trace::TEST_replace_subscriber(subscriber_); }
  ~TraceRecorder() { trace::TEST_replace_subscriber(nullptr); }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Every event so far, in emission order.
  std::vector<std::string> lines() const { return subscriber_->lines(); }
  // The events of one target.
  std::vector<std::string> lines_of(std::string_view target) const {
    std::vector<std::string> selected;
    for (std::string& line : lines()) {
      const std::size_t space = line.find(' ');
      if (line.compare(space + 1, target.size() + 1, std::string(target) + " ") == 0) selected.push_back(line);
    }
    return selected;
  }

 private:
  class Subscriber final : public trace::Subscriber {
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
    std::vector<std::string> lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace tarnwick::testing
