/*
 * Routes events and spans to one process-wide subscriber, read through an atomic pointer without a
 * lock, while installs are serialised by a mutex. Each thread keeps its own innermost span, which
 * becomes the parent of what it emits or opens next. Span objects form a stack through the record
 * each one saves, so they must be destroyed in reverse order of opening, on the thread that opened
 * them.
 */
#include "tarnwick/trace/trace.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::trace {
namespace detail {
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

std::atomic<Subscriber*> installed{nullptr};

// Every subscriber ever installed, kept until the process ends: a thread may
// still be inside one that a test replaced.
std::mutex& keep_alive_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::shared_ptr<Subscriber>>& kept_alive() {
  // Never deleted, so no static destructor frees a subscriber that a thread still running at exit
  // may call.
  static auto* subscribers = new std::vector<std::shared_ptr<Subscriber>>();
  return *subscribers;
}

thread_local std::shared_ptr<SpanRecord> current;

// The caller holds keep_alive_mutex, which guards the list. Null turns tracing off: the level
// becomes kOff.
void publish(std::shared_ptr<Subscriber> subscriber) {
  Subscriber* raw = subscriber.get();
  if (subscriber) kept_alive().push_back(std::move(subscriber));
  // Release pairs with the acquire loads, so a thread that sees the pointer also sees the finished
  // subscriber.
  installed.store(raw, std::memory_order_release);
  detail::max_level.store(static_cast<std::uint8_t>(raw != nullptr ? raw->max_level() : Level::kOff),
                          std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::kOff: return "OFF";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "OFF";
}

std::string Value::to_string() const {
  switch (kind_) {
    case Kind::kBool: return bool_ ? "true" : "false";
    case Kind::kInt: return fmt::format("{}", int_);
    case Kind::kUint: return fmt::format("{}", uint_);
    case Kind::kDouble: return fmt::format("{}", double_);
    case Kind::kText: return std::string(text_);
  }
  return {};
}

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(keep_alive_mutex());
  // Tested under the same lock as the publish, so of two racing installs only one succeeds.
  if (installed.load(std::memory_order_acquire) != nullptr) return false;
  publish(std::move(subscriber));
  return true;
}

bool has_subscriber() noexcept { return installed.load(std::memory_order_acquire) != nullptr; }

void TEST_replace_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(keep_alive_mutex());
  publish(std::move(subscriber));
}

void emit_event(const Callsite& callsite, std::initializer_list<Field> fields) {
  emit_event(callsite, Fields(fields.begin(), fields.size()));
}

void emit_event(const Callsite& callsite, Fields fields) { emit_event_in(current.get(), callsite, fields); }

void emit_event_in(SpanRecord* parent, const Callsite& callsite, Fields fields) {
  Subscriber* subscriber = installed.load(std::memory_order_acquire);
  if (subscriber == nullptr || !subscriber->is_enabled(callsite)) return;
  subscriber->on_event(callsite, fields, parent);
}

Span open_span(const Callsite& callsite, std::initializer_list<Field> fields) {
  Subscriber* subscriber = installed.load(std::memory_order_acquire);
  if (subscriber == nullptr || !subscriber->is_enabled(callsite)) return Span();
  return Span(subscriber->open_span(callsite, Fields(fields.begin(), fields.size()), current.get()));
}

SpanRecord* current_span() noexcept { return current.get(); }

std::shared_ptr<SpanRecord> share_current_span() noexcept { return current; }

std::shared_ptr<SpanRecord> exchange_current_span(std::shared_ptr<SpanRecord> span) noexcept {
  return std::exchange(current, std::move(span));
}

Span::Span(std::shared_ptr<SpanRecord> record) noexcept : record_(std::move(record)) {
  if (!record_) return;
  // With A current, opening B saves A here and makes B current; destroying B puts A back.
  previous_ = std::move(current);
  current = record_;
  record_->enter();
}

Span::~Span() {
  if (!record_) return;
  record_->exit();
  // The parent is restored before close(), so anything emitted from there attaches to the parent;
  // record_ still keeps the closing record alive.
  current = std::move(previous_);
  record_->close();
}

}  // namespace tarnwick::trace
