// The subscriber the trace set-up installs: its filter, then a bridge that
// turns each trace span into an OpenTelemetry span of the global provider,
// with the span's fields as attributes, the events inside it as span events,
// and the source location, thread, and busy and idle times as attributes.
// Events outside any span have nowhere to go and are dropped.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <mutex>
#include <random>

#include "bridge.hpp"
#include "exporting_thread.hpp"
#include "provider_impl.hpp"

namespace tarnwick::otel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Wall-clock time, for the timestamps that leave the process. Busy and idle durations use
// SteadyClock instead, so a system clock adjustment cannot distort them.
std::uint64_t now_unix_nano() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::mt19937_64& id_generator() {
  // One generator per thread, so drawing ids needs no lock. Two draws of random_device make up the
  // 64-bit seed.
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }());
  return generator;
}

// Fills the id eight bytes per draw, low byte first: a 16-byte trace id takes two draws, an 8-byte
// span id one. An all-zero result is drawn again, because OpenTelemetry treats such an id as
// invalid and SpanData::has_parent reads a zero parent id as "no parent".
template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& id) {
  do {
    for (std::size_t index = 0; index < N; index += 8) {
      std::uint64_t bits = id_generator()();
      for (std::size_t byte = 0; byte < 8 && index + byte < N; ++byte) id[index + byte] = (bits >> (8 * byte)) & 0xFF;
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t byte) { return byte == 0; }));
}

struct ThreadIdentity {
  std::int64_t id;
  std::string name;
};

// Numbers threads from 1 in the order in which they first get here; the number is not the
// operating system's thread id. The name is captured at that first call, so a later rename of the
// thread does not show.
const ThreadIdentity& this_thread_identity() {
  static std::atomic<std::int64_t> next_id{1};
  thread_local const ThreadIdentity identity = [] {
    // Zeroed so that the name is an empty string if none is filled in; the span then gets no
    // thread.name.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return ThreadIdentity{next_id.fetch_add(1), name};
  }();
  return identity;
}

AttributeValue to_attribute(const trace::Value& value, const SpanLimits& limits) {
  switch (value.kind()) {
    case trace::Value::Kind::kBool: return value.as_bool();
    case trace::Value::Kind::kInt: return value.as_int();
    case trace::Value::Kind::kUint:
      // Integer attributes are signed 64-bit. 9223372036854775807 still fits, while anything
      // larger becomes decimal text rather than wrapping to a negative number.
      if (value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.as_uint());
      }
      return value.to_string();
    case trace::Value::Kind::kDouble: return value.as_double();
    case trace::Value::Kind::kText: break;
  }
  std::string_view text = value.as_text();
  // The limit counts bytes, and it applies to text values only.
  if (text.size() > limits.attribute_value_length) text = text.substr(0, limits.attribute_value_length);
  return std::string(text);
}

// Once the list is full, an attribute is counted instead of stored, so the order of calls decides
// what survives. With a limit of 3 and two span fields, both fields and code.filepath are kept,
// and code.namespace and what follows only raise the dropped count.
void add_attribute(std::vector<Attribute>& attributes, std::uint32_t& dropped, std::size_t limit, std::string key,
                   AttributeValue value) {
  if (attributes.size() >= limit) {
    ++dropped;
    return;
  }
  attributes.push_back(Attribute{std::move(key), std::move(value)});
}

