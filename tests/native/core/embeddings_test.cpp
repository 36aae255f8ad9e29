/*
 * Checks the embedder interface through a small deterministic implementation, and the narrowing of
 * doubles to 32-bit floats. Callers use the public embed methods of the base, which lead to the
 * private do_ hooks overridden here; the call counter shows whether a hook was reached. That is
 * how the tests tell a request refused for cancellation from one that ran.
 */
#include "tarnwick/core/embeddings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::core {
namespace {

// Embeds a text as {length, first byte, 1}; counts its calls.
class LengthEmbeddings final : public Embeddings {
 public:
  std::string_view name() const override { return "length-3"; }
  std::size_t dimensions() const override { return 3; }
  int calls() const { return calls_.load(); }

 private:
  Embedding do_embed_query(std::string_view text) override {
    calls_.fetch_add(1);
    return embed(text);
  }
  // A batch counts as one call however many texts it holds, and the vectors keep the order of the
  // texts.
  std::vector<Embedding> do_embed_documents(std::span<const std::string> texts) override {
    calls_.fetch_add(1);
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) vectors.push_back(embed(text));
    return vectors;
  }
  // The empty check comes before text[0], which must not be read in an empty view.
  static Embedding embed(std::string_view text) {
    return {static_cast<float>(text.size()), text.empty() ? 0.0f : static_cast<float>(text[0]), 1.0f};
  }
  // Atomic because one embedder is shared by the hundred tasks spawned below, and a plain counter
  // could lose increments.
  std::atomic<int> calls_{0};
};

TEST(Embeddings, EmbedsQueriesAndDocumentsInOrder) {
  std::shared_ptr<Embeddings> embedder = std::make_shared<LengthEmbeddings>();
  EXPECT_EQ(embedder->name(), "length-3");
  EXPECT_EQ(embedder->dimensions(), 3u);
  EXPECT_EQ(embedder->embed_query("ab"), (Embedding{2, 'a', 1}));
  const std::vector<std::string> texts = {"xyz", "", "q"};
  EXPECT_EQ(embedder->embed_documents(texts),
            (std::vector<Embedding>{{3, 'x', 1}, {0, 0, 1}, {1, 'q', 1}}));
  EXPECT_TRUE(embedder->embed_documents({}).empty());
}

TEST(Embeddings, ACancelledCallerNeverReachesTheEmbedder) {
  auto embedder = std::make_shared<LengthEmbeddings>();
  runtime::CancelScope scope;
  // No token is passed to the embedder: it has to notice the cancelled scope that surrounds the
  // call.
  scope.cancel();
  EXPECT_THROW(embedder->embed_query("a"), Error);
  const std::vector<std::string> texts = {"a"};
  EXPECT_THROW(embedder->embed_documents(texts), Error);
  EXPECT_EQ(embedder->calls(), 0);
}

TEST(Embeddings, ServesManyTasksAtOnce) {
  auto embedder = std::make_shared<LengthEmbeddings>();
  std::vector<runtime::JoinHandle<Embedding>> handles;
  for (int task_idx = 0; task_idx < 100; ++task_idx) {
    // Each task holds its own shared pointer and embeds a text as long as its index, so the first
    // component shows which task a result belongs to. Task 0 covers the empty text.
    handles.push_back(runtime::spawn([embedder, task_idx] { return embedder->embed_query(std::string(task_idx, 'e')); }));
  }
  for (int task_idx = 0; task_idx < 100; ++task_idx) {
    EXPECT_EQ(handles[task_idx].get()[0], static_cast<float>(task_idx));
  }
  EXPECT_EQ(embedder->calls(), 100);
}

TEST(EmbeddingValue, IsTheNearestFloatOrAClearRefusal) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104, and the next step would be 2^128. Half of that step is
  // 2^103, and a tie at the midpoint rounds away from the largest float.
  constexpr double kHalfway = static_cast<double>(kMax) + 0x1p103;  // rounds to infinity from here
  // Doubles of this size lie 2^75 apart, so kHalfway - 0x1p75 is the last double that still rounds
  // down to the largest float. At the small end 1e-50 is kept as zero and not refused.
  const std::pair<double, float> kept[] = {
      {0.1, 0.1F},
      {-2.5, -2.5F},
      {1e-50, 0.0F},
      {static_cast<double>(kMax), kMax},
      {-static_cast<double>(kMax), -kMax},
      {3.4028235e38, kMax},  // the largest float as services print it: just above it as a double
      {kHalfway - 0x1p75, kMax},
      {-(kHalfway - 0x1p75), -kMax},
  };
  for (const auto& [value, expected] : kept) EXPECT_EQ(embedding_value(value, "test"), expected) << value;
  // NaN is refused with the same wording as a value that is too large.
  const std::pair<double, const char*> refused[] = {
      {kHalfway, "provider error: test: value 3.4028235677973366e+38 is beyond the range of a 32-bit float"},
      {-1e39, "provider error: test: value -1e+39 is beyond the range of a 32-bit float"},
      {1e300, "provider error: test: value 1e+300 is beyond the range of a 32-bit float"},
      {std::nan(""), "provider error: test: value nan is beyond the range of a 32-bit float"},
  };
  for (const auto& [value, text] : refused) {
    try {
      embedding_value(value, "test");
      ADD_FAILURE() << value;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
