#include "tarnwick/graph/json_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tarnwick/graph/error.hpp"

namespace tarnwick::graph {
namespace {

TEST(JsonStateReducer, MergesKeyByKey) {
  struct Case {
    const char* state;
    const char* update;
    const char* merged;
  };
  const Case cases[] = {
      // arrays append, anything else replaces (null too)
      {R"({"a":[1],"b":1})", R"({"a":[2],"b":[3],"c":null})", R"({"a":[1,2],"b":[3],"c":null})"},
      // objects are not merged recursively
      {R"({"a":{"x":1}})", R"({"a":{"y":2}})", R"({"a":{"y":2}})"},
      {R"({"a":[1]})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"a":[1]})", R"({"a":[]})", R"({"a":[1]})"},
      // a non-object update or state changes nothing
      {R"({"a":1})", R"([1,2])", R"({"a":1})"},
      {R"({"a":1})", R"("text")", R"({"a":1})"},
      {R"({"a":1})", R"(7)", R"({"a":1})"},
      {R"({"a":1})", R"(null)", R"({"a":1})"},
      {R"([1])", R"({"a":2})", R"([1])"},
      {R"({})", R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_state_reducer(Json::parse(c.state), Json::parse(c.update)), Json::parse(c.merged))
        << c.state << " + " << c.update;
  }
}

TEST(EmptyShallowJson, EmptiesUpToTwoLevelsAndLeavesDeeperValuesWhole) {
  struct Case {
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      {R"(5)", R"(5)"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
      {R"({"item":3})", R"({})"},
      {R"([1,"a",null])", R"([])"},
      {R"({"a":[1,2],"b":{"c":1},"d":"x"})", R"({})"},
      {R"([[1],{"a":2}])", R"([])"},
      // a member that holds a container: left to the destructor, untouched
      {R"({"a":[[1]],"b":[2]})", R"({"a":[[1]],"b":[2]})"},
      {R"([{"a":{"b":1}}])", R"([{"a":{"b":1}}])"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.value);
    empty_shallow_json(value);
    EXPECT_EQ(value, Json::parse(c.after)) << c.value;
  }
}

TEST(StateBytes, RoundTripsEveryKindOfValue) {
  const Json values[] = {
      Json::parse(R"({"b":[1,-1,2.5,"x",null,true,false],"a":{"nested":{"deep":[[]]}},"":""})"),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(1.0),
      Json(0.1),
      Json::array(),
      Json::object(),
      Json(nullptr),
      Json("ünïcödé"),
  };
  for (const auto& value : values) {
    const auto decoded = decode_state(encode_state(value));
    EXPECT_EQ(decoded, value) << value.dump();
    EXPECT_EQ(decoded.type(), value.type()) << value.dump();
  }
}

TEST(StateBytes, WritesObjectsAsMapsInKeyOrderAndDoublesInFullWidth) {
  EXPECT_EQ(encode_state(Json::parse(R"({"b":1,"a":-1})")), (StateBytes{0x82, 0xa1, 'a', 0xff, 0xa1, 'b', 0x01}));
  EXPECT_EQ(encode_state(Json(1.0)), (StateBytes{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
}

std::string decode_failure(const StateBytes& bytes) {
  try {
    decode_state(bytes);
  } catch (const GraphError& error) {
    EXPECT_EQ(error.graph_kind(), GraphErrorKind::kStateDecode);
    return error.what();
  }
  return "decoded";
}

StateBytes nested_arrays(std::size_t depth) {
  StateBytes bytes(depth, 0x91);  // array of one element, nested
  bytes.push_back(0xc0);
  return bytes;
}

TEST(StateBytes, RefusesWhatIsNoJsonValue) {
  EXPECT_EQ(decode_failure(nested_arrays(1024)), "decoded");
  // A million levels must fail cleanly, not overflow the stack.
  EXPECT_EQ(decode_failure(nested_arrays(1000000)), decode_failure(nested_arrays(1025)));
  // Each of these fails with the reader's own text; only the prefix is ours.
  const StateBytes malformed[] = {
      nested_arrays(1025),
      {0xc4, 0x01, 0x00},  // bin
      {0xd4, 0x01, 0x00},  // ext
      {},                  // nothing
      {0x81, 0x01, 0x02},  // a map with an integer key
      {0x92, 0x01},        // a truncated array
      {0x01, 0x02},        // trailing bytes
      {0xc1},              // the never-used byte
  };
  for (const auto& bytes : malformed) {
    EXPECT_EQ(decode_failure(bytes).rfind("msgpack decode: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::graph
