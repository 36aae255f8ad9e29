/*
 * Checks the core error type: its display text, kind, payload and stored cause. The factories each
 * build one kind, and the cases compare the full text that what() shows. Further tests rethrow the
 * stored cause to see that its type and data survive, convert cancellations of the runtime into
 * core errors, and catch a derived error through the base. The last one copies a single error from
 * several threads at once.
 */
#include "tarnwick/core/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::core {
namespace {

// An error type of another component, standing for the template engine's.
class EngineError : public std::exception {
 public:
  // Derives from std::exception directly, so template_error and its display can learn about it
  // only through what().
  explicit EngineError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

TEST(Error, DisplaysEachVariantWithItsText) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* display;
  };
  // A wait of 0 ms and an unknown wait are different answers, so zero must not be shown as
  // "unknown". An empty provider text still keeps its prefix, with the trailing space.
  const Case cases[] = {
      {Error::provider("send: connection refused"), ErrorKind::kProvider, "provider error: send: connection refused"},
      {Error::provider(""), ErrorKind::kProvider, "provider error: "},
      {Error::rate_limited(1500), ErrorKind::kRateLimited, "rate limited (retry after 1500ms)"},
      {Error::rate_limited(0), ErrorKind::kRateLimited, "rate limited (retry after 0ms)"},
      {Error::rate_limited(std::nullopt), ErrorKind::kRateLimited, "rate limited (retry after unknown)"},
      {Error::timeout(), ErrorKind::kTimeout, "request timed out"},
      {Error::invalid_input("tool `handoff` args: missing field `worker`"), ErrorKind::kInvalidInput,
       "invalid input: tool `handoff` args: missing field `worker`"},
      {Error::template_error(std::make_exception_ptr(EngineError("undefined value `name`"))), ErrorKind::kTemplate,
       "template error: undefined value `name`"},
      {Error::tool_not_found("search"), ErrorKind::kToolNotFound, "tool `search` not found"},
      {Error::tool_failed("search", "boom"), ErrorKind::kToolFailed, "tool `search` failed: boom"},
      {Error::parse("bad step"), ErrorKind::kParse, "parse error: bad step"},
      {Error::cancelled(), ErrorKind::kCancelled, "cancelled"},
      {Error::other("redis cache: connection refused"), ErrorKind::kOther, "other: redis cache: connection refused"},
      // Texts go in as they are: no quoting, escaping or truncation.
      {Error::other("a \"b\"\nc `d`"), ErrorKind::kOther, "other: a \"b\"\nc `d`"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(test_case.error.kind(), test_case.kind) << test_case.display;
    EXPECT_STREQ(test_case.error.what(), test_case.display);
  }
}

TEST(Error, KindsKeepTheirOrderAndNames) {
  const char* names[] = {"Provider", "RateLimited",  "Timeout", "InvalidInput", "Template", "Serialization",
                         "ToolNotFound", "ToolFailed", "Parse", "Cancelled",     "Other", "Io", "Pattern", "Setup"};
  // The numeric values are fixed here as well as the names: a kind inserted in the middle would
  // shift those after it and fail. A new kind needs an entry in the list and a higher bound.
  for (int index = 0; index < 14; ++index) {
    EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(index)), names[index]);
  }
}

TEST(Error, KeepsItsPayload) {
  // text() gives the bare payload without the display prefix; for a missing tool that is the
  // tool's name.
  EXPECT_EQ(Error::provider("send: x").text(), "send: x");
  EXPECT_EQ(Error::tool_not_found("calc").text(), "calc");
  EXPECT_EQ(Error::rate_limited(1500).retry_after_ms(), 1500u);
  EXPECT_EQ(Error::rate_limited(std::nullopt).retry_after_ms(), std::nullopt);
  // An empty wait has two meanings, a rate limit of unknown length or an error that is no rate
  // limit, so callers have to look at the kind as well.
  EXPECT_EQ(Error::timeout().retry_after_ms(), std::nullopt);
  EXPECT_EQ(Error::timeout().cause(), nullptr);
}

