// Structured trace events and spans: what every component emits, and the one
// process-wide subscriber slot that decides where they go.
//
// An event or a span has a target (the emitting component's path, such as
// "tarnwick_graph::scheduler"), a level, a fixed message (or span name) and
// named fields. Until a subscriber is installed, emitting costs one relaxed
// atomic load and a compare: the macros test the level before they evaluate
// any field expression, so nothing is formatted or allocated.
//
//   TARNWICK_DEBUG("tarnwick_providers_openai", "openai invoke", {"model", model_});
//   auto span = TARNWICK_SPAN(Level::kInfo, "tarnwick_graph::scheduler", "node", {"name", name}, {"step", step});
//
// A span is entered on the thread that opens it and stays the thread's
// current span until it is destroyed there; events emitted meanwhile (and
// spans opened meanwhile) belong to it. Field values borrow their text for
// the duration of the emitting call only; subscribers copy what they keep.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::trace {

// Most severe first; a filter that enables a level enables every level before it.
enum class Level : std::uint8_t { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for kOff).
std::string_view level_name(Level level) noexcept;

// Where an event or span comes from. Every text is a literal (static
// storage), except that an event's message may be a text made at run time (a
// forwarded log line): subscribers copy what they keep of it.
struct Callsite {
  Level level;
  std::string_view target;
  std::string_view name;  // an event's message or a span's name
  std::string_view file;
  std::uint32_t line;
};

// A field's value, borrowed: text points into the caller's storage.
class Value {
 public:
  enum class Kind : std::uint8_t { kBool, kInt, kUint, kDouble, kText };

  Value(bool value) noexcept : kind_(Kind::kBool), bool_(value) {}
  template <std::signed_integral T>
  Value(T value) noexcept : kind_(Kind::kInt), int_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T value) noexcept : kind_(Kind::kUint), uint_(value) {}
  Value(double value) noexcept : kind_(Kind::kDouble), double_(value) {}
  Value(float value) noexcept : kind_(Kind::kDouble), double_(value) {}
  Value(const char* value) noexcept : kind_(Kind::kText), text_(value) {}
  Value(std::string_view value) noexcept : kind_(Kind::kText), text_(value) {}
  Value(const std::string& value) noexcept : kind_(Kind::kText), text_(value) {}

  Kind kind() const noexcept { return kind_; }
  bool as_bool() const noexcept { return bool_; }
  std::int64_t as_int() const noexcept { return int_; }
  std::uint64_t as_uint() const noexcept { return uint_; }
  double as_double() const noexcept { return double_; }
  std::string_view as_text() const noexcept { return text_; }
  // The value as text: "true", "42", "0.5", or the text itself.
  std::string to_string() const;

 private:
  Kind kind_;
  union {
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double double_;
    std::string_view text_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};
using Fields = std::span<const Field>;

// A subscriber's record of one open span. The span's owner calls enter/exit
// around the time the span is current on a thread and close once, when the
// span ends; events inside the span reach the subscriber with the record as
// their parent.
class SpanRecord {
 public:
  virtual ~SpanRecord() = default;
  virtual void enter() noexcept {}
  virtual void exit() noexcept {}
  virtual void close() noexcept = 0;
};

// Receives what passes the level test. Implementations must be safe to call
// from any thread at once and must not throw.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level any callsite may be enabled at: the fast test.
  virtual Level max_level() const noexcept = 0;
  // The full test, after the level test passed.
  virtual bool is_enabled(const Callsite& callsite) const noexcept = 0;
  // `parent`: the thread's current span, or null.
  virtual void on_event(const Callsite& callsite, Fields fields, SpanRecord* parent) noexcept = 0;
  // Returns the record of a new span, or null to leave it unrecorded.
  virtual std::shared_ptr<SpanRecord> open_span(const Callsite& callsite, Fields fields,
                                                SpanRecord* parent) noexcept = 0;
};

// Installs the process-wide subscriber. Returns false, and leaves the
// installed one in place, when one is installed already: a subscriber stays
// for the rest of the process.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);
// True once a subscriber is installed.
bool has_subscriber() noexcept;
// Replaces the installed subscriber (or installs one, or with null removes
// it). The replaced one is kept alive until the process ends, since other
// threads may still be inside it. Tests only.
void TEST_replace_subscriber(std::shared_ptr<Subscriber> subscriber);

