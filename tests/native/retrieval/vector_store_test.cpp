/*
 * Checks how metadata filters compare JSON values and how two vector stores apply such a filter
 * during a search. Two tests call metadata_value_equal and filter_admits directly; the last gives
 * the memory store and the HNSW store the same three documents and expects the same hits from
 * both. The levels differ on text: the direct comparison holds 2020 and "2020" unequal, while a
 * search in either store admits the text.
 */
#include "tarnwick/retrieval/vector_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace tarnwick::retrieval {
namespace {

using core::Json;

TEST(MetadataFilter, JsonEqualityKeepsIntegersAndFloatsApart) {
  struct Case {
    Json filter;
    Json held;
    bool is_equal;
  };
  const std::vector<Case> cases = {
      {2020, 2020, true},
      {2020, 2020.0, false},
      {2020, "2020", false},
      {2020.0, 2020.0, true},
      {2020, 2020u, true},  // signed and unsigned integers are one kind
      {nullptr, nullptr, true},
      {true, true, true},
      {true, 1, false},
      {Json::array({"a", "b"}), Json::array({"a", "b"}), true},
      {Json::array({"a", "b"}), Json::array({"b", "a"}), false},
      {Json::array({1}), Json::array({1.0}), false},
      {Json::parse(R"({"x":1,"y":2})"), Json::parse(R"({"y":2,"x":1})"), true},
      {Json::parse(R"({"x":1})"), Json::parse(R"({"x":1.0})"), false},
      {Json::parse(R"({"x":1})"), Json::parse(R"({"x":1,"y":2})"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadata_value_equal(c.filter, c.held), c.is_equal) << c.filter.dump() << " vs " << c.held.dump();
  }
}

TEST(MetadataFilter, EveryKeyMustMatch) {
  const std::map<std::string, core::BoxedJson> metadata = {{"year", Json(2020)}, {"lang", Json("en")}};
  const MetadataFilter both = {{"year", Json(2020)}, {"lang", Json("en")}};
  const MetadataFilter wrong = {{"year", Json(2020)}, {"lang", Json("de")}};
  const MetadataFilter empty;
  // A null filter and an empty one both admit everything, even a document without metadata. One
  // wrong value is enough to refuse, and so is a missing key.
  EXPECT_TRUE(filter_admits(nullptr, metadata));
  EXPECT_TRUE(filter_admits(&empty, metadata));
  EXPECT_TRUE(filter_admits(&both, metadata));
  EXPECT_FALSE(filter_admits(&wrong, metadata));
  EXPECT_FALSE(filter_admits(&both, {}));
  EXPECT_TRUE(filter_admits(&empty, {}));
}

core::Document doc(std::string content, Json year) {
  core::Document document;
  document.content = std::move(content);
  document.metadata["year"] = std::move(year);
  return document;
}

TEST(VectorStores, NativeNumbersFilterByKind) {
  const std::vector<std::shared_ptr<VectorStore>> stores = {std::make_shared<stores::memory::MemoryVectorStore>(),
                                                            std::make_shared<stores::hnsw::HnswVectorStore>()};
  for (const auto& store : stores) {
    // The second component grows from 0 to 0.2, so the documents lie ever further from the query
    // {1, 0} in the order int, float, text.
    store->add({doc("int", 2020), doc("float", 2020.0), doc("text", "2020")}, {{1, 0}, {1, 0.1f}, {1, 0.2f}});
    const MetadataFilter filter = {{"year", Json(2020)}};
    // Asking for 10 hits from three documents leaves only the filter to shorten the result.
    const std::vector<core::Document> hits = store->similarity_search(std::vector<float>{1, 0}, 10, &filter);
    // A native float is another kind; text stands for the number it spells.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].content, "int");
    EXPECT_EQ(hits[1].content, "text");
    EXPECT_TRUE(store->is_empty() == false);
  }
}

}  // namespace
}  // namespace tarnwick::retrieval
