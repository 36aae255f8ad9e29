// What Python does not reach of the Qdrant and Weaviate stores: counting
// (len gives 0 whenever the server cannot count), the typed where values a
// native caller may filter by, the literal writer's refusals, and the UUID
// forms both stores read and derive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/uuid.hpp"
#include "tarnwick/stores/qdrant/qdrant_store.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

namespace tarnwick::stores {
namespace {

using nlohmann::json;

// A scripted server reply and the length the store must report for it, shared by the Qdrant and
// Weaviate count tests.
struct CountCase {
  json reply;
  std::size_t count;
};

qdrant::QdrantConfig qdrant_config(std::string url) {
  qdrant::QdrantConfig config;
  config.url = std::move(url);
  config.collection = "notes";
  config.timeout = std::chrono::seconds(5);
  return config;
}

weaviate::WeaviateConfig weaviate_config(std::string url) {
  weaviate::WeaviateConfig config;
  config.url = std::move(url);
  config.class_name = "Article";
  config.timeout = std::chrono::seconds(5);
  return config;
}

TEST(QdrantCount, ReadsTheExactCountAndOtherwiseGivesZero) {
  testing::FakeServerProcess fake("http_fake.py");
  // The extra slash at the end of the URL must not show in the request path, which is checked
  // below to start with a single one.
  qdrant::QdrantVectorStore store(qdrant_config(fake.base_url() + "/"));
  // A repeated "count" key makes the reply unreadable instead of letting the last value win, and
  // the 404 gives zero although its body holds a valid 7.
  const std::vector<CountCase> cases = {
      {{{"status", 200}, {"body", R"({"result":{"count":7},"status":"ok","time":0.1})"}}, 7},
      {{{"status", 200}, {"body", R"({"result":{"count":-1}})"}}, 0},
      {{{"status", 200}, {"body", R"({"result":{"count":7,"count":8}})"}}, 0},
      {{{"status", 200}, {"body", R"({"result":{}})"}}, 0},
      {{{"status", 200}, {"body", R"({"status":"ok"})"}}, 0},
      {{{"status", 404}, {"body", R"({"result":{"count":7}})"}}, 0},
  };
  for (const CountCase& entry : cases) {
    fake.script(json::array({entry.reply}));
    EXPECT_EQ(store.len(), entry.count) << entry.reply.dump();
  }
  const json requests = fake.requests();
  // One request for each len(): unlike a store that must first look up an id, this one puts the
  // collection name straight into the path.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/collections/notes/points/count");
  // Qdrant may answer with an estimate unless an exact count is asked for.
  EXPECT_EQ(requests[0]["body"], R"({"exact":true})");
}

TEST(WeaviateCount, ReadsTheAggregateCountAndOtherwiseGivesZero) {
  testing::FakeServerProcess fake("http_fake.py");
  weaviate::WeaviateVectorStore store(weaviate_config(fake.base_url()));
  // GraphQL can report errors under status 200, so a reply with "errors" counts zero even when it
  // also holds a count of 3. The count must be an integer and must stand under the configured
  // class: 3.5 and the class "Other" both give zero.
  const std::vector<CountCase> cases = {
      {{{"status", 200}, {"body", R"({"data":{"Aggregate":{"Article":[{"meta":{"count":3}}]}}})"}}, 3},
      {{{"status", 200}, {"body", R"({"data":{"Aggregate":{"Article":[{"meta":{"count":3.5}}]}}})"}}, 0},
      {{{"status", 200}, {"body", R"({"data":{"Aggregate":{"Other":[{"meta":{"count":3}}]}}})"}}, 0},
      {{{"status", 200}, {"body", R"({"errors":[{"message":"x"}],"data":{"Aggregate":{"Article":[{"meta":{"count":3}}]}}})"}}, 0},
      {{{"status", 200}, {"body", "not json"}}, 0},
      {{{"status", 500}, {"body", R"({"data":{"Aggregate":{"Article":[{"meta":{"count":3}}]}}})"}}, 0},
  };
  for (const CountCase& entry : cases) {
    fake.script(json::array({entry.reply}));
    EXPECT_EQ(store.len(), entry.count) << entry.reply.dump();
  }
  const json requests = fake.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0]["path"], "/v1/graphql");
  EXPECT_EQ(requests[0]["body"], R"({"query":"{ Aggregate { Article { meta { count } } } }"})");
}

