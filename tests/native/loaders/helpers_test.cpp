/*
 * Checks small helpers of the loaders one by one, without a server or files: picking a notebook
 * language, collecting GraphQL error messages, replacing document metadata, wording errors, and
 * reading S3 replies. The tests share no state and may run in any order.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tarnwick/core/document.hpp"
#include "tarnwick/loaders/services/graphql.hpp"
#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/loaders/files/notebook.hpp"
#include "tarnwick/loaders/services/s3.hpp"

namespace tarnwick::loaders {
namespace {

using core::Json;

TEST(NotebookLanguage, KernelspecThenLanguageInfo) {
  EXPECT_EQ(files::notebook_language(Json::parse(R"({"kernelspec": {"language": "python"}, "language_info": {"name": "julia"}})")),
            "python");
  // The kernelspec is present but has no language, so the name in language_info is used.
  EXPECT_EQ(files::notebook_language(Json::parse(R"({"kernelspec": {"display_name": "R"}, "language_info": {"name": "R"}})")),
            "R");
  EXPECT_EQ(files::notebook_language(Json::parse(R"({"kernelspec": {"language": 3}})")), std::nullopt);
  // A null value and an array are not objects, and yield nullopt rather than an exception.
  EXPECT_EQ(files::notebook_language(Json()), std::nullopt);
  EXPECT_EQ(files::notebook_language(Json::array()), std::nullopt);
}

TEST(GraphqlErrorMessages, KeepsStringMessagesInOrder) {
  const Json errors = Json::parse(R"([{"message": "a"}, "x", {"message": 2}, {"message": "b"}])");
  // The bare string "x" and the message 2 are skipped without disturbing the order. The results
  // are views that own no text, so the parsed value is kept in a variable.
  EXPECT_EQ(services::graphql_error_messages(errors), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(services::graphql_error_messages(Json::array()).empty());
}

TEST(DocumentWithMetadata, ReplacesAndKeepsTheRest) {
  core::Document document;
  document.metadata.emplace("source", Json("old"));
  document.metadata.emplace("other", Json(1));
  // The calls chain on an rvalue, so the document is moved out and then assigned back.
  document = std::move(document).with_metadata("source", Json("new")).with_metadata("n", Json(2));
  EXPECT_EQ(*document.metadata.at("source"), Json("new"));
  EXPECT_EQ(*document.metadata.at("other"), Json(1));
  EXPECT_EQ(*document.metadata.at("n"), Json(2));
}

TEST(LoaderError, DisplayTexts) {
  EXPECT_STREQ(LoaderError::io("x").what(), "io: x");
  EXPECT_STREQ(LoaderError::glob("x").what(), "glob: x");
  EXPECT_STREQ(LoaderError::utf8("x").what(), "utf-8: x");
  EXPECT_STREQ(LoaderError::http("x").what(), "http: x");
  EXPECT_STREQ(LoaderError::csv("x").what(), "csv: x");
  EXPECT_STREQ(LoaderError::message("x").what(), "x");
  EXPECT_STREQ(LoaderError::json(core::JsonError("bad", 2, 3)).what(), "json: bad at line 2 column 3");
}

TEST(S3Xml, ElementTextAndReferences) {
  // The first of several equal elements wins.
  EXPECT_EQ(services::s3_xml_text("<a><Key>k</Key><Key>l</Key></a>", "Key"), "k");
  // The tag has to match exactly, so one with an attribute is not found.
  EXPECT_EQ(services::s3_xml_text("<Key attr='1'>k</Key>", "Key"), std::nullopt);
  // Decoding makes a single pass: &amp;lt; becomes &lt; and not a bare bracket. &#65; and &#x42;
  // give A and B, while an unknown name, the surrogate D800 and a lone ampersand stay as written.
  EXPECT_EQ(services::decode_xml_text("a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;&amp;lt;&bogus;&#xD800;&"),
            "a&b<>\"'AB&lt;&bogus;&#xD800;&");
  EXPECT_EQ(services::S3Loader::normalized_extension("MD"), ".md");
  EXPECT_EQ(services::S3Loader::normalized_extension(".Txt"), ".txt");
  // An empty extension still gets its dot.
  EXPECT_EQ(services::S3Loader::normalized_extension(""), ".");
}

}  // namespace
}  // namespace tarnwick::loaders
