/*
 * Builds tool objects that put caching, retrying or a deadline around another tool, and describes
 * them to Python. Each create passes the inner Python object and a builder lambda to
 * WrapperObject::wrap, which extracts the native tool, records the Python object as a source, runs
 * the lambda and then binds the sources to the finished native. Arguments in seconds are converted
 * inside the lambda, so an inner object that is no tool is reported before a bad number. Since the
 * result serves as a tool too, it can be the inner tool of the next wrapper.
 */
#include "tools/wrapper_tools.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/resilience/duration.hpp"
#include "tarnwick/tools/wrappers/cached_tool.hpp"
#include "tarnwick/tools/wrappers/retry_tool.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace wrappers = ::tarnwick::tools::wrappers;

// The object starts with an empty native_ and is usable only after wrap has returned; if a step
// throws, the half-made object is dropped on the way out. The lambda may capture by reference
// because wrap runs it before returning. Its result keeps the concrete cache type, which
// clear_cache, len and repr need.
CachedTool CachedTool::create(Object tool, std::uint64_t ttl_seconds, std::uint64_t max_entries) {
  CachedTool object;
  object.wrap(tool.get(), [&](std::shared_ptr<core::Tool> inner) {
    return std::make_shared<wrappers::CachedTool>(std::move(inner), wrappers::CachedTool::ttl_of_seconds(ttl_seconds),
                                                  max_entries);
  });
  return object;
}

// Touches only the cached entries. The inherited clear() drops the recorded sources instead, so
// the Python method named "clear" must stay bound to this one.
void CachedTool::clear_cache() const { native_->clear(); }
std::size_t CachedTool::len() const { return native_->len(); }
// The number is the count of entries held, not a property of the inner tool: with two stored
// answers the text is CachedTool(inner_size=2).
std::string CachedTool::repr() const { return fmt::format("CachedTool(inner_size={})", native_->len()); }

// The name is asked of the wrapper's own native, which carries the inner tool's name. A stack
// therefore shows only its outermost class: a RetryTool over a TimeoutTool over a tool named fetch
// prints RetryTool(inner=fetch).
std::string NamedWrapperObject::repr_of(std::string_view class_name) const {
  return fmt::format("{}(inner={})", class_name, native_->name());
}

const ClassDef& CachedTool::definition() {
  using Bind = Bind<CachedTool>;
  // The defaults 3600 and 256 live in the signature text alone, as create declares none. The names
  // there follow create's parameters in order, so a change to one needs the same change in the
  // other and in the type text.
  static const ClassDef definition = Bind::class_def(
      kModule, "CachedTool",
      "Wraps a tool and answers repeated calls with identical arguments from memory\n"
      "for `ttl_seconds`, without calling the tool again. The model sees the inner\n"
      "tool's name, description and parameters unchanged.\n\n"
      "Meant for lookups whose answer changes slowly (web search, database queries,\n"
      "deterministic service calls). Do not wrap tools with side effects (a webhook,\n"
      "a mail, a file write) or with results that vary from call to call (random\n"
      "sampling, the current time): a cached call does not run.\n\n"
      "    search = CachedTool(BraveSearchTool(api_key), ttl_seconds=600)\n"
      "    agent = ReactAgent(model, [search])\n\n"
      "The key is the tool's name and the arguments' JSON text with object members\n"
      "sorted by key, so {\"a\": 1, \"b\": 2} and {\"b\": 2, \"a\": 1} collide (one entry),\n"
      "while 1 and 1.0 do not. At most `max_entries` are kept (0 is taken as 1); when\n"
      "full, the entry stored longest ago goes first. Failed calls are not cached.",
      {
          Bind::pickles_as_made(true),
          Bind::constructor<&CachedTool::create>("(tool, ttl_seconds=3600, max_entries=256)",
              "(tool: Tool, ttl_seconds: int, max_entries: int)"),
          Bind::method<&CachedTool::clear_cache>(
              "clear", "clear($self)\n--\n\nDrop all entries \u2014 useful for tests + manual invalidation.",
              "() -> None"),
          Bind::len<&CachedTool::len>(),
          Bind::repr<&CachedTool::repr>(),
          Bind::yields<kToolRole, &tool_unless_held<CachedTool>>(),
      });
  return definition;
}