// An unreachable server looks the same as an empty collection through len() and is_empty():
// neither throws, so a caller cannot tell the two apart from these results.
TEST(RemoteCount, AnUnreachableServerCountsZeroAndIsEmpty) {
  qdrant::QdrantVectorStore qdrant_store(qdrant_config("http://127.0.0.1:9"));
  weaviate::WeaviateVectorStore weaviate_store(weaviate_config("http://127.0.0.1:9"));
  EXPECT_EQ(qdrant_store.len(), 0u);
  EXPECT_TRUE(qdrant_store.is_empty());
  EXPECT_EQ(weaviate_store.len(), 0u);
  EXPECT_TRUE(weaviate_store.is_empty());
}

// The names are checked in the constructors, before a request is sent. A collection name becomes a
// path segment, where "." and ".." have a meaning of their own. A class name stands unquoted in
// the GraphQL query, so a space or a brace would change the query's structure; it must also begin
// with an upper-case letter, which rules out "article" and "_A".
TEST(RemoteStores, NamesThatCannotStandInAPathOrQueryAreRefused) {
  for (const char* name : {"", ".", ".."}) {
    qdrant::QdrantConfig config = qdrant_config("http://127.0.0.1:9");
    config.collection = name;
    EXPECT_THROW(qdrant::QdrantVectorStore{config}, core::Error) << name;
  }
  for (const char* name : {"", "article", "A b", "A{", "_A"}) {
    weaviate::WeaviateConfig config = weaviate_config("http://127.0.0.1:9");
    config.class_name = name;
    EXPECT_THROW(weaviate::WeaviateVectorStore{config}, core::Error) << name;
  }
}

// Qdrant refuses a float in match.value ("Format error in JSON body").
TEST(QdrantFilter, FloatsGoOutAsIntegersOrAsARangeOfOnePoint) {
  struct Case {
    core::Json value;
    std::string condition;
  };
  // A number matches either as a number or as its text, joined by "should". A whole value such as
  // 2019.0 goes out as the integer 2019 with the texts "2019" and "2019.0", just as the integer
  // 2019 does. 2019.5 becomes a range whose two ends are equal, and so does 1e300, which is whole
  // but too large for a 64-bit integer. A string stays a single exact match, so "2019.0" does not
  // also look for the number.
  const std::vector<Case> cases = {
      {core::Json(2019.0), R"({"should":[{"key":"k","match":{"value":2019}},{"key":"k","match":{"any":["2019","2019.0"]}}]})"},
      {core::Json(-0.0), R"({"should":[{"key":"k","match":{"value":0}},{"key":"k","match":{"any":["0","0.0"]}}]})"},
      {core::Json(2019.5), R"({"should":[{"key":"k","range":{"gte":2019.5,"lte":2019.5}},{"key":"k","match":{"any":["2019.5"]}}]})"},
      {core::Json(1e300), R"({"should":[{"key":"k","range":{"gte":1e300,"lte":1e300}},{"key":"k","match":{"any":["1e300"]}}]})"},
      {core::Json(2019), R"({"should":[{"key":"k","match":{"value":2019}},{"key":"k","match":{"any":["2019","2019.0"]}}]})"},
      {core::Json("2019.0"), R"({"key":"k","match":{"value":"2019.0"}})"},
  };
  for (const Case& entry : cases) {
    const retrieval::MetadataFilter filter{{"k", entry.value}};
    EXPECT_EQ(core::to_json_text(qdrant::qdrant_filter(filter)), R"({"must":[)" + entry.condition + "]}")
        << entry.value.dump();
  }
}

// With no property types given, the value's own kind picks the member, so 2020.0 stays a
// valueNumber although it is whole. Null and arrays have no member of their own and go out as
// their JSON text in valueString.
TEST(WeaviateWhere, TypedValuesTakeTheMemberOfTheirKind) {
  struct Case {
    core::Json value;
    std::string where;
  };
  // The two large integers sit on either side of the signed 64-bit limit: 9223372036854775807
  // still fits valueInt, and one more has to move to valueNumber.
  const std::vector<Case> cases = {
      {core::Json(true), R"(, where: {operator:Equal,path:["k"],valueBoolean:true})"},
      {core::Json(-2020), R"(, where: {operator:Equal,path:["k"],valueInt:-2020})"},
      {core::Json(std::uint64_t{9223372036854775807u}), R"(, where: {operator:Equal,path:["k"],valueInt:9223372036854775807})"},
      {core::Json(std::uint64_t{9223372036854775808u}), R"(, where: {operator:Equal,path:["k"],valueNumber:9223372036854775808})"},
      {core::Json(2020.0), R"(, where: {operator:Equal,path:["k"],valueNumber:2020.0})"},
      {core::Json("a\"}b"), R"(, where: {operator:Equal,path:["k"],valueString:"a\"}b"})"},
      {core::Json(nullptr), R"(, where: {operator:Equal,path:["k"],valueString:"null"})"},
      {core::Json::array({"a", 1}), R"(, where: {operator:Equal,path:["k"],valueString:"[\"a\",1]"})"},
  };
  for (const Case& entry : cases) {
    const retrieval::MetadataFilter filter{{"k", entry.value}};
    EXPECT_EQ(weaviate::weaviate_where(filter), entry.where) << entry.value.dump();
  }
}

