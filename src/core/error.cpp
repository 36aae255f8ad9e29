/*
 * Builds the core errors and turns caught exceptions into text. The makers render the display text
 * at once, while their arguments are at hand, and store it beside the bare text; those that wrap
 * another failure also keep it in cause_. describe_exception supplies the wording of a wrapped
 * exception, so an inner Error appears with its full display text inside the outer one.
 */
#include "tarnwick/core/error.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::core {

namespace {
constexpr std::string_view kUnknownErrorText = "unknown error";
}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kProvider: return "Provider";
    case ErrorKind::kRateLimited: return "RateLimited";
    case ErrorKind::kTimeout: return "Timeout";
    case ErrorKind::kInvalidInput: return "InvalidInput";
    case ErrorKind::kTemplate: return "Template";
    case ErrorKind::kSerialization: return "Serialization";
    case ErrorKind::kToolNotFound: return "ToolNotFound";
    case ErrorKind::kToolFailed: return "ToolFailed";
    case ErrorKind::kParse: return "Parse";
    case ErrorKind::kCancelled: return "Cancelled";
    case ErrorKind::kOther: return "Other";
    case ErrorKind::kIo: return "Io";
    case ErrorKind::kPattern: return "Pattern";
    case ErrorKind::kSetup: return "Setup";
    case ErrorKind::kRefusedValue: return "RefusedValue";
  }
  return "Other";
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return std::string(kUnknownErrorText);
  try {
    std::rethrow_exception(error);
  } catch (const Error& caught) {
    // Handled ahead of std::exception so that the text comes from display_text and not from
    // what().
    return std::string(caught.display_text());
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return std::string(kUnknownErrorText);
  }
}

std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    // The pointer must not be null here, as rethrow_exception requires; unlike describe_exception,
    // this function does not test for it first.
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return std::string(error.display_text());
  } catch (...) {
    // The prefix marks failures that are not core errors: a runtime_error saying "x" becomes "task
    // join: x", while an Error keeps its own text unchanged.
    return "task join: " + describe_exception(failure);
  }
}

Error::Error(ErrorKind kind, std::string text, std::string display)
    : kind_(kind), text_(std::move(text)), display_(std::move(display)) {}

Error Error::provider(std::string text) {
  // Rendered before the constructor call, because the text is moved away there; the other makers
  // that take a text keep the same order.
  std::string display = "provider error: " + text;
  return Error(ErrorKind::kProvider, std::move(text), std::move(display));
}

Error Error::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
  Error error(ErrorKind::kRateLimited, std::string(),
              retry_after_ms ? fmt::format("rate limited (retry after {}ms)", *retry_after_ms)
                             : std::string("rate limited (retry after unknown)"));
  // Kept as a number too, so that a caller need not parse it out of the message.
  error.retry_after_ms_ = retry_after_ms;
  return error;
}

Error Error::timeout() { return Error(ErrorKind::kTimeout, std::string(), "request timed out"); }

Error Error::invalid_input(std::string text) {
  std::string display = "invalid input: " + text;
  return Error(ErrorKind::kInvalidInput, std::move(text), std::move(display));
}

Error Error::template_error(std::exception_ptr cause) {
  // Where asserts are compiled out, a null cause still gives a message, ending in "unknown error".
  assert(cause && "a template error keeps the engine's error");
  Error error(ErrorKind::kTemplate, std::string(), "template error: " + describe_exception(cause));
  error.cause_ = std::move(cause);
  return error;
}

Error Error::serialization(const JsonError& json_error) {
  Error error(ErrorKind::kSerialization, std::string(), fmt::format("serialization error: {}", json_error.what()));
  // Holds a copy of the JSON error, so the cause outlives the caller's object.
  error.cause_ = std::make_exception_ptr(json_error);
  return error;
}

Error Error::tool_not_found(std::string tool) {
  std::string display = fmt::format("tool `{}` not found", tool);
  return Error(ErrorKind::kToolNotFound, std::move(tool), std::move(display));
}

Error Error::tool_failed(std::string tool, std::exception_ptr cause) {
  assert(cause && "a tool failure keeps its cause");
  // Both the tool name and the cause are needed for the text, so it is made before either is
  // moved.
  std::string display = fmt::format("tool `{}` failed: {}", tool, describe_exception(cause));
  Error error(ErrorKind::kToolFailed, std::move(tool), std::move(display));
  error.cause_ = std::move(cause);
  return error;
}

Error Error::tool_failed(std::string tool, std::string message) {
  // Rendered from the message itself: the cause's what() would end the text
  // at a NUL the message holds.
  std::string display = fmt::format("tool `{}` failed: {}", tool, message);
  Error error(ErrorKind::kToolFailed, std::move(tool), std::move(display));
  // The plain message is wrapped in an exception so that this form has a cause to rethrow, just
  // like the one above.
  error.cause_ = std::make_exception_ptr(std::runtime_error(message));
  return error;
}

Error Error::parse(std::string text) {
  std::string display = "parse error: " + text;
  return Error(ErrorKind::kParse, std::move(text), std::move(display));
}

Error Error::cancelled() { return Error(ErrorKind::kCancelled, std::string(), "cancelled"); }

Error Error::other(std::string text) {
  std::string display = "other: " + text;
  return Error(ErrorKind::kOther, std::move(text), std::move(display));
}

Error Error::from_cancelled(const runtime::Cancelled& cancelled) {
  // A passed deadline becomes a timeout, and every other reason a cancellation. The name is
  // qualified because the parameter hides the function of the same name.
  return cancelled.reason() == runtime::CancelReason::kDeadlineExceeded ? timeout() : Error::cancelled();
}

std::string os_error_text(int error_number) {
  // strerror_r (the GNU form) may use the buffer or return a static text;
  // either way the result is ours alone, unlike strerror's.
  char buffer[256];
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  // The description may point into the local buffer, so it is copied into the returned string
  // before the buffer goes away.
  return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace tarnwick::core
