#include "tarnwick/resilience/pii_scrubber.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::resilience {
namespace {

struct Expected {
  std::string text;
  std::vector<PiiReplacement> replacements;
};

PiiReplacement replaced(std::string kind, std::string original, std::size_t start) {
  std::string redacted = "<" + kind + ">";
  return PiiReplacement{std::move(kind), std::move(original), std::move(redacted), start};
}

void expect_scrub(const PiiScrubber& scrubber, const std::string& input, const Expected& expected) {
  const PiiScrubResult result = scrubber.scrub(input);
  EXPECT_EQ(result.text, expected.text) << input;
  EXPECT_EQ(result.replacements, expected.replacements) << input;
}

TEST(PiiScrubber, EveryBuiltInPatternWithItsNearMisses) {
  struct Case {
    const char* input;
    Expected expected;
  };
  const std::vector<Case> cases{
      // AWS key identifiers: a known prefix and exactly 16 more capitals or digits, on word boundaries.
      {"key AKIAIOSFODNN7EXAMPLE here", {"key <AWS_ACCESS_KEY> here", {replaced("AWS_ACCESS_KEY", "AKIAIOSFODNN7EXAMPLE", 4)}}},
      {"role AROAIOSFODNN7EXAMPLE", {"role <AWS_ACCESS_KEY>", {replaced("AWS_ACCESS_KEY", "AROAIOSFODNN7EXAMPLE", 5)}}},
      {"short AKIAIOSFODNN7EXAMPL", {"short AKIAIOSFODNN7EXAMPL", {}}},
      {"long AKIAIOSFODNN7EXAMPLEX", {"long AKIAIOSFODNN7EXAMPLEX", {}}},
      {"lower akiaIOSFODNN7EXAMPLE", {"lower akiaIOSFODNN7EXAMPLE", {}}},
      {"other ABIAIOSFODNN7EXAMPLE", {"other ABIAIOSFODNN7EXAMPLE", {}}},
      {"glued XAKIAIOSFODNN7EXAMPLE", {"glued XAKIAIOSFODNN7EXAMPLE", {}}},
      // JSON Web Tokens: eyJ and three segments of at least ten characters.
      {"t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U end",
       {"t <JWT> end",
        {replaced("JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
                  2)}}},
      {"t eyJhbGci.eyJzdWIiOiIxMjM0.dozjgNryP4J3jVmNHl0w", {"t eyJhbGci.eyJzdWIiOiIxMjM0.dozjgNryP4J3jVmNHl0w", {}}},
      {"t eyXhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
       {"t eyXhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", {}}},
      // E-mail addresses need a dotted domain with a top level of two letters or more.
      {"mail jane.doe+tag@example.co.uk now", {"mail <EMAIL> now", {replaced("EMAIL", "jane.doe+tag@example.co.uk", 5)}}},
      {"mail jane@localhost now", {"mail jane@localhost now", {}}},
      {"mail jane@example.c now", {"mail jane@example.c now", {}}},
      {"mail @example.com now", {"mail @example.com now", {}}},
      // Social security numbers: exactly 3, 2 and 4 digits.
      {"ssn 123-45-6789.", {"ssn <SSN>.", {replaced("SSN", "123-45-6789", 4)}}},
      {"ssn 123-456-789", {"ssn 123-456-789", {}}},
      {"ssn 1234-56-7890", {"ssn 1234-56-7890", {}}},
      {"ssn 123-45-67890", {"ssn 123-45-67890", {}}},
      // Cards: 13 to 19 digits with single separators, passing the Luhn test.
      {"card 4111 1111 1111 1111 ok", {"card <CREDIT_CARD> ok", {replaced("CREDIT_CARD", "4111 1111 1111 1111", 5)}}},
      {"card 4111-1111-1111-1111", {"card <CREDIT_CARD>", {replaced("CREDIT_CARD", "4111-1111-1111-1111", 5)}}},
      {"card 4111111111111111", {"card <CREDIT_CARD>", {replaced("CREDIT_CARD", "4111111111111111", 5)}}},
      {"card 378282246310005", {"card <CREDIT_CARD>", {replaced("CREDIT_CARD", "378282246310005", 5)}}},
      // A failed Luhn test leaves the digits to the later patterns.
      {"card 4111 1111 1111 1112 bad", {"card <PHONE> 1112 bad", {replaced("PHONE", "4111 1111 1111", 5)}}},
      {"card 4111  1111 1111 1111", {"card 4111  <PHONE>", {replaced("PHONE", "1111 1111 1111", 11)}}},
      // Phones: an optional country code, an area of 2 to 4 digits, 3 or 4 and 4 more.
      {"phone 415-555-0132 ok", {"phone <PHONE> ok", {replaced("PHONE", "415-555-0132", 6)}}},
      {"phone (415) 555-0132", {"phone (<PHONE>", {replaced("PHONE", "415) 555-0132", 7)}}},
      {"phone +44 20 7946 0958", {"phone +44 <PHONE>", {replaced("PHONE", "20 7946 0958", 10)}}},
      {"phone 4155550132", {"phone <PHONE>", {replaced("PHONE", "4155550132", 6)}}},
      {"phone 555-0132", {"phone 555-0132", {}}},
      {"phone 415.555.0132", {"phone 415.555.0132", {}}},
      // IPv4: four dotted groups of 1 to 3 digits, their values unchecked.
      {"ip 192.168.1.20 ok", {"ip <IPV4> ok", {replaced("IPV4", "192.168.1.20", 3)}}},
      {"ip 192.168.1 no", {"ip 192.168.1 no", {}}},
      {"ip 1.2.3.4.5", {"ip <IPV4>.5", {replaced("IPV4", "1.2.3.4", 3)}}},
      {"ip 999.1.1.1", {"ip <IPV4>", {replaced("IPV4", "999.1.1.1", 3)}}},
      // IPv6: 2 to 7 groups with colons; a :: splits the address in two.
      {"v6 fe80:0:0:0:202:b3ff:fe1e:8329", {"v6 <IPV6>", {replaced("IPV6", "fe80:0:0:0:202:b3ff:fe1e:8329", 3)}}},
      {"v6 2001:db8:85a3::8a2e:370:7334",
       {"v6 <IPV6>::<IPV6>", {replaced("IPV6", "2001:db8:85a3", 3), replaced("IPV6", "8a2e:370:7334", 18)}}},
      {"time 12:34:56 and 12:34", {"time <IPV6> and 12:34", {replaced("IPV6", "12:34:56", 5)}}},
      // Precedence and offsets.
      {"Write to jane@example.com or call 415-555-0132.",
       {"Write to <EMAIL> or call <PHONE>.",
        {replaced("EMAIL", "jane@example.com", 9), replaced("PHONE", "415-555-0132", 34)}}},
      {"mail 415-555-0132@example.com", {"mail <EMAIL>", {replaced("EMAIL", "415-555-0132@example.com", 5)}}},
      {"mail 10.0.0.1@example.com", {"mail <EMAIL>", {replaced("EMAIL", "10.0.0.1@example.com", 5)}}},
      {"\u00e9 jane@example.com", {"\u00e9 <EMAIL>", {replaced("EMAIL", "jane@example.com", 3)}}},
      {"", {"", {}}},
  };
  const PiiScrubber scrubber = PiiScrubber::with_defaults();
  for (const Case& test_case : cases) expect_scrub(scrubber, test_case.input, test_case.expected);
}

TEST(PiiScrubber, WithoutTheLuhnTestAnyRunOfThirteenToNineteenDigitsIsACard) {
  PiiScrubber scrubber = PiiScrubber::with_defaults();
  scrubber.set_validate_luhn(false);
  expect_scrub(scrubber, "card 4111 1111 1111 1112 bad",
               {"card <CREDIT_CARD> bad", {replaced("CREDIT_CARD", "4111 1111 1111 1112", 5)}});
  expect_scrub(scrubber, "n 1234567890123", {"n <CREDIT_CARD>", {replaced("CREDIT_CARD", "1234567890123", 2)}});
}

TEST(PiiScrubber, LuhnCountsAsciiDigitsOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases{
      {"4111111111111111", true},     {"4111-1111 1111x1111", true}, {"4111111111111112", false},
      {"411111111111", false},        // 12 digits
      {"41111111111111111111", false},  // 20 digits
      {"378282246310005", true},      {"0000000000000", true},       {"", false},
  };
  for (const Case& test_case : cases) EXPECT_EQ(luhn_valid_impl(test_case.text), test_case.valid) << test_case.text;
}

TEST(PiiScrubber, CustomPatternsFollowTheBuiltInOnesAndOnlyCustomStartsEmpty) {
  PiiScrubber empty;
  expect_scrub(empty, "jane@example.com 415-555-0132", {"jane@example.com 415-555-0132", {}});

  PiiScrubber custom = PiiScrubber::with_defaults();
  custom.add_pattern("EMPLOYEE", R"(\bEMP-\d{6}\b)");
  custom.add_pattern("NAME", R"(jane)");  // loses to EMAIL, which comes first
  expect_scrub(custom, "jane@example.com EMP-123456 jane",
               {"<EMAIL> <EMPLOYEE> <NAME>",
                {replaced("EMAIL", "jane@example.com", 0), replaced("EMPLOYEE", "EMP-123456", 17),
                 replaced("NAME", "jane", 28)}});

  // A custom pattern of kind CREDIT_CARD is Luhn-checked too.
  PiiScrubber cards;
  cards.add_pattern("CREDIT_CARD", R"(\d{16})");
  expect_scrub(cards, "4111111111111112 4111111111111111",
               {"4111111111111112 <CREDIT_CARD>", {replaced("CREDIT_CARD", "4111111111111111", 17)}});

  EXPECT_THROW(custom.add_pattern("BAD", "(?<=x)y"), regex::PatternError);
  EXPECT_EQ(custom.patterns().size(), 10u);
}

// Word boundaries are Unicode ones: digits of other scripts end and begin
// words as ASCII digits do, and a letter of any script glued to a number
// joins it to the word.
TEST(PiiScrubber, WordBoundariesAreUnicodeOnes) {
  struct Case {
    std::string input;
    Expected expected;
  };
  const std::string ssn_wide = "\uFF11\uFF12\uFF13-\uFF14\uFF15-\uFF16\uFF17\uFF18\uFF19";
  const std::string phone_wide = "\uFF15\uFF15\uFF15-\uFF11\uFF12\uFF13-\uFF14\uFF15\uFF16\uFF17";
  const std::string ssn_arabic = "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669";
  const std::string ip_wide = "\uFF11\uFF19\uFF12.\uFF11\uFF16\uFF18.\uFF10.\uFF11";
  const std::vector<Case> cases{
      {"ssn " + ssn_wide, {"ssn <SSN>", {replaced("SSN", ssn_wide, 4)}}},
      {"call " + phone_wide + " now", {"call <PHONE> now", {replaced("PHONE", phone_wide, 5)}}},
      {"\u0631\u0642\u0645 " + ssn_arabic + ".", {"\u0631\u0642\u0645 <SSN>.", {replaced("SSN", ssn_arabic, 7)}}},
      {"ip " + ip_wide, {"ip <IPV4>", {replaced("IPV4", ip_wide, 3)}}},
      {ssn_wide, {"<SSN>", {replaced("SSN", ssn_wide, 0)}}},
      // A letter next to the number is part of its word: no boundary there.
      {"\u00E9123-45-6789", {"\u00E9123-45-6789", {}}},
      {"ssn 123-45-6789\u00E9", {"ssn 123-45-6789\u00E9", {}}},
      {"x" + ssn_wide + "\u00E9", {"x" + ssn_wide + "\u00E9", {}}},
      // Punctuation of other scripts is no word character.
      {"\u3010jane@example.com\u3011", {"\u3010<EMAIL>\u3011", {replaced("EMAIL", "jane@example.com", 3)}}},
  };
  const PiiScrubber scrubber = PiiScrubber::with_defaults();
  for (const Case& test_case : cases) expect_scrub(scrubber, test_case.input, test_case.expected);

  // A match whose end is off a boundary gives way to the longest one from
  // the same start that ends on one.
  PiiScrubber words;
  words.add_pattern("W", R"(\b[a-z]+(?:-[a-z]+)?\b)");
  expect_scrub(words, "ab-cd\u00E9 x", {"<W>-cd\u00E9 <W>", {replaced("W", "ab", 0), replaced("W", "x", 8)}});
  // A \b that is not at an end of the pattern stays RE2's.
  PiiScrubber inner;
  inner.add_pattern("I", R"(\d+\b)");
  expect_scrub(inner, "12\u00E9", {"<I>\u00E9", {replaced("I", "12", 0)}});
}

TEST(PiiScrubber, UnicodeBoundariesStayLinear) {
  // Starts off a boundary are passed over to the next boundary, not retried
  // one character at a time: each of these would take minutes otherwise.
  const PiiScrubber scrubber = PiiScrubber::with_defaults();
  const std::string letters = "\u00E9" + std::string(300000, 'a') + "@b.co";
  EXPECT_TRUE(scrubber.scrub(letters).replacements.empty());
  std::string glued;
  for (int run_idx = 0; run_idx < 50000; ++run_idx) glued += "\u00E9123-45-6789";
  EXPECT_TRUE(scrubber.scrub(glued).replacements.empty());
  std::string spaced;
  for (int run_idx = 0; run_idx < 20000; ++run_idx) spaced += "\uFF11\uFF12\uFF13-\uFF14\uFF15-\uFF16\uFF17\uFF18\uFF19 ";
  EXPECT_EQ(scrubber.scrub(spaced).replacements.size(), 20000u);
}

TEST(PiiScrubber, EmptyMatchesAreReplacedWhereNothingElseClaimedTheText) {
  PiiScrubber scrubber;
  scrubber.add_pattern("AB", "ab");
  scrubber.add_pattern("E", "x*");
  // "x*" matches empty at 0 (the start of "ab": no overlap), inside "ab"
  // (overlap: dropped) and at 2 and 3.
  expect_scrub(scrubber, "abc",
               {"<AB><E>c<E>", {replaced("AB", "ab", 0), replaced("E", "", 2), replaced("E", "", 3)}});
}

TEST(PiiScrubber, CopiesShareTheCompiledTableAndScrubConcurrently) {
  const PiiScrubber first = PiiScrubber::with_defaults();
  const PiiScrubber second = PiiScrubber::with_defaults();
  ASSERT_EQ(first.patterns().size(), 8u);
  EXPECT_EQ(&first.patterns()[0].regex.translated(), &second.patterns()[0].regex.translated());
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t thread_idx = 0; thread_idx < results.size(); ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      for (int round = 0; round < 50; ++round) results[thread_idx] = first.scrub("a jane@example.com b").text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "a <EMAIL> b");
}

}  // namespace
}  // namespace tarnwick::resilience
