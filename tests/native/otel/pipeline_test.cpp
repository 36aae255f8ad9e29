/*
 * Tests the way of a span from the tracing macros to an exporter. The processors are first driven
 * directly with hand-made spans; the fixture then links the macros through a subscriber and the
 * global provider to a simple processor. Both routes end in an in-memory exporter, whose shared
 * state lets a test hold or fail an export and read what arrived.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge.hpp"
#include "tarnwick/otel/pipeline.hpp"
#include "tarnwick/trace/filter.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::otel {
namespace {

// Keeps what it is given; can hold its first export until released, or fail.
struct Capture {
  // Guards the fields below. Tests read them without it only when no export can be running: after
  // shutdown, or when exports run on the test's own thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SpanData> spans;
  bool is_holding = false;
  // Set by each export and not cleared again, so it can announce only the first one.
  bool is_held = false;  // an export is waiting for release
  bool is_failing = false;
  bool is_shut_down = false;

  void release() {
    std::lock_guard lock(mutex);
    is_holding = false;
    changed.notify_all();
  }
  void wait_until_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return is_held; });
  }
};

class CapturingExporter final : public SpanExporter {
 public:
  // The processor owns the exporter, so the state is shared to let the test read it independently.
  explicit CapturingExporter(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  void export_spans(std::span<const SpanData> spans) override {
    std::unique_lock lock(capture_->mutex);
    // Announced before waiting, so a test knows this batch has left the queue.
    capture_->is_held = true;
    capture_->changed.notify_all();
    capture_->changed.wait(lock, [&] { return !capture_->is_holding; });
    // Thrown before anything is stored, so a refused batch leaves no spans behind.
    if (capture_->is_failing) throw ExportError("refused");
    capture_->spans.insert(capture_->spans.end(), spans.begin(), spans.end());
  }
  void shutdown() noexcept override {
    std::lock_guard lock(capture_->mutex);
    capture_->is_shut_down = true;
  }

 private:
  std::shared_ptr<Capture> capture_;
};

SpanData named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

BatchSettings small_batches() {
  BatchSettings settings;
  settings.max_queue_size = 4;
  settings.max_export_batch_size = 2;
  // Long enough that the timer plays no part: only a full batch or a shutdown triggers an export.
  settings.schedule_delay = std::chrono::hours(1);
  return settings;
}

TEST(BatchProcessor, DropsWhenTheQueueIsFullAndFlushesItOnShutdown) {
  auto capture = std::make_shared<Capture>();
  capture->is_holding = true;
  auto processor = make_batch_processor(std::make_unique<CapturingExporter>(capture), small_batches());
  processor->on_end(named("a"));
  processor->on_end(named("b"));  // a full batch: the task takes it and is held
  // Without this wait, "a" and "b" might still fill half of the queue when the next spans arrive,
  // and the number dropped would vary.
  capture->wait_until_held();
  // The queue holds 4, so c, d, e and f fit and 2 are dropped.
  for (const char* name : {"c", "d", "e", "f", "g", "h"}) processor->on_end(named(name));  // g and h find it full
  EXPECT_EQ(processor->stats().dropped, 2u);
  // Must come before shutdown(), which flushes the queue through the exporter that is still being
  // held.
  capture->release();
  processor->shutdown();
  std::vector<std::string> names;
  for (const SpanData& span : capture->spans) names.push_back(span.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(capture->is_shut_down);
  processor->on_end(named("late"));
  const ProcessorStats stats = processor->stats();
  EXPECT_EQ(stats.exported, 6u);
  // The late span adds one to the 2 dropped earlier.
  EXPECT_EQ(stats.dropped, 3u);
  processor->shutdown();  // again: nothing happens
}

TEST(BatchProcessor, ShutdownGivesUpAfterAFailedExport) {
  auto capture = std::make_shared<Capture>();
  capture->is_failing = true;
  BatchSettings settings = small_batches();
  settings.max_queue_size = 100;
  settings.max_export_batch_size = 50;
  auto processor = make_batch_processor(std::make_unique<CapturingExporter>(capture), settings);
  // 30 spans stay below the batch size of 50, so nothing is exported until shutdown, which then
  // sends them all in one export.
  for (int index = 0; index < 30; ++index) processor->on_end(named("s"));
  processor->shutdown();
  const ProcessorStats stats = processor->stats();
  EXPECT_EQ(stats.failed, 30u);
  // Counts export calls, whereas failed counts the spans in them.
  EXPECT_EQ(stats.failed_exports, 1u);
  EXPECT_TRUE(capture->is_shut_down);
}

TEST(SimpleProcessor, ExportsOnTheEndingThreadAndDropsAfterShutdown) {
  auto capture = std::make_shared<Capture>();
  auto processor = make_simple_processor(std::make_unique<CapturingExporter>(capture));
  processor->on_end(named("a"));
  // No waiting is needed, as the export ran inside on_end().
  EXPECT_EQ(capture->spans.size(), 1u);
  processor->shutdown();
  processor->on_end(named("b"));
  EXPECT_EQ(capture->spans.size(), 1u);
  EXPECT_EQ(processor->stats().dropped, 1u);
}

// Returns the first match or null. The pointer refers into the vector and is valid only while that
// is unchanged.
const Attribute* find(const std::vector<Attribute>& attributes, std::string_view key) {
  for (const Attribute& attribute : attributes) {
    if (attribute.key == key) return &attribute;
  }
  return nullptr;
}

class Bridge : public ::testing::Test {
 protected:
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();

  // Replaces the process-wide provider and subscriber. A test may call it twice, and both
  // providers then feed the same capture.
  std::shared_ptr<TracerProvider> install(const char* filter) {
    auto provider = std::make_shared<TracerProvider>(
        make_simple_processor(std::make_unique<CapturingExporter>(capture)), "svc");
    set_global_provider(provider);
    // The parse result is dereferenced unchecked, so the filter text must be valid.
    trace::TEST_replace_subscriber(std::make_shared<BridgeSubscriber>(*trace::Filter::parse(filter)));
    return provider;
  }
  // Both are global and would otherwise carry over into the next test.
  void TearDown() override {
    trace::TEST_replace_subscriber(nullptr);
    set_global_provider(nullptr);
  }
};

TEST_F(Bridge, FieldsBecomeTypedAttributesAndEventsJoinTheirSpan) {
  install("debug");
  const std::string text = "gpt";
  {
    auto outer = TARNWICK_SPAN(trace::Level::kInfo, "tarnwick_graph::scheduler", "node", {"name", "a"});
    auto inner = TARNWICK_SPAN(trace::Level::kInfo, "t", "inner", {"flag", true}, {"count", -3},
                               {"big", std::uint64_t{18446744073709551615u}}, {"ratio", 0.25});
    TARNWICK_DEBUG("tarnwick_providers_openai", "openai invoke", {"model", text});
    // Below the "debug" filter, so it leaves no event.
    TARNWICK_TRACE("t", "filtered out");
  }
  // No span is open here, so the event has nothing to join and adds no span either.
  TARNWICK_INFO("t", "outside any span");
  ASSERT_EQ(capture->spans.size(), 2u);
  // The inner span is declared last, so it is destroyed, and exported, first.
  const SpanData& inner = capture->spans[0];
  const SpanData& outer = capture->spans[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(inner.parent_span_id, outer.span_id);
  EXPECT_EQ(inner.trace_id, outer.trace_id);
  EXPECT_FALSE(outer.has_parent());
  EXPECT_EQ(std::get<bool>(find(inner.attributes, "flag")->value), true);
  EXPECT_EQ(std::get<std::int64_t>(find(inner.attributes, "count")->value), -3);
  // This value is above the largest signed 64-bit integer, 9223372036854775807, so it is carried
  // as text.
  EXPECT_EQ(std::get<std::string>(find(inner.attributes, "big")->value), "18446744073709551615");
  EXPECT_EQ(std::get<double>(find(inner.attributes, "ratio")->value), 0.25);
  EXPECT_EQ(std::get<std::string>(find(outer.attributes, "code.namespace")->value), "tarnwick_graph::scheduler");
  ASSERT_NE(find(outer.attributes, "busy_ns"), nullptr);
  ASSERT_EQ(inner.events.size(), 1u);
  EXPECT_EQ(inner.events[0].name, "openai invoke");
  EXPECT_EQ(std::get<std::string>(find(inner.events[0].attributes, "model")->value), "gpt");
  EXPECT_EQ(std::get<std::string>(find(inner.events[0].attributes, "level")->value), "DEBUG");
  EXPECT_TRUE(outer.events.empty());
  // The inner span must lie within the outer one in time; equal readings are allowed.
  EXPECT_LE(outer.start_unix_nano, inner.start_unix_nano);
  EXPECT_LE(inner.end_unix_nano, outer.end_unix_nano);
}

// Background work that keeps the span it was started in emits into it from
// its own thread until the span ends; later events are dropped with it.
TEST_F(Bridge, EventsEmittedInAKeptSpanJoinItUntilItEnds) {
  install("debug");
  std::shared_ptr<trace::SpanRecord> kept;
  const auto emit_in_kept = [&kept](std::string_view message) {
    // A new thread has no current span of its own, so the event can join only through the kept
    // record. Joining at once makes sure it is emitted before the span ends.
    std::thread([&kept, message] {
      trace::emit_event_in(kept.get(), trace::Callsite{trace::Level::kDebug, "t", message, __FILE__, __LINE__}, {});
    }).join();
  };
  {
    auto span = TARNWICK_SPAN(trace::Level::kInfo, "t", "connect");
    kept = trace::share_current_span();
    emit_in_kept("from the reader");
  }
  // The kept pointer still owns the record, so emitting is valid, but the span has already been
  // exported without this event.
  emit_in_kept("after the end");
  ASSERT_EQ(capture->spans.size(), 1u);
  ASSERT_EQ(capture->spans[0].events.size(), 1u);
  EXPECT_EQ(capture->spans[0].events[0].name, "from the reader");
}

TEST_F(Bridge, SpanLimitsAndSamplerComeFromTheirVariables) {
  ::setenv("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "2", 1);
  ::setenv("OTEL_SPAN_EVENT_COUNT_LIMIT", "1", 1);
  // The limits are read during install(), which is why the variables can be unset right after it.
  install("info");
  ::unsetenv("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT");
  ::unsetenv("OTEL_SPAN_EVENT_COUNT_LIMIT");
  {
    auto span = TARNWICK_SPAN(trace::Level::kInfo, "t", "limited", {"a", 1}, {"b", 2}, {"c", 3});
    TARNWICK_INFO("t", "first");
    TARNWICK_INFO("t", "second");
  }
  ASSERT_EQ(capture->spans.size(), 1u);
  EXPECT_EQ(capture->spans[0].attributes.size(), 2u);
  // Only checked to be above zero, because the bridge adds attributes of its own, such as
  // "code.namespace", to the three given here.
  EXPECT_GT(capture->spans[0].dropped_attributes_count, 0u);
  EXPECT_EQ(capture->spans[0].events.size(), 1u);
  // "first" fills the limit of 1 and "second" is counted as dropped.
  EXPECT_EQ(capture->spans[0].dropped_events_count, 1u);

  ::setenv("OTEL_TRACES_SAMPLER", "always_off", 1);
  install("info");
  ::unsetenv("OTEL_TRACES_SAMPLER");
  { auto span = TARNWICK_SPAN(trace::Level::kInfo, "t", "unsampled"); }
  // Still the one span from before: the capture is shared by both installs, so a sampled span
  // would have made it 2.
  EXPECT_EQ(capture->spans.size(), 1u);
}

TEST_F(Bridge, SpansFollowTheGlobalProviderAndStopAfterItsShutdown) {
  auto first = install("info");
  { auto span = TARNWICK_SPAN(trace::Level::kInfo, "t", "one"); }
  // The provider stays installed after its shutdown, so the next span still reaches its processor
  // and is counted there as dropped.
  first->shutdown();
  { auto span = TARNWICK_SPAN(trace::Level::kInfo, "t", "dropped"); }
  EXPECT_EQ(capture->spans.size(), 1u);
  EXPECT_EQ(first->processor().stats().dropped, 1u);
}

}  // namespace
}  // namespace tarnwick::otel
