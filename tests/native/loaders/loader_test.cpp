/*
 * Checks two building blocks of the loaders: with_metadata, which sets one key and leaves the
 * others alone, and the text that each LoaderError factory puts in front of its message.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/core/document.hpp"

namespace tarnwick::loaders {
namespace {

using core::Json;

TEST(DocumentWithMetadata, ReplacesAndKeepsTheRest) {
  core::Document document;
  document.metadata.emplace("source", Json("old"));
  document.metadata.emplace("other", Json(1));
  // The first call overwrites an existing key and the second adds a new one; other is never named
  // and must survive both.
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
  // Unlike its neighbours, message adds no prefix.
  EXPECT_STREQ(LoaderError::message("x").what(), "x");
  EXPECT_STREQ(LoaderError::json(core::JsonError("bad", 2, 3)).what(), "json: bad at line 2 column 3");
}

}  // namespace
}  // namespace tarnwick::loaders
