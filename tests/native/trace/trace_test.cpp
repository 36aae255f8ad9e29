/*
 * Drives the tracing macros against a subscriber that turns each event and span transition into a
 * line of text, then compares the lines in order. The subscriber is process-wide state, so a test
 * installs its own and the fixture removes it afterwards. The current span is kept per thread:
 * opening a span makes it the parent of later events and spans on that thread until its scope
 * ends. A counter in the argument expressions shows whether field values were evaluated at all.
 */
#include "tarnwick/trace/trace.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::trace {
namespace {

// Records what reaches it as text lines.
class RecordingSubscriber final : public Subscriber {
 public:
  explicit RecordingSubscriber(Level max) : max_(max) {}

  // Holds its subscriber by reference, so the subscriber must outlive its spans. The tests declare
  // the shared pointer before any span, and locals are destroyed in reverse order.
  struct Record final : SpanRecord {
    Record(RecordingSubscriber& owner, std::string name) : owner(owner), name(std::move(name)) {}
    void enter() noexcept override { owner.add("enter " + name); }
    void exit() noexcept override { owner.add("exit " + name); }
    void close() noexcept override { owner.add("close " + name); }
    RecordingSubscriber& owner;
    std::string name;
  };

  Level max_level() const noexcept override { return max_; }
  // A second gate after the maximum level: it turns away one target whatever its level, which lets
  // a test tell the two gates apart.
  bool is_enabled(const Callsite& callsite) const noexcept override { return callsite.target != "quiet"; }
  void on_event(const Callsite& callsite, Fields fields, SpanRecord* parent) noexcept override {
    std::string line = std::string(level_name(callsite.level)) + " " + std::string(callsite.target) + " " +
                       std::string(callsite.name);
    for (const Field& field : fields) line += " " + std::string(field.name) + "=" + field.value.to_string();
    // The downcast holds because open_span below makes nothing but Record objects, and the parent
    // handed in comes from there.
    if (parent != nullptr) line += " in " + static_cast<Record*>(parent)->name;
    add(line);
  }
  std::shared_ptr<SpanRecord> open_span(const Callsite& callsite, Fields fields,
                                        SpanRecord* parent) noexcept override {
    std::string name(callsite.name);
    for (const Field& field : fields) name += "[" + field.value.to_string() + "]";
    // Field values become part of the span's name, so two spans from the same name stay
    // distinguishable: "node" with fields "b" and 3 is recorded as "node[b][3]".
    add("open " + name + (parent != nullptr ? " in " + static_cast<Record*>(parent)->name : ""));
    return std::make_shared<Record>(*this, name);
  }

  void add(std::string line) {
    // Events may arrive from several threads, so writing and reading the lines take the same
    // mutex.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can compare it while recording goes on.
    return lines_;
  }

 private:
  Level max_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class TraceTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so no subscriber leaks into the next one.
  void TearDown() override { TEST_replace_subscriber(nullptr); }
};

// Counts calls of the function below. It is shared by the tests, so each one that reads it resets
// it first.
int evaluations = 0;
int counted(int value) {
  ++evaluations;
  return value;
}

TEST_F(TraceTest, WithoutSubscriberNothingIsEvaluated) {
  evaluations = 0;
  // The argument has a side effect on purpose: if the macro evaluated its fields with no
  // subscriber present, the counter would move.
  TARNWICK_ERROR("t", "event", {"value", counted(1)});
  auto span = TARNWICK_SPAN(Level::kError, "t", "span", {"value", counted(2)});
  EXPECT_EQ(evaluations, 0);
  EXPECT_FALSE(span.is_recorded());
  EXPECT_EQ(current_span(), nullptr);
}

TEST_F(TraceTest, LevelsAboveTheSubscribersMaximumAreNotEvaluated) {
  auto subscriber = std::make_shared<RecordingSubscriber>(Level::kInfo);
  TEST_replace_subscriber(subscriber);
  evaluations = 0;
  TARNWICK_DEBUG("t", "hidden", {"value", counted(1)});
  TARNWICK_INFO("t", "shown", {"value", counted(2)});
  TARNWICK_WARN("quiet", "filtered by target");
  // Only the info event's field counts. The debug event is stopped by the maximum level before its
  // argument runs, and the warning has no fields.
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(subscriber->lines(), std::vector<std::string>{"INFO t shown value=2"});
}

TEST_F(TraceTest, EventsCarryTypedFieldsAndTheirCurrentSpan) {
  auto subscriber = std::make_shared<RecordingSubscriber>(Level::kTrace);
  TEST_replace_subscriber(subscriber);
  const std::string model = "gpt-4o";
  {
    auto outer = TARNWICK_SPAN(Level::kInfo, "g", "node", {"name", "a"});
    {
      // Opened while the outer span is current, so it is recorded as its child. Leaving the inner
      // block exits and closes it, which makes the outer span current again for the trace event
      // below.
      auto inner = TARNWICK_SPAN(Level::kInfo, "g", "node", {"name", "b"}, {"step", std::uint64_t{3}});
      TARNWICK_DEBUG("p", "call", {"model", model}, {"n", -2}, {"ok", true}, {"ratio", 0.5});
    }
    TARNWICK_TRACE("p", "after");
  }
  TARNWICK_WARN("p", "outside");
  const std::vector<std::string> expected = {
      "open node[a]",
      "enter node[a]",
      "open node[b][3] in node[a]",
      "enter node[b][3]",
      "DEBUG p call model=gpt-4o n=-2 ok=true ratio=0.5 in node[b][3]",
      "exit node[b][3]",
      "close node[b][3]",
      "TRACE p after in node[a]",
      "exit node[a]",
      "close node[a]",
      "WARN p outside",
  };
  EXPECT_EQ(subscriber->lines(), expected);
  EXPECT_EQ(current_span(), nullptr);
}

TEST_F(TraceTest, CurrentSpanIsPerThread) {
  auto subscriber = std::make_shared<RecordingSubscriber>(Level::kTrace);
  TEST_replace_subscriber(subscriber);
  auto span = TARNWICK_SPAN(Level::kInfo, "g", "main");
  // Joining at once fixes the order of the two events. The thread starts without a current span,
  // so its line carries no " in main".
  std::thread([] { TARNWICK_INFO("p", "elsewhere"); }).join();
  TARNWICK_INFO("p", "here");
  const auto lines = subscriber->lines();
  EXPECT_EQ(lines[2], "INFO p elsewhere");
  EXPECT_EQ(lines[3], "INFO p here in main");
}

TEST_F(TraceTest, FirstInstalledSubscriberStays) {
  // Installing succeeds only while no subscriber is present, so the slot is emptied first.
  TEST_replace_subscriber(nullptr);
  EXPECT_FALSE(has_subscriber());
  auto first = std::make_shared<RecordingSubscriber>(Level::kInfo);
  EXPECT_TRUE(install_subscriber(first));
  EXPECT_FALSE(install_subscriber(std::make_shared<RecordingSubscriber>(Level::kTrace)));
  // Would be recorded if the refused second subscriber had raised the maximum level to trace.
  TARNWICK_DEBUG("p", "too verbose for the first");
  TARNWICK_INFO("p", "kept");
  EXPECT_EQ(first->lines(), std::vector<std::string>{"INFO p kept"});
}

}  // namespace
}  // namespace tarnwick::trace