// A span from its opening to its export. The constructor settles the ids and the sampling
// decision, which are then read without the lock; enter, exit, add_event and close may come from
// different threads and share the rest under mutex_. close moves the data out to the processor,
// after which events are refused.
class OtelSpan final : public trace::SpanRecord {
 public:
  OtelSpan(std::shared_ptr<TracerProvider> provider, const trace::Callsite& callsite, trace::Fields fields,
           const OtelSpan* parent)
      : provider_(std::move(provider)), created_(SteadyClock::now()), last_change_(created_) {
    const SpanLimits& limits = provider_->impl().limits;
    if (parent != nullptr) {
      data_.trace_id = parent->data_.trace_id;
      data_.parent_span_id = parent->data_.span_id;
    } else {
      fill_random(data_.trace_id);
    }
    // Ids are set before the sampling decision, and so exist on unsampled spans too: children copy
    // the trace id and parent id from here.
    fill_random(data_.span_id);
    const bool parent_sampled = parent != nullptr && parent->is_sampled_;
    // A null pointer tells the sampler that this is a root span; otherwise it gets the parent's
    // decision.
    is_sampled_ = provider_->impl().sampler.should_sample(data_.trace_id, parent != nullptr ? &parent_sampled : nullptr);
    if (!is_sampled_) return;
    data_.name = std::string(callsite.name);
    data_.start_unix_nano = now_unix_nano();
    auto& attributes = data_.attributes;
    auto& dropped = data_.dropped_attributes_count;
    // The caller's fields go in first, so under a tight limit they win over the source location
    // and thread attributes.
    for (const trace::Field& field : fields) {
      add_attribute(attributes, dropped, limits.attribute_count, std::string(field.name),
                    to_attribute(field.value, limits));
    }
    add_attribute(attributes, dropped, limits.attribute_count, "code.filepath", std::string(callsite.file));
    add_attribute(attributes, dropped, limits.attribute_count, "code.namespace", std::string(callsite.target));
    add_attribute(attributes, dropped, limits.attribute_count, "code.lineno", std::int64_t{callsite.line});
    const ThreadIdentity& thread = this_thread_identity();
    add_attribute(attributes, dropped, limits.attribute_count, "thread.id", thread.id);
    if (!thread.name.empty()) add_attribute(attributes, dropped, limits.attribute_count, "thread.name", thread.name);
  }

  // Only the step from 0 to 1 ends an idle stretch; nested or concurrent entries just raise the
  // count. For a span created at 0, entered at 10 and 12, left at 15 and 20 and closed at 25, busy
  // is 10 and idle is 10 + 5 = 15.
  void enter() noexcept override {
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    if (entered_count_++ == 0) {
      idle_ += now - last_change_;
      last_change_ = now;
    }
  }

  void exit() noexcept override {
    std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    // An exit without a matching enter is ignored, so the count never goes below zero.
    if (entered_count_ > 0 && --entered_count_ == 0) {
      busy_ += now - last_change_;
      last_change_ = now;
    }
  }

  void close() noexcept override {
    if (!is_sampled_) return;
    SpanData finished;
    {
      std::lock_guard lock(mutex_);
      // Adds the stretch still running since the last change, which is busy time if some thread is
      // still inside the span.
      const auto now = SteadyClock::now();
      (entered_count_ > 0 ? busy_ : idle_) += now - last_change_;
      const SpanLimits& limits = provider_->impl().limits;
      const auto nanoseconds = [](SteadyClock::duration duration) {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
      };
      add_attribute(data_.attributes, data_.dropped_attributes_count, limits.attribute_count, "busy_ns",
                    nanoseconds(busy_));
      add_attribute(data_.attributes, data_.dropped_attributes_count, limits.attribute_count, "idle_ns",
                    nanoseconds(idle_));
      data_.end_unix_nano = now_unix_nano();
      // The ids are plain arrays, so the move copies them and leaves data_ with its own intact: a
      // child opened after this close still finds its parent's ids.
      finished = std::move(data_);
      is_closed_ = true;
    }
    // Called after the lock is released, because the simple processor exports on this thread and a
    // late add_event would otherwise wait for the whole export.
    provider_->processor().on_end(std::move(finished));
  }

