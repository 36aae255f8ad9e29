#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "environment.hpp"
#include "exporting_thread.hpp"
#include "tarnwick/otel/pipeline.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::otel {
namespace {

thread_local bool exporting = false;

struct Counters {
  std::atomic<std::uint64_t> exported{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> failed_exports{0};

  ProcessorStats snapshot() const noexcept {
    return ProcessorStats{exported.load(), dropped.load(), failed.load(), failed_exports.load()};
  }
  // Exports one batch; a failure is counted, never raised: it goes nowhere
  // else, and its text never reaches a log.
  bool export_batch(SpanExporter& exporter, std::span<const SpanData> batch) noexcept {
    ExportingScope scope;
    try {
      exporter.export_spans(batch);
      exported += batch.size();
      return true;
    } catch (...) {
      failed += batch.size();
      ++failed_exports;
      return false;
    }
  }
};

// Exports each span as it ends, on the ending thread, one at a time.
class SimpleProcessor final : public SpanProcessor {
 public:
  explicit SimpleProcessor(std::unique_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}
  ~SimpleProcessor() override { shutdown(); }

  void on_end(SpanData span) noexcept override {
    std::lock_guard lock(mutex_);
    if (is_shut_down_) {
      ++counters_.dropped;
      return;
    }
    counters_.export_batch(*exporter_, std::span<const SpanData>(&span, 1));
  }

  void shutdown() noexcept override {
    std::lock_guard lock(mutex_);
    if (is_shut_down_) return;
    is_shut_down_ = true;
    exporter_->shutdown();
  }

  ProcessorStats stats() const noexcept override { return counters_.snapshot(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<SpanExporter> exporter_;  // used under mutex_
  bool is_shut_down_ = false;               // guarded by mutex_
  Counters counters_;
};

// Spans wait in a bounded queue; a background task on the shared runtime
// sends them in batches when a batch is full or the delay has passed, and
// everything left when the processor shuts down.
class BatchProcessor final : public SpanProcessor {
 public:
  BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings)
      : state_(std::make_shared<State>(std::move(exporter), settings)) {
    runtime::spawn_detached([state = state_] { state->run(); });
  }
  ~BatchProcessor() override { shutdown(); }

  void on_end(SpanData span) noexcept override {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.is_shutting_down || state.queue.size() >= state.settings.max_queue_size) {
      ++state.counters.dropped;
      return;
    }
    state.queue.push_back(std::move(span));
    const bool is_batch_full = state.queue.size() == state.settings.max_export_batch_size;
    lock.unlock();
    if (is_batch_full) state.changed.notify_all();
  }

  void shutdown() noexcept override {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (!state.is_shutting_down) {
      state.is_shutting_down = true;
      state.shutdown_deadline = Clock::now() + state.settings.export_timeout;
      state.changed.notify_all();
    }
    // The task keeps to the deadline; the margin only covers its last steps.
    state.changed.wait_until(lock, state.shutdown_deadline + std::chrono::seconds(1), [&] { return state.is_done; });
  }