namespace detail {
// The installed subscriber's max_level(); kOff while none is installed.
extern std::atomic<std::uint8_t> max_level;
}  // namespace detail

// The fast test: false means no subscriber wants anything at this level.
inline bool is_level_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// An open span, current on the thread that opened it until destroyed there.
// A default-constructed (disabled) span does nothing. Neither copyable nor
// movable: it lives in the scope it measures.
class Span {
 public:
  Span() noexcept = default;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool is_recorded() const noexcept { return record_ != nullptr; }

 private:
  friend Span open_span(const Callsite& callsite, std::initializer_list<Field> fields);
  // Enters `record` on the calling thread.
  explicit Span(std::shared_ptr<SpanRecord> record) noexcept;
  std::shared_ptr<SpanRecord> record_;
  std::shared_ptr<SpanRecord> previous_;
};

// The slow paths behind the macros: they run the full test and dispatch.
void emit_event(const Callsite& callsite, std::initializer_list<Field> fields);
// The same for fields gathered at run time (a component that forwards events
// it built itself). Callers test is_level_enabled first.
void emit_event(const Callsite& callsite, Fields fields);
Span open_span(const Callsite& callsite, std::initializer_list<Field> fields);

// The thread's current span record, or null. For subscribers and tests.
SpanRecord* current_span() noexcept;

// The thread's current span record, shared, or null. Work that goes on in
// the background for the scope that started it (a connection's log reader)
// keeps it and emits its events into it with emit_event_in, from whatever
// thread runs that work. Keeping the record does not keep the span open:
// events that come after its owner ended it are dropped with it.
std::shared_ptr<SpanRecord> share_current_span() noexcept;
// Installs `span` as the thread's current span record and returns the one
// that was: for a scheduler that switches tasks on one thread (the
// runtime's fibers), whose spans belong to the task, not the thread.
std::shared_ptr<SpanRecord> exchange_current_span(std::shared_ptr<SpanRecord> span) noexcept;
// emit_event with `parent` (null: none) in place of the thread's current
// span. Callers test is_level_enabled first.
void emit_event_in(SpanRecord* parent, const Callsite& callsite, Fields fields);

}  // namespace tarnwick::trace

// Emits an event at `level` (a trace::Level). Fields are `{"name", value}`
// pairs; none is evaluated unless a subscriber may want the event.
#define TARNWICK_EVENT(level, target, message, ...)                                                        \
  do {                                                                                                     \
    if (::tarnwick::trace::is_level_enabled(level)) [[unlikely]] {                                         \
      ::tarnwick::trace::emit_event(::tarnwick::trace::Callsite{(level), (target), (message), __FILE__,    \
                                                                static_cast<std::uint32_t>(__LINE__)},     \
                                    {__VA_ARGS__});                                                        \
    }                                                                                                      \
  } while (false)

#define TARNWICK_ERROR(target, message, ...) \
  TARNWICK_EVENT(::tarnwick::trace::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARNWICK_WARN(target, message, ...) \
  TARNWICK_EVENT(::tarnwick::trace::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARNWICK_INFO(target, message, ...) \
  TARNWICK_EVENT(::tarnwick::trace::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARNWICK_DEBUG(target, message, ...) \
  TARNWICK_EVENT(::tarnwick::trace::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARNWICK_TRACE(target, message, ...) \
  TARNWICK_EVENT(::tarnwick::trace::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)

// Opens a span: `auto span = TARNWICK_SPAN(level, target, name, fields...);`
// The fields are evaluated only when the span may be recorded.
#define TARNWICK_SPAN(level, target, name, ...)                                                              \
  (::tarnwick::trace::is_level_enabled(level)                                                                \
       ? ::tarnwick::trace::open_span(                                                                       \
             ::tarnwick::trace::Callsite{(level), (target), (name), __FILE__, static_cast<std::uint32_t>(__LINE__)}, \
             {__VA_ARGS__})                                                                                  \
       : ::tarnwick::trace::Span())
