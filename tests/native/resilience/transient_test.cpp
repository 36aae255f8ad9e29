#include "tarnwick/resilience/transient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"

namespace tarnwick::resilience {
namespace {

using core::Error;

struct Case {
  Error error;
  bool is_transient;
};

TEST(IsTransient, ProviderTextsMatchTheStatusAndTransportPatternsAnywhereWithoutRegardToAsciiCase) {
  const std::vector<Case> cases = {
      {Error::provider("503 Service Unavailable: try later"), true},
      {Error::provider("503 SERVICE UNAVAILABLE: TRY LATER"), true},
      {Error::provider("500 Internal Server Error: x"), true},
      {Error::provider("502 Bad Gateway: x"), true},
      {Error::provider("504 Gateway Timeout: x"), true},
      // The pattern needs the space after the number.
      {Error::provider("upstream said 503"), false},
      // Anywhere in the text, not only where a status stands.
      {Error::provider("took 1500 ms"), true},
      {Error::provider("Connection RESET by peer"), true},
      {Error::provider("connection closed early"), true},
      {Error::provider("CONNECT ERROR"), true},
      {Error::provider("send: Couldn't connect to server"), true},
      {Error::provider("SEND: timeout"), true},
      {Error::provider(""), false},
      {Error::provider("501 Not Implemented: x"), false},
      // A terminal status whose body happens to hold a pattern still matches.
      {Error::provider("400 Bad Request: retry in 503 s"), true},
      {Error::provider("404 Not Found: model"), false},
      {Error::provider("connection  reset"), false},  // two spaces
      // Non-ASCII capitals are not folded: "É" stays as it is.
      {Error::provider("CONNÉCT ERROR"), false},
      {Error::provider("decode: missing choices"), false},
  };
  for (const Case& test_case : cases) EXPECT_EQ(is_transient(test_case.error), test_case.is_transient) << test_case.error.what();
}

TEST(IsTransient, RateLimitedAndTimeoutAlwaysOtherKindsNever) {
  EXPECT_TRUE(is_transient(Error::rate_limited(0)));
  EXPECT_TRUE(is_transient(Error::rate_limited(3'600'000)));
  EXPECT_TRUE(is_transient(Error::rate_limited(std::nullopt)));
  EXPECT_TRUE(is_transient(Error::timeout()));
  const std::vector<Error> terminal = {
      Error::invalid_input("503 Service Unavailable"), Error::parse("connection reset"), Error::cancelled(),
      Error::other("503 again"),         Error::tool_not_found("send: "), Error::tool_failed("t", "503 x"),
  };
  for (const Error& error : terminal) EXPECT_FALSE(is_transient(error)) << error.what();
}

TEST(IsTransient, ReadsTheDisplayTextOfProviderErrorsBuiltWhole) {
  // Errors of other components that carry the provider kind with a display
  // text of their own.
  EXPECT_TRUE(is_transient(Error(core::ErrorKind::kProvider, "bedrock stream 503 Service Unavailable: x")));
  EXPECT_FALSE(is_transient(Error(core::ErrorKind::kProvider, "bedrock stream 400 Bad Request: x")));
}

}  // namespace
}  // namespace tarnwick::resilience