  ProcessorStats stats() const noexcept override { return state_->counters.snapshot(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct State {
    State(std::unique_ptr<SpanExporter> exporter, BatchSettings settings)
        : exporter(std::move(exporter)), settings(settings) {
      std::lock_guard lock(live_states().mutex);
      live_states().states.push_back(this);
    }
    ~State() {
      std::lock_guard lock(live_states().mutex);
      std::erase(live_states().states, this);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void run() {
      std::unique_lock lock(mutex);
      auto next_export = Clock::now() + settings.schedule_delay;
      while (!is_shutting_down) {
        {
          runtime::BlockingRegion waiting;
          changed.wait_until(lock, next_export, [&] {
            return is_shutting_down || queue.size() >= settings.max_export_batch_size;
          });
        }
        if (is_shutting_down) break;
        if (!queue.empty()) export_front(lock);
        if (queue.size() < settings.max_export_batch_size) next_export = Clock::now() + settings.schedule_delay;
      }
      // Shutting down: send what is queued until the deadline; after a
      // failure (the collector is down or refuses) the rest is dropped
      // rather than tried batch after batch.
      while (!queue.empty()) {
        if (Clock::now() >= shutdown_deadline || !export_front(lock)) {
          counters.dropped += queue.size();
          queue.clear();
        }
      }
      lock.unlock();
      exporter->shutdown();
      lock.lock();
      is_done = true;
      changed.notify_all();
    }

    // Sends up to one batch from the front of the queue, with the lock
    // released meanwhile. REQUIRES: `lock` held, queue not empty.
    bool export_front(std::unique_lock<std::mutex>& lock) {
      const std::size_t count = std::min(queue.size(), settings.max_export_batch_size);
      std::vector<SpanData> batch(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(count)));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
      lock.unlock();
      const bool is_sent = counters.export_batch(*exporter, batch);
      lock.lock();
      return is_sent;
    }

    const std::unique_ptr<SpanExporter> exporter;  // used by the task only
    const BatchSettings settings;
    Counters counters;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SpanData> queue;          // guarded by mutex
    bool is_shutting_down = false;       // guarded by mutex
    bool is_done = false;                // guarded by mutex: the task has finished
    Clock::time_point shutdown_deadline;  // guarded by mutex
  };

  // The states of the batch processors alive in this process: what a fork
  // must leave consistent, and what a child of it must let go. Never
  // freed: states may end during static destruction.
  struct LiveStates {
    std::mutex mutex;
    std::vector<State*> states;  // guarded by mutex
  };
  static LiveStates& live_states() {
    static auto* const live = new LiveStates();
    return *live;
  }

  // At a fork no processor's queue is half changed. A child has no export
  // task: its processors behave as shut down (spans ending there are
  // dropped; shutdown returns at once), and the parent's queued spans are
  // left to the parent, which exports them.
  static void lock_for_fork() {
    live_states().mutex.lock();
    for (State* state : live_states().states) state->mutex.lock();
  }
  static void unlock_in_parent() {
    for (State* state : live_states().states) state->mutex.unlock();
    live_states().mutex.unlock();
  }
  static void disable_in_child() {
    for (State* state : live_states().states) {
      state->is_shutting_down = true;
      state->is_done = true;
      state->mutex.unlock();
    }
    live_states().mutex.unlock();
  }
  std::shared_ptr<State> state_;

 public:
  static constexpr runtime::ForkHandlers kForkHandlers = {&lock_for_fork, &unlock_in_parent, &disable_in_child};
};

// Above the HTTP reactor's, through which the exporters send.
constexpr runtime::ForkStage kExporterForkStage{40};
[[maybe_unused]] const bool batch_fork_handlers_registered =
    runtime::register_fork_handlers(kExporterForkStage, BatchProcessor::kForkHandlers);

}  // namespace

bool is_exporting_thread() noexcept { return exporting; }
ExportingScope::ExportingScope() noexcept : was_exporting_(exporting) { exporting = true; }
ExportingScope::~ExportingScope() { exporting = was_exporting_; }

BatchSettings BatchSettings::from_env() {
  BatchSettings settings;
  if (auto value = env_number("OTEL_BSP_MAX_QUEUE_SIZE"); value && *value > 0) settings.max_queue_size = *value;
  if (auto value = env_number("OTEL_BSP_SCHEDULE_DELAY")) settings.schedule_delay = std::chrono::milliseconds(*value);
  if (auto value = env_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); value && *value > 0) {
    settings.max_export_batch_size = *value;
  }
  if (auto value = env_number("OTEL_BSP_EXPORT_TIMEOUT")) settings.export_timeout = std::chrono::milliseconds(*value);
  settings.max_export_batch_size = std::min(settings.max_export_batch_size, settings.max_queue_size);
  return settings;
}

std::unique_ptr<SpanProcessor> make_simple_processor(std::unique_ptr<SpanExporter> exporter) {
  return std::make_unique<SimpleProcessor>(std::move(exporter));
}

std::unique_ptr<SpanProcessor> make_batch_processor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings) {
  return std::make_unique<BatchProcessor>(std::move(exporter), settings);
}

}  // namespace tarnwick::otel
