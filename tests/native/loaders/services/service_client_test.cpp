// The reply readers of the service loaders' frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service_client.hpp"

namespace tarnwick::loaders::services {
namespace {

using nlohmann::json;

TEST(JoinedStrings, JoinsTheStringsAndTreatsLeadingEmptyOnesAsAsked) {
  struct Case {
    json array;
    std::optional<std::string> member_key;
    // Empty strings count as elements here, so two of them give a single comma.
    std::string separated;  // LeadingEmpty::kSeparated
    // Empty strings before the first text vanish, while later ones keep their place: "", "", a,
    // "", b gives a,,b.
    std::string dropped;    // LeadingEmpty::kDropped
  };
  // Elements that are not strings are skipped. With a member key, objects contribute that member
  // and plain strings contribute nothing, so "y" is missing from the fourth result.
  const Case cases[] = {
      {json::array({"a", 3, nullptr, "b"}), std::nullopt, "a,b", "a,b"},
      {json::array({"", "", "a", "", "b"}), std::nullopt, ",,a,,b", "a,,b"},
      {json::array({"", ""}), std::nullopt, ",", ""},
      {json::array({json{{"name", ""}}, json{{"name", "x"}}, "y", json{{"other", "z"}}}), "name", ",x", "x"},
      {json::object({{"a", "b"}}), std::nullopt, "", ""},
      {json("text"), std::nullopt, "", ""},
  };
  for (const Case& item : cases) {
    const std::optional<std::string_view> key = item.member_key;
    EXPECT_EQ(joined_strings(&item.array, ",", key), item.separated) << item.array.dump();
    EXPECT_EQ(joined_strings(&item.array, ",", key, LeadingEmpty::kDropped), item.dropped) << item.array.dump();
  }
  // A null pointer is treated like a value that is not an array.
  EXPECT_EQ(joined_strings(nullptr, ","), "");
}

}  // namespace
}  // namespace tarnwick::loaders::services
