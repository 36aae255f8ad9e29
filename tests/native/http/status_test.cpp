/*
 * Checks the text helpers that describe an HTTP reply in messages: status_text names a code,
 * quote_body shortens a body and quoted_body decides from a whole Reply whether its body may be
 * quoted at all.
 */
#include "tarnwick/http/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarnwick/http/client.hpp"

namespace tarnwick::http {
namespace {

TEST(StatusText, ShowsTheCodeWithItsStandardReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a standard phrase gets the same placeholder whatever its class, success or
  // server error.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(QuoteBody, KeepsShortBodiesAndCutsLongOnesWithAMarker) {
  // The number is spelled out here while the bodies are sized by kQuotedBodyBytes, so changing
  // that constant means changing this text too.
  const std::string marker = "... [cut: body longer than 4096 bytes]";
  const std::string full(kQuotedBodyBytes, 'a');
  EXPECT_EQ(quote_body(""), "");
  EXPECT_EQ(quote_body("short"), "short");
  EXPECT_EQ(quote_body(full), full);
  EXPECT_EQ(quote_body(full + "b"), full + marker);
  EXPECT_EQ(quote_body(std::string(200'000, 'c')), std::string(kQuotedBodyBytes, 'c') + marker);
  // A sequence that would be cut in two is left out whole.
  for (const std::string sequence : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // Shift is how many bytes of the sequence still fit under the limit. For the three-byte
    // sequence and shift 2, the body has 4094 letters and two of the three bytes fit; the quote
    // must end after the letters.
    for (std::size_t shift = 1; shift < sequence.size(); ++shift) {
      const std::string body = std::string(kQuotedBodyBytes - shift, 'a') + sequence + "tail";
      EXPECT_EQ(quote_body(body), std::string(kQuotedBodyBytes - shift, 'a') + marker) << sequence << shift;
    }
  }
}

TEST(QuoteBody, AWholeReplyQuotesNothingOfABodyThatBrokeOff) {
  Reply broken;
  broken.body = "partial";
  broken.body_error = "Failure when receiving data from the peer";
  // A body error alone suppresses the quote, even though some text did arrive.
  EXPECT_EQ(quoted_body(broken), "");
  Reply over_limit;
  over_limit.body = std::string(5000, 'x');
  over_limit.body_error = "reply body too large (more than 5000 bytes)";
  over_limit.is_body_over_limit = true;
  // Going over the limit also sets body_error, but what was received is a true beginning of the
  // body, so the flag lets it through to the usual cut.
  EXPECT_EQ(quoted_body(over_limit), quote_body(over_limit.body));
  Reply whole;
  whole.body = "fine";
  EXPECT_EQ(quoted_body(whole), "fine");
}

}  // namespace
}  // namespace tarnwick::http
