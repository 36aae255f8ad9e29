/*
 * Checks how a list-shaped embeddings reply becomes vectors, on JSON parsed in place and without a
 * server. `read_embedding_rows` turns the `data` list into rows ordered by index or throws a
 * provider error. `check_row_count` compares the number of rows with the number of texts, and
 * `only_row` takes the single row of a query. The label passed in, such as "jina embed", starts
 * the error details, except in the message for an empty query result.
 */
#include "tarnwick/providers/common/list_embeddings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "tarnwick/core/error.hpp"

namespace tarnwick::providers::common {
namespace {

using core::Json;

TEST(ListEmbeddingsReply, PlacesRowsByIndex) {
  struct Case {
    const char* reply;
    std::vector<core::Embedding> rows;
  };
  // Rows are compared exactly, which works for -0.1 because the parsed double narrows to the same
  // value as `-0.1F`. `{{}}` stands for one empty row, `{}` for no rows.
  const Case cases[] = {
      // Listed out of order: each row goes where its index says.
      {R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1]},{"index":1,"embedding":[2]}]})",
       {{1.0F}, {2.0F}, {3.0F}}},
      // No indices at all: the order of "data".
      {R"({"data":[{"embedding":[2]},{"embedding":[1]}]})", {{2.0F}, {1.0F}}},
      // Non-numbers are skipped, integers and doubles narrowed, other members ignored.
      {R"({"model":"m","data":[{"index":0,"object":"embedding","embedding":[1,"x",2.5,null,-0.1]}]})",
       {{1.0F, 2.5F, -0.1F}}},
      {R"({"data":[{"index":0,"embedding":[]}]})", {{}}},
      {R"({"data":[]})", {}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(read_embedding_rows(Json::parse(test_case.reply), "jina embed"), test_case.rows) << test_case.reply;
  }
}

TEST(ListEmbeddingsReply, RefusesRepliesThatDoNotLineUp) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // Once one row has an index, the others need one too. It must be an integer from 0 to the row
  // count minus one: with two rows, 2 is out of range, and `0.0` or a quoted 0 is refused, not
  // converted. 1e39 fits a double but exceeds the largest float, about 3.4e38.
  const Case cases[] = {
      {"[]", "provider error: jina embed: missing `data`"},
      {R"({"data":{}})", "provider error: jina embed: missing `data`"},
      {R"({"data":["row"]})", "provider error: jina embed: missing `embedding`"},
      {R"({"data":[{"index":0,"embedding":{}}]})", "provider error: jina embed: missing `embedding`"},
      {R"({"data":[{"index":0,"embedding":[1]},{"embedding":[2]}]})", "provider error: jina embed: missing `index`"},
      {R"({"data":[{"index":2,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       "provider error: jina embed: invalid `index` 2"},
      {R"({"data":[{"index":-1,"embedding":[1]}]})", "provider error: jina embed: invalid `index` -1"},
      {R"({"data":[{"index":0.0,"embedding":[1]}]})", "provider error: jina embed: invalid `index` 0.0"},
      {R"({"data":[{"index":"0","embedding":[1]}]})", "provider error: jina embed: invalid `index` \"0\""},
      {R"({"data":[{"index":1,"embedding":[1]},{"index":1,"embedding":[2]}]})",
       "provider error: jina embed: `index` 1 given twice"},
      {R"({"data":[{"index":0,"embedding":[1e39]}]})",
       "provider error: jina embed: value 1e+39 is beyond the range of a 32-bit float"},
  };
  for (const Case& test_case : cases) {
    try {
      read_embedding_rows(Json::parse(test_case.reply), "jina embed");
      // Reached only when nothing was thrown; without it a reply that was wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << test_case.reply;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kProvider);
      EXPECT_STREQ(error.what(), test_case.error) << test_case.reply;
    }
  }
}

TEST(ListEmbeddingsReply, CountsRowsAgainstTexts) {
  EXPECT_NO_THROW(check_row_count(2, 2, "voyage embed"));
  try {
    check_row_count(1, 2, "voyage embed");
    ADD_FAILURE();
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: voyage embed: 1 rows for 2 texts");
  }
  EXPECT_EQ(only_row({{1.0F, 2.0F}}, "voyage embed"), (core::Embedding{1.0F, 2.0F}));
  try {
    only_row({}, "voyage embed");
    ADD_FAILURE();
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: embed_query: empty result");
  }
}

}  // namespace
}  // namespace tarnwick::providers::common