  void add_event(const trace::Callsite& callsite, trace::Fields fields) {
    if (!is_sampled_) return;
    const SpanLimits& limits = provider_->impl().limits;
    // The event is built before the lock is taken, which keeps formatting and most allocation out
    // of the guarded section.
    SpanEvent event;
    event.time_unix_nano = now_unix_nano();
    event.name = std::string(callsite.name);
    for (const trace::Field& field : fields) {
      add_attribute(event.attributes, event.dropped_attributes_count, limits.event_attribute_count,
                    std::string(field.name), to_attribute(field.value, limits));
    }
    add_attribute(event.attributes, event.dropped_attributes_count, limits.event_attribute_count, "level",
                  std::string(trace::level_name(callsite.level)));
    add_attribute(event.attributes, event.dropped_attributes_count, limits.event_attribute_count, "target",
                  std::string(callsite.target));
    add_attribute(event.attributes, event.dropped_attributes_count, limits.event_attribute_count, "code.filepath",
                  std::string(callsite.file));
    add_attribute(event.attributes, event.dropped_attributes_count, limits.event_attribute_count, "code.lineno",
                  std::int64_t{callsite.line});
    std::lock_guard lock(mutex_);
    if (is_closed_) return;  // exported already: a late event of background work has no span left
    if (data_.events.size() >= limits.event_count) {
      ++data_.dropped_events_count;
      return;
    }
    data_.events.push_back(std::move(event));
  }

 private:
  const std::shared_ptr<TracerProvider> provider_;
  bool is_sampled_ = false;  // fixed at creation
  std::mutex mutex_;
  SpanData data_;  // ids fixed at creation; the rest guarded by mutex_
  // Must stay declared before last_change_, which is initialised from it.
  SteadyClock::time_point created_;
  SteadyClock::time_point last_change_;  // guarded by mutex_
  SteadyClock::duration busy_{};         // guarded by mutex_
  SteadyClock::duration idle_{};         // guarded by mutex_
  int entered_count_ = 0;                // guarded by mutex_
  bool is_closed_ = false;               // guarded by mutex_
};

std::mutex& global_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold global_mutex() while they use the reference. The slot is allocated once and not
// destroyed, so it remains usable while other static objects are torn down at exit.
std::shared_ptr<TracerProvider>& global_slot() {
  static auto* slot = new std::shared_ptr<TracerProvider>();
  return *slot;
}

}  // namespace

BridgeSubscriber::BridgeSubscriber(trace::Filter filter) : filter_(std::move(filter)) {}

trace::Level BridgeSubscriber::max_level() const noexcept { return filter_.max_level(); }

bool BridgeSubscriber::is_enabled(const trace::Callsite& callsite) const noexcept {
  return !is_exporting_thread() && filter_.is_enabled(callsite.level, callsite.target);
}

void BridgeSubscriber::on_event(const trace::Callsite& callsite, trace::Fields fields,
                                trace::SpanRecord* parent) noexcept {
  // The cast gives null both for no parent and for a record that is not an OtelSpan; the event is
  // dropped in either case.
  if (auto* span = dynamic_cast<OtelSpan*>(parent)) {
    try {
      span->add_event(callsite, fields);
    } catch (...) {
      // Out of memory while recording: the event is lost, the caller goes on.
    }
  }
}

std::shared_ptr<trace::SpanRecord> BridgeSubscriber::open_span(const trace::Callsite& callsite, trace::Fields fields,
                                                               trace::SpanRecord* parent) noexcept {
  // The span keeps its own share of this provider, so replacing the global one affects only spans
  // opened later. A child opened after a replacement goes to the new provider but stays in its
  // parent's trace.
  std::shared_ptr<TracerProvider> provider = global_provider();
  if (!provider) return nullptr;
  try {
    return std::make_shared<OtelSpan>(std::move(provider), callsite, fields, dynamic_cast<OtelSpan*>(parent));
  } catch (...) {
    // The function is noexcept, so a failed allocation costs the span and not the process.
    return nullptr;
  }
}

void set_global_provider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(global_mutex());
  global_slot() = std::move(provider);
}

// Returns a copy made under the lock, so the caller's provider stays alive even if the global one
// is replaced right after.
std::shared_ptr<TracerProvider> global_provider() {
  std::lock_guard lock(global_mutex());
  return global_slot();
}

}  // namespace tarnwick::otel