TEST(Error, ToolFailedShowsTheCauseWhateverItsKind) {
  // A core error as the cause keeps its own display text and can be rethrown
  // with its kind, e.g. for a retrying tool's decision.
  const Error inner = Error::rate_limited(250);
  const Error failed = Error::tool_failed("search", std::make_exception_ptr(inner));
  EXPECT_STREQ(failed.what(), "tool `search` failed: rate limited (retry after 250ms)");
  // The payload stays the tool's name; the reason for the failure is found in the cause and in the
  // display text.
  EXPECT_EQ(failed.text(), "search");
  try {
    std::rethrow_exception(failed.cause());
  } catch (const Error& cause) {
    EXPECT_EQ(cause.kind(), ErrorKind::kRateLimited);
  }

  EXPECT_STREQ(Error::tool_failed("fs", std::make_exception_ptr(std::runtime_error("disk full"))).what(),
               "tool `fs` failed: disk full");
  // A thrown int has no what() to ask, so the display falls back to a fixed text.
  EXPECT_STREQ(Error::tool_failed("odd", std::make_exception_ptr(42)).what(), "tool `odd` failed: unknown error");
  // A plain message is wrapped unchanged, empty included.
  EXPECT_STREQ(Error::tool_failed("t", "").what(), "tool `t` failed: ");
}

TEST(Error, SerializationKeepsTheJsonErrorWithItsPosition) {
  const JsonError json_error("expected value", 1, 6);
  const Error error = Error::serialization(json_error);
  EXPECT_STREQ(error.what(), "serialization error: expected value at line 1 column 6");
  EXPECT_EQ(error.kind(), ErrorKind::kSerialization);
  EXPECT_STREQ(Error::serialization(JsonError("missing field `role`")).what(),
               "serialization error: missing field `role`");
  // Catching a JsonError here shows that the original object is kept with its type, so line and
  // column can be read as numbers and need not be picked out of the display text.
  try {
    std::rethrow_exception(error.cause());
  } catch (const JsonError& kept) {
    EXPECT_EQ(kept.line(), 1u);
    EXPECT_EQ(kept.column(), 6u);
  }
}

TEST(Error, CancellationOfTheKitBecomesTheCoreError) {
  EXPECT_EQ(Error::from_cancelled(runtime::Cancelled()).kind(), ErrorKind::kCancelled);
  EXPECT_STREQ(Error::from_cancelled(runtime::Cancelled()).what(), "cancelled");
  // The reason decides the kind: a passed deadline turns into a timeout, while a cancellation
  // without a given reason stays a cancellation.
  const Error expired = Error::from_cancelled(runtime::Cancelled(runtime::CancelReason::kDeadlineExceeded));
  EXPECT_EQ(expired.kind(), ErrorKind::kTimeout);
  EXPECT_STREQ(expired.what(), "request timed out");
}

// A subsystem error wrapping the core error: caught as core::Error at the
// Python boundary, with its own display text and the kind decisions see.
class SubsystemError : public Error {
 public:
  // The base constructor takes the finished display text, so the kind kOther does not bring its
  // usual "other: " prefix with it.
  explicit SubsystemError(std::string detail) : Error(ErrorKind::kOther, "serialization: " + detail) {}
};

TEST(Error, SubsystemErrorsAreCaughtAsTheCoreError) {
  try {
    throw SubsystemError("bad state");
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kOther);
    EXPECT_STREQ(error.what(), "serialization: bad state");
  }
}

TEST(Error, CopiesAreIndependentValuesReadableFromManyThreads) {
  const Error original = Error::tool_failed("search", "boom");
  std::vector<std::thread> readers;
  for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
    // The threads share the original by reference, so they must be joined before it goes out of
    // scope. ASSERT_STREQ returns from the lambda alone, which ends one reader and leaves the
    // others running.
    readers.emplace_back([&original] {
      for (int copy_idx = 0; copy_idx < 1000; ++copy_idx) {
        Error copy = original;
        ASSERT_STREQ(copy.what(), "tool `search` failed: boom");
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace tarnwick::core
