#include "tarnwick/core/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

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
  static constexpr auto kFields =
      std::make_tuple(record_field("label", &Sample::label), record_field("note", &Sample::note),
                      record_field("flag", &Sample::flag), record_field("count", &Sample::count),
                      record_field("big", &Sample::big), record_field("score", &Sample::score),
                      record_field("extra", &Sample::extra));
};

namespace {

Json full_sample() {
  return Json{{"label", "a"}, {"note", "n"}, {"flag", true}, {"count", 7},
              {"big", 9007199254740993ull}, {"score", 0.5}, {"extra", {{"k", Json::array({1, nullptr})}}}};
}

std::string failure_of(const Json& value) {
  try {
    read_record<Sample>(value);
  } catch (const JsonError& error) {
    EXPECT_FALSE(error.has_position());
    return error.what();
  }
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
  EXPECT_EQ(write_record_fields(record_spec<Sample>(), record_to_fields(read_record<Sample>(value))), value);
  value["note"] = nullptr;  // an absent optional is written as null
  EXPECT_EQ(write_record_fields(record_spec<Sample>(), record_to_fields(read_record<Sample>(value))), value);
}

TEST(Record, ReportsValuesThatDoNotFit) {
  const auto with = [](const char* key, Json member) {
    Json value = full_sample();
    value[key] = std::move(member);
    return value;
  };
  Json without_extra = full_sample();
  without_extra.erase("extra");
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

}  // namespace
}  // namespace tarnwick::core
