/*
 * Pins how a struct described by a list of fields is read from a JSON value and written back. Two
 * sample records carry the descriptions: one needs each field when read from an array, the other
 * may leave out the fields after its first. Reading accepts an object matched by key or an array
 * matched by position, and the tests fix the exact error text for values that do not fit. Further
 * tests cover narrowing to float, the error form used for arguments, and the readers for single
 * values.
 */
#include "tarnwick/core/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"

namespace tarnwick::core {

// A record with one field of every kind.
struct Sample {
  std::string label;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  double score = 0;
  BoxedJson extra;
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view kName = "Sample";
  // The order of the fields is the order of elements in the array form, and their number is the 7
  // that the length error quotes. The name above appears in the errors as "struct Sample".
  static constexpr auto kFields =
      std::make_tuple(record_field("label", &Sample::label), record_field("note", &Sample::note),
                      record_field("flag", &Sample::flag), record_field("count", &Sample::count),
                      record_field("big", &Sample::big), record_field("score", &Sample::score),
                      record_field("extra", &Sample::extra));
};

// A record whose trailing fields may be left out, in either form.
struct Verdict {
  std::string winner;
  float confidence = 0.0F;
  std::optional<std::uint64_t> rounds;
  std::optional<float> weight;
};

template <>
struct RecordTraits<Verdict> {
  static constexpr std::string_view kName = "Verdict";
  // The winner is always needed. The other three may be missing, and then keep their default: 0
  // for the confidence, no value for the two optionals.
  static constexpr auto kFields = std::make_tuple(
      record_field("winner", &Verdict::winner), record_field_or_default("confidence", &Verdict::confidence),
      record_field_or_default("rounds", &Verdict::rounds), record_field_or_default("weight", &Verdict::weight));
};

namespace {

Json full_sample() {
  // The value of "big" is 2^53 + 1, the first integer a double cannot hold. A reader that passed
  // it through a double would return a different number.
  return Json{{"label", "a"}, {"note", "n"}, {"flag", true}, {"count", 7},
              {"big", 9007199254740993ull}, {"score", 0.5}, {"extra", {{"k", Json::array({1, nullptr})}}}};
}

std::string failure_of(const Json& value) {
  try {
    read_record<Sample>(value);
  } catch (const JsonError& error) {
    // The input is a value and not text, so an error has no line or column to report.
    EXPECT_FALSE(error.has_position());
    return error.what();
  }
  // Matches no expected text, so a value accepted by mistake fails the comparison.
  return "no failure";
}

TEST(Record, ReadsEveryKindOfField) {
  const Sample sample = read_record<Sample>(full_sample());
  EXPECT_EQ(sample.label, "a");
  EXPECT_EQ(sample.note, "n");
  EXPECT_TRUE(sample.flag);
  EXPECT_EQ(sample.count, 7u);
  EXPECT_EQ(sample.big, 9007199254740993ull);
  EXPECT_EQ(sample.score, 0.5);
  EXPECT_EQ(*sample.extra, (Json{{"k", Json::array({1, nullptr})}}));

  // An integer is a valid double; an optional string may be null or absent.
  Json sparse = full_sample();
  sparse["score"] = 3;
  sparse["note"] = nullptr;
  EXPECT_EQ(read_record<Sample>(sparse).score, 3.0);
  EXPECT_EQ(read_record<Sample>(sparse).note, std::nullopt);
  sparse.erase("note");
  EXPECT_EQ(read_record<Sample>(sparse).note, std::nullopt);
}

TEST(Record, WritesBackTheSameObject) {
  Json value = full_sample();
  // Goes the whole way round: value to record, record to field values, field values to an object.
  // Equality with the input means no field was lost or renamed.
  EXPECT_EQ(write_record_fields(record_spec<Sample>(), record_to_fields(read_record<Sample>(value))), value);
  value["note"] = nullptr;  // an absent optional is written as null
  EXPECT_EQ(write_record_fields(record_spec<Sample>(), record_to_fields(read_record<Sample>(value))), value);
}

TEST(Record, ReportsValuesThatDoNotFit) {
  // Starts from a full, valid sample on each use and changes one member, so that member is the
  // only possible cause of the error.
  const auto with = [](const char* key, Json member) {
    Json value = full_sample();
    value[key] = std::move(member);
    return value;
  };
  Json without_extra = full_sample();
  without_extra.erase("extra");
  // An integer out of range is an "invalid value" and another kind of data is an "invalid type":
  // 4294967296 is one more than a u32 can hold, while 1.5 is no integer at all. In the array form
  // even the optional note needs its place, so ["a"] is too short. Elements are read in order, so
  // [[]] fails on the type of the first one before its length matters.
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {with("flag", 1), "invalid type: integer `1`, expected a boolean"},
      {with("count", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("count", -1), "invalid value: integer `-1`, expected u32"},
      {with("count", 1.5), "invalid type: floating point `1.5`, expected u32"},
      {with("big", "1"), "invalid type: string \"1\", expected u64"},
      {with("score", "x"), "invalid type: string \"x\", expected f64"},
      {with("note", 5), "invalid type: integer `5`, expected a string"},
      // A JSON field may hold any value but must be present.
      {without_extra, "missing field `extra`"},
      {Json::array({"a"}), "invalid length 1, expected struct Sample with 7 elements"},
      {Json(2.0), "invalid type: floating point `2.0`, expected struct Sample"},
      {Json::array({Json::array()}), "invalid type: sequence, expected a string"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(failure_of(test_case.value), test_case.text) << to_json_text(test_case.value);
  }
}

TEST(Record, DefaultedFieldsMayBeLeftOutAtTheEnd) {
  // One element is enough, because the three after the winner have defaults.
  const Verdict short_form = read_record<Verdict>(Json::array({"a"}));
  EXPECT_EQ(short_form.winner, "a");
  EXPECT_EQ(short_form.confidence, 0.0F);
  EXPECT_EQ(short_form.rounds, std::nullopt);
  EXPECT_EQ(short_form.weight, std::nullopt);
  // The integer 2 is accepted for a float field, and null stands for an absent optional.
  const Verdict full = read_record<Verdict>(Json::array({"b", 2, 3, nullptr}));
  EXPECT_EQ(full.confidence, 2.0F);
  EXPECT_EQ(full.rounds, 3u);
  EXPECT_EQ(full.weight, std::nullopt);
  // In the object form a field in the middle may be missing too, here confidence and rounds,
  // because keys show which ones are given.
  const Verdict object = read_record<Verdict>(Json{{"winner", "c"}, {"weight", 0.25}});
  EXPECT_EQ(object.confidence, 0.0F);
  EXPECT_EQ(object.weight, 0.25F);
}

TEST(Record, NarrowsToTheNearestFloat) {
  const auto confidence_of = [](Json number) {
    return read_record<Verdict>(Json::array({"a", std::move(number)})).confidence;
  };
  EXPECT_EQ(confidence_of(0.1), 0.1F);
  // 16777217 is 2^24 + 1, midway between two floats, and the tie goes to 16777216, the one with an
  // even last bit.
  EXPECT_EQ(confidence_of(16777217), 16777216.0F);
  // Just below half-way past the largest float rounds down to it; half-way up.
  EXPECT_EQ(confidence_of(3.4028235677973362e38), std::numeric_limits<float>::max());
  // The literals on this line and the one before differ in the last digits only, and lie on either
  // side of the switch to infinity.
  EXPECT_EQ(confidence_of(3.4028235677973366e38), std::numeric_limits<float>::infinity());
  EXPECT_EQ(confidence_of(-1e300), -std::numeric_limits<float>::infinity());
}

TEST(Record, ReportsDefaultedFieldsInTheRecordWording) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json::array(), "invalid length 0, expected struct Verdict with 4 elements"},
      {Json::array({"a", 1, 2, 3, 4}), "invalid length 5, expected fewer elements in array"},
      {Json::array({"a", nullptr}), "invalid type: null, expected f32"},
      {Json::array({"a", "1"}), "invalid type: string \"1\", expected f32"},
      {Json::array({"a", 1, -2}), "invalid value: integer `-2`, expected u64"},
      {Json::array({"a", 1, 2.5}), "invalid type: floating point `2.5`, expected u64"},
      {Json{{"confidence", 1}}, "missing field `winner`"},
  };
  for (const auto& test_case : cases) {
    try {
      read_record<Verdict>(test_case.value);
      ADD_FAILURE() << "accepted " << to_json_text(test_case.value);
    } catch (const JsonError& error) {
      EXPECT_STREQ(error.what(), test_case.text) << to_json_text(test_case.value);
    }
  }
}

TEST(Record, ArgumentsFailAsInvalidInputWithTheCallersLead) {
  try {
    read_arguments<Verdict>(Json::array(), "judge args");
    ADD_FAILURE() << "accepted []";
  } catch (const Error& error) {
    // The text is built from three parts: the "invalid input" lead of the error kind, the caller's
    // "judge args", and the same message that read_record gives for an empty array.
    EXPECT_STREQ(error.what(), "invalid input: judge args: invalid length 0, expected struct Verdict with 4 elements");
  }
}

TEST(Record, SingleFieldReaders) {
  EXPECT_EQ(string_from_value(Json("x")), "x");
  // A default-constructed Json is null, which reads as no string.
  EXPECT_EQ(optional_string_from_value(Json()), std::nullopt);
  EXPECT_EQ(u64_from_value(Json(7)), 7u);
  EXPECT_EQ(sequence_from_value(Json::array({1, 2})).size(), 2u);
  // An empty object is not taken for an empty sequence.
  EXPECT_THROW(sequence_from_value(Json::object()), JsonError);
  EXPECT_THROW(f32_from_value(Json(true)), JsonError);
}

}  // namespace
}  // namespace tarnwick::core
