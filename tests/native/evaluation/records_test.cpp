// The records read from a judge's or a synthesiser's JSON reply, in the
// record wording of core's reader.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/evaluation/case_synthesis.hpp"
#include "tarnwick/evaluation/pairwise.hpp"

namespace tarnwick::evaluation {

// Found by argument-dependent lookup, so beside the record, not in the
// unnamed namespace.
bool operator==(const SynthCase& left, const SynthCase& right) {
  // `expected` is optional: two absent values are equal, and an absent one differs from an empty
  // string.
  return left.input == right.input && left.expected == right.expected;
}

namespace {

using core::JsonError;
using core::parse_json;

TEST(SynthCaseValue, ReadsCasesAsObjectsOrArrays) {
  // A case may be an object or an array with its fields in order. A null `expected` and a left-out
  // one both read as nullopt, as in ["d"] and ["g",null], and the unknown key "x" is ignored.
  std::vector<SynthCase> cases = SynthBatch::from_value(parse_json(
      R"({"cases":[{"input":"a","expected":"b"},{"input":"c","expected":null,"x":1},["d"],["e","f"],["g",null]]})")).cases;
  std::vector<SynthCase> expected = {{"a", "b"}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", "f"}, {"g", std::nullopt}};
  EXPECT_EQ(cases, expected);
}

TEST(SynthCaseValue, RefusesWithTheRecordWording) {
  struct Case {
    const char* input;
    const char* failure;
  };
  // Each input is the value of `cases`, not a whole reply. The first entry therefore becomes
  // {"cases":{"cases":[]}}, where a map stands in place of the list.
  const Case cases[] = {
      {R"({"cases":[]})", "invalid type: map, expected a sequence"},
      {R"([{"expected":"b"}])", "missing field `input`"},
      {R"([{"input":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"input":"a","expected":5}])", "invalid type: integer `5`, expected a string"},
      {R"([[]])", "invalid length 0, expected struct SynthCase with 2 elements"},
      {R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array"},
      {R"(["a"])", "invalid type: string \"a\", expected struct SynthCase"},
      {R"([null])", "invalid type: null, expected struct SynthCase"},
  };
  for (const Case& test_case : cases) {
    try {
      SynthBatch::from_value(parse_json(std::string(R"({"cases":)") + test_case.input + "}"));
      // Records the failure without leaving the test, so the remaining entries are still tried.
      ADD_FAILURE() << "accepted " << test_case.input;
    } catch (const JsonError& error) {
      EXPECT_STREQ(error.what(), test_case.failure) << test_case.input;
      // The text itself parsed well; the refusal comes from reading the parsed value, which has no
      // place in the text to report.
      EXPECT_FALSE(error.has_position());
    }
  }
}

TEST(SynthBatchValue, RefusesWithTheRecordWording) {
  // Here each input is the whole reply. As an array, a batch has exactly one element, the list of
  // cases, so both [] and [[],[]] fail on their length.
  const struct {
    const char* input;
    const char* failure;
  } cases[] = {
      {R"({})", "missing field `cases`"},
      {R"([])", "invalid length 0, expected struct SynthBatch with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct SynthBatch"},
  };
  for (const auto& test_case : cases) {
    try {
      SynthBatch::from_value(parse_json(test_case.input));
      ADD_FAILURE() << "accepted " << test_case.input;
    } catch (const JsonError& error) {
      EXPECT_STREQ(error.what(), test_case.failure) << test_case.input;
    }
  }
  // Three levels of array: the batch, its list of cases, and one case holding only its input.
  EXPECT_TRUE(SynthBatch::from_value(parse_json(R"([[["a"]]])")).cases.size() == 1);
}

TEST(RawJudgementValue, TrailingFieldsTakeTheirDefaults) {
  // Only the winner is given; confidence and reason fall back to 0 and the empty string.
  const RawJudgement short_form = RawJudgement::from_value(parse_json(R"(["A"])"));
  EXPECT_EQ(short_form.winner, "A");
  EXPECT_EQ(short_form.confidence, 0.0F);
  EXPECT_EQ(short_form.reason, "");
  // The integer 1 is accepted for the floating-point confidence, and the unknown key "x" is
  // ignored.
  const RawJudgement object = RawJudgement::from_value(parse_json(R"({"winner":"B","confidence":1,"x":null})"));
  EXPECT_EQ(object.confidence, 1.0F);
  EXPECT_EQ(RawJudgement::from_value(parse_json(R"(["tie",0.5,"same"])")).reason, "same");
}

}  // namespace
}  // namespace tarnwick::evaluation