TEST(WeaviateWhere, NumbersAndBooleansTakeTheMemberOfTheirPropertyType) {
  const weaviate::PropertyTypes types = {{"t", "text"}, {"n", "number"}, {"i", "int"}, {"b", "boolean"}};
  const std::vector<std::pair<retrieval::MetadataFilter, std::string>> cases = {
      {{{"t", core::Json(2020)}}, R"(, where: {operands:[{operator:Equal,path:["t"],valueText:"2020"},)"
                                  R"({operator:Equal,path:["t"],valueText:"2020.0"}],operator:Or})"},
      {{{"t", core::Json(2.5)}}, R"(, where: {operator:Equal,path:["t"],valueText:"2.5"})"},
      {{{"t", core::Json(false)}}, R"(, where: {operands:[{operator:Equal,path:["t"],valueText:"false"},)"
                                   R"({operator:Equal,path:["t"],valueText:"False"}],operator:Or})"},
      {{{"t", core::Json("x")}}, R"(, where: {operator:Equal,path:["t"],valueString:"x"})"},
      {{{"n", core::Json(7)}}, R"(, where: {operator:Equal,path:["n"],valueNumber:7})"},
      {{{"i", core::Json(7.0)}}, R"(, where: {operator:Equal,path:["i"],valueInt:7})"},
      {{{"i", core::Json(7.5)}}, R"(, where: {operator:Equal,path:["i"],valueNumber:7.5})"},
      {{{"b", core::Json(true)}}, R"(, where: {operator:Equal,path:["b"],valueBoolean:true})"},
      {{{"unknown", core::Json(7)}}, R"(, where: {operator:Equal,path:["unknown"],valueInt:7})"},
  };
  for (const auto& [filter, where] : cases) EXPECT_EQ(weaviate::weaviate_where(filter, types), where) << where;
}

// Member names and the value of "operator" are written without quotes, so nothing escapes them.
// Text such as "Equal) {" would close the argument list and become part of the query, hence the
// throw.
TEST(GraphqlLiteral, OnlyNamesStandUnquoted) {
  std::string out;
  core::Json bad_member = core::Json::object();
  bad_member["a b"] = 1;
  EXPECT_THROW(weaviate::write_graphql_literal(out, bad_member), core::Error);
  core::Json bad_operator = core::Json::object();
  bad_operator["operator"] = "Equal) {";
  EXPECT_THROW(weaviate::write_graphql_literal(out, bad_operator), core::Error);
}

// The forms are hyphenated, 32 bare digits, braced, and with the urn:uuid: prefix, whose case does
// not matter either. All of them are written back hyphenated and in lower case.
TEST(Uuid, ParsesTheFourStandardFormsOfEitherCase) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
                           "{6ba7b810-9DAD-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}) {
    const auto parsed = retrieval::parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(retrieval::uuid_text(*parsed), canonical) << text;
  }
  // Near misses: a digit short, a non-hex letter, a hyphen moved by one place with the length
  // still 36, an unclosed brace, half of the URN prefix and a leading space.
  for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                           "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "2020", "doc-1"}) {
    EXPECT_FALSE(retrieval::parse_uuid(text)) << text;
  }
}

// Version 5 hashes a namespace and a name, so the same pair gives the same UUID each time. The
// calls chain: the UUID of "Article" under the OID namespace serves as the namespace for "a", so
// equal names under different classes get different UUIDs.
TEST(Uuid, VersionFiveMatchesTheReferenceValues) {
  const retrieval::Uuid article = retrieval::uuid_v5(retrieval::kOidNamespace, "Article");
  EXPECT_EQ(retrieval::uuid_text(article), "5de4a613-8628-5d3b-8c76-f11093df9309");
  EXPECT_EQ(retrieval::uuid_text(retrieval::uuid_v5(article, "a")), "d9b24369-e3a1-5348-bd2a-19ee393f6b23");
  // The standard DNS namespace, which checks the hashing apart from the chain above.
  const auto dns = retrieval::parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(retrieval::uuid_text(retrieval::uuid_v5(*dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace tarnwick::stores
