// The core error: the one error type of the native side. Every fallible
// operation of the contracts (chat models, tools, embedders, structured
// output) and of the components built on them throws an Error. Subsystem
// errors that wrap it (the graph's, the loaders', the MCP client's) derive
// from it, so the Python boundary maps them all in one place.
//
// An Error is an immutable value: cheap to copy, safe to copy and read from
// several threads at once and to move between threads. Its display text is
// rendered once, when it is built; what() returns it.
//
//   throw core::Error::provider(fmt::format("send: {}", transport_text));
//   // what(): "provider error: send: <transport_text>"
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::runtime {
class Cancelled;
}  // namespace tarnwick::runtime

namespace tarnwick::core {

class JsonError;

// The variants in their fixed order. Retry, fallback and retry-tool decisions
// look at the kind, so a component picks it by the kind of failure, not by
// the text it wants shown.
enum class ErrorKind {
  kProvider,       // "provider error: {text}"
  kRateLimited,    // "rate limited (retry after {ms}ms)"
  kTimeout,        // "request timed out"
  kInvalidInput,   // "invalid input: {text}"
  kTemplate,       // "template error: {the template engine's error}"
  kSerialization,  // "serialization error: {the JSON error}"
  kToolNotFound,   // "tool `{tool}` not found"
  kToolFailed,     // "tool `{tool}` failed: {the cause's text}"
  kParse,          // "parse error: {text}"
  kCancelled,      // "cancelled"
  kOther,          // "other: {text}"
  // Failures of subsystems that derive their own error from this one and
  // render its text themselves; their kind tells a binding what the failure
  // is to its caller.
  kIo,       // the file system or the operating system failed (Python: OSError)
  kPattern,  // a regular expression given by the caller does not compile (ValueError)
  kSetup,    // a set-up from the caller's settings cannot be built (RuntimeError)
  // A value the caller gave that no call could ever use, refused before
  // anything is sent (a NUL inside a connection string or a key that a C
  // string or Postgres text would cut): ValueError, on every path.
  kRefusedValue,
};

// The variant's name as written in code ("Provider", "RateLimited", ...).
std::string_view error_kind_name(ErrorKind kind) noexcept;

class Error : public std::exception {
 public:
  // One factory per variant. Text payloads are written into the display text
  // as they are; components put their own prefix first ("send: {}",
  // "redis cache: {}") and the variant's prefix is added in front of it.
  static Error provider(std::string text);
  // A missing retry-after (the providers' HTTP 429) renders as
  // "rate limited (retry after unknown)".
  static Error rate_limited(std::optional<std::uint64_t> retry_after_ms);
  static Error timeout();
  static Error invalid_input(std::string text);
  // Keeps the template engine's error whole; its what() fills the text.
  // REQUIRES: cause is not null.
  static Error template_error(std::exception_ptr cause);
  // Keeps the JSON reader's or writer's error whole; its text (with " at line
  // L column C" when it knows a position) fills the placeholder.
  static Error serialization(const JsonError& error);
  static Error tool_not_found(std::string tool);
  // The cause is an error object of any kind; its what() fills the second
  // placeholder. The overload taking a string wraps a plain message.
  // REQUIRES: cause is not null.
  static Error tool_failed(std::string tool, std::exception_ptr cause);
  static Error tool_failed(std::string tool, std::string message);
  static Error parse(std::string text);
  static Error cancelled();
  static Error other(std::string text);
  // The core error for a wait of the runtime kit that its cancel token
  // stopped: Timeout when the token's deadline passed, Cancelled otherwise.
  static Error from_cancelled(const runtime::Cancelled& cancelled);

  // An error of `kind` whose display text is given whole: no variant prefix
  // is added and no payload is kept. For subsystem errors that wrap the core
  // error and render their own variants (they pick the kind retry and
  // fallback decisions should see); components report their own failures
  // through the factories above, which keep the variant's text and payload.
  Error(ErrorKind kind, std::string display) : kind_(kind), display_(std::move(display)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The display text a Python user reads, e.g. "provider error: send: ...".
  // A text may hold NUL characters (a peer's or a Python exception's):
  // read it whole through display_text(), which what() would cut at the first.
  const char* what() const noexcept override { return display_.c_str(); }
  std::string_view display_text() const noexcept { return display_; }

  // The text payload of Provider, InvalidInput, Parse and Other, or the tool
  // name of ToolNotFound and ToolFailed; empty for the other variants.
  const std::string& text() const noexcept { return text_; }
  // The retry-after of RateLimited; nullopt for every other variant too.
  std::optional<std::uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }
  // The error kept whole by Template, Serialization (a JsonError) and
  // ToolFailed (the cause); null for the other variants. Rethrow it to
  // inspect its type.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  Error(ErrorKind kind, std::string text, std::string display);

  ErrorKind kind_;
  std::string text_;
  std::optional<std::uint64_t> retry_after_ms_;
  std::exception_ptr cause_;
  std::string display_;
};

// The display text of any error object: the whole display text of an Error,
// what() of another std::exception, a fixed text for anything else. Used for the cause of ToolFailed and by components
// that report a caught error inside their own text.
std::string describe_exception(const std::exception_ptr& error);

// How a race lists a task that ended without a result: a core error by its
// display text, anything else (a task the runtime cancelled, a foreign
// exception) as "task join: " and its description. REQUIRES: not null.
std::string describe_task_failure(const std::exception_ptr& failure);

}  // namespace tarnwick::core
