/*
 * Checks the functions that pull values out of GraphQL and S3 replies, and that they pass over
 * malformed entries instead of failing.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tarnwick/loaders/services/graphql.hpp"
#include "tarnwick/loaders/services/s3.hpp"

namespace tarnwick::loaders::services {
namespace {

using core::Json;

TEST(GraphqlErrorMessages, KeepsStringMessagesInOrder) {
  const Json errors = Json::parse(R"([{"message": "a"}, "x", {"message": 2}, {"message": "b"}])");
  // Entries that are not objects, or whose message is not a string, are dropped.
  EXPECT_EQ(graphql_error_messages(errors), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(graphql_error_messages(Json::array()).empty());
}

TEST(S3Xml, ElementTextAndReferences) {
  EXPECT_EQ(s3_xml_text("<a><Key>k</Key><Key>l</Key></a>", "Key"), "k");
  EXPECT_EQ(s3_xml_text("<Key attr='1'>k</Key>", "Key"), std::nullopt);
  // References are decoded once, and those that name no valid character are left as they stand.
  EXPECT_EQ(decode_xml_text("a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;&amp;lt;&bogus;&#xD800;&"),
            "a&b<>\"'AB&lt;&bogus;&#xD800;&");
  EXPECT_EQ(S3Loader::normalized_extension("MD"), ".md");
  EXPECT_EQ(S3Loader::normalized_extension(".Txt"), ".txt");
  // With nothing to lower or keep, just the added dot remains.
  EXPECT_EQ(S3Loader::normalized_extension(""), ".");
}

}  // namespace
}  // namespace tarnwick::loaders::services