// native_ is held as a plain core::Tool here, so the retry settings cannot be read back or changed
// through this object once it is built.
RetryTool RetryTool::create(Object inner, std::uint32_t max_attempts, double initial_delay_s, double max_delay_s,
                            double multiplier) {
  RetryTool object;
  object.wrap(inner.get(), [&](std::shared_ptr<core::Tool> tool) -> std::shared_ptr<core::Tool> {
    // The three delay arguments are all doubles, so a swapped pair would compile unnoticed; the
    // order is initial delay, maximum delay, multiplier.
    return std::make_shared<wrappers::RetryTool>(
        std::move(tool), wrappers::retry_options_from_seconds(max_attempts, initial_delay_s, max_delay_s, multiplier));
  });
  return object;
}

const ClassDef& RetryTool::definition() {
  using Bind = Bind<RetryTool>;
  // max_attempts counts the first call too. With the defaults, three attempts leave room for two
  // sleeps, bounded by 0.1 s and then 0.2 s. With more attempts the bound goes on doubling to 3.2
  // s, and the next step, 6.4 s, is cut to max_delay_s, 5.0 s.
  static const ClassDef definition = Bind::class_def(
      kModule, "RetryTool",
      "Calls the inner tool again when it fails with a transient error: a provider\n"
      "error, a rate-limited error or a timeout. Any other error is returned at once.\n"
      "Between attempts it sleeps a random time below an exponentially growing bound\n"
      "(`initial_delay_s`, times `multiplier` per attempt, at most `max_delay_s`), and\n"
      "at least as long as a rate-limited error asks (one asking more than\n"
      "`max_delay_s` ends the retries). The model sees the inner tool unchanged.\n\n"
      "Retrying repeats side effects: wrap only tools whose calls may safely run\n"
      "twice, not a webhook, a mail or a file write.\n\n"
      "    fetch = RetryTool(HttpRequestTool(), max_attempts=4)\n\n"
      "Put the retry around a timeout, so that every attempt is bounded and a missed\n"
      "deadline is retried: RetryTool(TimeoutTool(tool, 10), max_attempts=3) costs at\n"
      "worst about three timeouts plus the sleeps.",
      {
          Bind::pickles_as_made(true),
          Bind::constructor<&RetryTool::create>(
              "(inner, max_attempts=3, initial_delay_s=0.1, max_delay_s=5.0, multiplier=2.0)",
              "(inner: Tool, max_attempts: int, initial_delay_s: float, max_delay_s: float, multiplier: float)"),
          Bind::repr<&RetryTool::repr>(),
          Bind::yields<kToolRole, &tool_unless_held<RetryTool>>(),
          Bind::getter<&RetryTool::name>("name",
              "str",
              "The name agents call it by."),
      });
  return definition;
}

// The deadline reaches the native wrapper as a whole number of milliseconds: 2.5 seconds becomes
// 2500.
TimeoutTool TimeoutTool::create(Object inner, double timeout_s) {
  TimeoutTool object;
  object.wrap(inner.get(), [&](std::shared_ptr<core::Tool> tool) -> std::shared_ptr<core::Tool> {
    return std::make_shared<wrappers::TimeoutTool>(std::move(tool),
                                                   resilience::duration_from_ms(wrappers::whole_milliseconds(timeout_s)));
  });
  return object;
}

const ClassDef& TimeoutTool::definition() {
  using Bind = Bind<TimeoutTool>;
  // timeout_s has no default, so the caller has to choose a deadline. The nesting order matters:
  // inside a RetryTool each attempt gets the full time, whereas a TimeoutTool placed outside gives
  // all attempts and their sleeps one deadline together.
  static const ClassDef definition = Bind::class_def(
      kModule, "TimeoutTool",
      "Bounds each call of the inner tool by `timeout_s` seconds. A call that takes\n"
      "longer is stopped (a query interrupted, a child process killed, a request\n"
      "aborted) and returns the error \"request timed out\" to the agent, which decides\n"
      "whether to try again. A Python function tool cannot be stopped: it finishes in\n"
      "the background and its result is dropped.\n\n"
      "    fetch = TimeoutTool(HttpRequestTool(), 10)\n"
      "    sturdy = RetryTool(fetch, max_attempts=3)  # every attempt bounded",
      {
          Bind::pickles_as_made(true),
          Bind::constructor<&TimeoutTool::create>("(inner, timeout_s)",
              "(inner: Tool, timeout_s: float)"),
          Bind::repr<&TimeoutTool::repr>(),
          Bind::yields<kToolRole, &tool_unless_held<TimeoutTool>>(),
          Bind::getter<&TimeoutTool::name>("name",
              "str",
              "The name agents call it by."),
      });
  return definition;
}

}  // namespace tarnwick::py::tools
