// Counting is the one operation Python does not reach: is_empty and len of
// the contract, which give 0 whenever the server cannot count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "tarnwick/stores/chroma/chroma_store.hpp"

namespace tarnwick::stores::chroma {
namespace {

using nlohmann::json;

ChromaConfig config_for(std::string url) {
  ChromaConfig config;
  config.url = std::move(url);
  config.collection = "notes";
  config.timeout = std::chrono::seconds(5);
  return config;
}

TEST(ChromaCount, ReadsOnlyNonNegativeIntegersAndOtherwiseGivesZero) {
  testing::FakeServerProcess fake("http_fake.py");
  ChromaVectorStore store(config_for(fake.base_url()));
  struct Case {
    json reply;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", "5"}}, 5},     {{{"status", 200}, {"body", "5.0"}}, 0},
      {{{"status", 200}, {"body", "-1"}}, 0},    {{{"status", 200}, {"body", "\"5\""}}, 0},
      {{{"status", 200}, {"body", "5 x"}}, 0},   {{{"status", 500}, {"body", "7"}}, 0},
  };
  // Scripted ahead of the loop because the first len() sends two requests: it looks the collection
  // up, getting the id c1, then counts. Both replies have to be queued before that call.
  fake.script(json::array({{{"status", 200}, {"json", {{"id", "c1"}}}}}));
  // The 500 reply carries a well-formed 7, so there the status alone makes the count zero; the 200
  // replies fail on their bodies.
  for (const Case& entry : cases) {
    fake.script(json::array({entry.reply}));
    EXPECT_EQ(store.len(), entry.count) << entry.reply.dump();
  }
  const json requests = fake.requests();
  // Six counts and a single lookup make seven requests, so the id is kept between calls;
  // requests[1] is the first count, with c1 in its path.
  ASSERT_EQ(requests.size(), cases.size() + 1);
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"], "/api/v1/collections/c1/count");
}

TEST(ChromaCount, AnUnreachableServerCountsZeroAndIsEmpty) {
  // Relies on nothing listening on this loopback port.
  ChromaVectorStore store(config_for("http://127.0.0.1:9"));
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(store.is_empty());
}

}  // namespace
}  // namespace tarnwick::stores::chroma
