/*
 * Checks the two JSON helpers behind match filters: resolve_json_pointer, which walks a path to a
 * value inside a document and returns its address or null, and json_equal, a comparison stricter
 * than the library's own. Both are driven by tables of JSON text, so the numbers have the types
 * that parsing gives them.
 */
#include "tarnwick/kv/json_match.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tarnwick::kv {
namespace {

using core::Json;

TEST(JsonPointer, ResolvesTheSpellingsOfOneAddress) {
  const Json value = Json::parse(R"({"tags":["a"],"a/b":1,"a~b":2,"~1":3,"":{"":4},"n":{"m":5}})");
  struct Case {
    const char* path;
    const char* expected;  // JSON text, or nullptr when the path does not resolve
  };
  // The case "/~01" fixes the order of unescaping: ~1 becomes a slash first, then ~0 becomes a
  // tilde, giving the key "~1". The other order would turn it into a slash. "//" steps twice
  // through the empty key. An array index may have a plus sign or leading zeros, but no minus or
  // space, and one too large for 64 bits must fail rather than wrap.
  const Case cases[] = {
      {"", nullptr}, {"/", nullptr},  // the whole value, checked below
      {"/tags/0", "\"a\""}, {"tags/0", "\"a\""}, {"/tags/+0", "\"a\""}, {"/tags/00", "\"a\""},
      {"/tags/-1", nullptr}, {"/tags/1", nullptr}, {"/tags/x", nullptr}, {"/tags/ 0", nullptr},
      {"/tags/+", nullptr}, {"/tags/99999999999999999999", nullptr}, {"/tags/0/x", nullptr},
      {"/a~1b", "1"}, {"/a~0b", "2"}, {"/~01", "3"}, {"//", "4"}, {"/n/m", "5"}, {"n/m", "5"},
      {"/missing", nullptr}, {"/n/m/deeper", nullptr},
  };
  for (const Case& entry : cases) {
    const Json* found = resolve_json_pointer(value, entry.path);
    // Both paths of at most one character mean the whole document, so the result must be the
    // document's own address, not merely an equal value.
    if (std::string(entry.path).size() <= 1) {
      EXPECT_EQ(found, &value) << entry.path;
    } else if (entry.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << entry.path;
    } else {
      ASSERT_NE(found, nullptr) << entry.path;
      EXPECT_EQ(*found, Json::parse(entry.expected)) << entry.path;
    }
  }
}

TEST(JsonPointer, CannotStepIntoScalars) {
  for (const char* text : {"\"abc\"", "12", "true", "null"}) {
    // The parsed document is a temporary, so the returned pointer may only be compared with null
    // here, never read.
    EXPECT_EQ(resolve_json_pointer(Json::parse(text), "/0"), nullptr) << text;
  }
}

TEST(JsonEquality, KeepsIntegersAndFloatsApart) {
  struct Case {
    const char* left;
    const char* right;
    bool is_equal;
  };
  // The largest unsigned value against -1 matters because a cast to signed 64 bits would turn the
  // first into the second and call them equal. The number rule also holds inside arrays and
  // objects, while the order of object keys plays no part.
  const Case cases[] = {
      {"1", "1", true}, {"1", "1.0", false}, {"1.0", "1.0", true}, {"-1", "-1", true}, {"-1", "1", false},
      {"18446744073709551615", "18446744073709551615", true}, {"18446744073709551615", "-1", false},
      {"0.5", "0.5", true}, {"null", "null", true}, {"null", "false", false}, {"true", "true", true},
      {"\"a\"", "\"a\"", true}, {"\"a\"", "\"A\"", false}, {"[1,2]", "[1,2]", true}, {"[1,2]", "[2,1]", false},
      {"[1]", "[1.0]", false}, {"[1]", "[1,1]", false},
      {R"({"a":1,"b":[1]})", R"({"b":[1],"a":1})", true}, {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"a":1.0})", false}, {R"({"a":1})", R"({"b":1})", false}, {"{}", "[]", false},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(json_equal(Json::parse(entry.left), Json::parse(entry.right)), entry.is_equal)
        << entry.left << " vs " << entry.right;
    // Runs each pair the other way round too, as a subset check such as {"a":1} against
    // {"a":1,"b":2} could pass in one direction only.
    EXPECT_EQ(json_equal(Json::parse(entry.right), Json::parse(entry.left)), entry.is_equal)
        << entry.right << " vs " << entry.left;
  }
  // A non-negative integer held signed (made in code, not read) equals the unsigned one.
  EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
}

}  // namespace
}  // namespace tarnwick::kv
