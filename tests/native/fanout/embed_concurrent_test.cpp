/*
 * Splits lists of number texts into chunks through embed_documents_concurrent and checks that the
 * vectors come back in input order. The texts are consecutive numbers, so a vector's value tells
 * its place and a chunk's first number tells which chunk it is. NumberEmbeddings uses that number
 * to choose its delay or its failure. It also records chunk sizes, peak concurrency and
 * cancellations, which the tests read after the call has returned.
 */
#include "tarnwick/fanout/embed_concurrent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::fanout {
namespace {

using namespace std::chrono_literals;

// Embeds "7" as {7}. Chunks that begin lower answer later, so chunks finish
// out of order. The chunk that begins at `fail_chunk_at` fails at once, and
// then every other chunk waits until it is cancelled.
// Records the chunk sizes and the most calls in flight at once.
class NumberEmbeddings final : public core::Embeddings {
 public:
  // No chunk begins at -1, so the defaults switch both faults off.
  explicit NumberEmbeddings(int drop_from_chunk_at = -1, int fail_chunk_at = -1)
      : drop_from_chunk_at_(drop_from_chunk_at), fail_chunk_at_(fail_chunk_at) {}

  std::string_view name() const override { return "numbers"; }
  std::size_t dimensions() const override { return 1; }

  std::vector<std::size_t> chunk_sizes() const {
    // Chunks append from several threads, so the list is copied out under the same lock.
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  int peak() const { return peak_.load(); }
  int cancelled() const { return cancelled_.load(); }

 private:
  core::Embedding do_embed_query(std::string_view text) override { return {std::stof(std::string(text))}; }

  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override {
    const int first = std::stoi(texts.front());
    {
      // The lock covers only the append. Held through the sleep below, it would let one chunk in
      // at a time and the peak would stay at 1.
      std::lock_guard lock(mutex_);
      sizes_.push_back(texts.size());
    }
    // fetch_add returns the old count, so one is added to include this call.
    const int now = in_flight_.fetch_add(1) + 1;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Takes the call out of the count on each way out, the throws included; a decrement at the end
    // of the function would be skipped by them.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{in_flight_};
    // By now the size has been recorded, so the failing chunk appears in chunk_sizes() but not in
    // cancelled().
    if (first == fail_chunk_at_) throw core::Error::provider("chunk refused");
    try {
      if (fail_chunk_at_ >= 0) {
        // Has no end of its own: if the others were not cancelled after the failure, the test
        // would hang here.
        runtime::sleep_until(runtime::Deadline::never());
      } else {
        // The chunk at 0 sleeps 30 ms, the one at 4 sleeps 26 ms and the one at 24 only 6 ms. The
        // cap of 25 keeps the sleep at 5 ms or more for larger numbers.
        runtime::sleep_for(std::chrono::milliseconds(30 - std::min(first, 25)));
      }
    } catch (const runtime::Cancelled&) {
      cancelled_.fetch_add(1);
      // Counted, then passed on, so the caller still sees the cancellation.
      throw;
    }
    std::vector<core::Embedding> vectors;
    for (const std::string& text : texts) vectors.push_back({std::stof(text)});
    // Returns one vector too few, to set off the caller's count check.
    if (first == drop_from_chunk_at_) vectors.pop_back();
    return vectors;
  }

  const int drop_from_chunk_at_;
  const int fail_chunk_at_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> cancelled_{0};
};

std::vector<std::string> numbers(int count) {
  std::vector<std::string> texts;
  for (int number = 0; number < count; ++number) texts.push_back(std::to_string(number));
  return texts;
}

void expect_in_order(const std::vector<core::Embedding>& vectors, int count) {
  // ASSERT leaves this helper on a wrong size, so the loop below cannot index past the end.
  ASSERT_EQ(vectors.size(), static_cast<std::size_t>(count));
  for (int number = 0; number < count; ++number) EXPECT_EQ(vectors[number], core::Embedding{static_cast<float>(number)});
}

TEST(EmbedDocumentsConcurrent, NoTextsNeverCallsTheEmbedder) {
  auto embedder = std::make_shared<NumberEmbeddings>();
  EXPECT_TRUE(embed_documents_concurrent(embedder, {}, 10, 4).empty());
  EXPECT_TRUE(embedder->chunk_sizes().empty());
}

TEST(EmbedDocumentsConcurrent, ChunksComeBackInInputOrderWhateverOrderTheyFinishIn) {
  auto embedder = std::make_shared<NumberEmbeddings>();
  expect_in_order(embed_documents_concurrent(embedder, numbers(25), 4, 8), 25);
  std::vector<std::size_t> sizes = embedder->chunk_sizes();
  // Sizes are recorded in the order the chunks start, which can vary from run to run. Sorted, 25
  // texts in fours give six chunks of 4 and one of 1.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 4, 4, 4, 4, 4, 4}));
  // Seven chunks fit under the limit of 8, but how many overlap depends on the machine, so only
  // some overlap is asked for.
  EXPECT_GT(embedder->peak(), 1);
}

TEST(EmbedDocumentsConcurrent, ChunkSizeZeroOrLargerThanTheListIsOneCall) {
  for (std::uint64_t chunk_size : {std::uint64_t{0}, std::uint64_t{1000}}) {
    auto embedder = std::make_shared<NumberEmbeddings>();
    expect_in_order(embed_documents_concurrent(embedder, numbers(7), chunk_size, 4), 7);
    EXPECT_EQ(embedder->chunk_sizes(), std::vector<std::size_t>{7});
  }
}

TEST(EmbedDocumentsConcurrent, TheLimitBoundsChunksInFlight) {
  struct Case {
    std::uint64_t limit;
    int expected_peak;
  };
  // A limit of 0 acts as 1. 20 texts in twos make ten chunks, more than any limit here, so the
  // limit sets the peak.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    auto embedder = std::make_shared<NumberEmbeddings>();
    expect_in_order(embed_documents_concurrent(embedder, numbers(20), 2, c.limit), 20);
    EXPECT_EQ(embedder->peak(), c.expected_peak) << "limit " << c.limit;
  }
}

TEST(EmbedDocumentsConcurrent, AFailingChunkEndsTheCallAndStopsTheOthers) {
  // Chunks {0,1} {2,3} {4,5}: the second fails, the other two are stopped.
  auto embedder = std::make_shared<NumberEmbeddings>(-1, 2);
  try {
    embed_documents_concurrent(embedder, numbers(6), 2, 3);
    FAIL() << "expected the chunk's failure";
  } catch (const core::Error& error) {
    // The caller gets the failure itself, not the cancellation that it caused in the other chunks.
    EXPECT_STREQ(error.what(), "provider error: chunk refused");
  }
  // A chunk whose task had not begun when the failure came never reaches the
  // embedder; every other one that began was stopped in its wait.
  EXPECT_EQ(embedder->cancelled(), static_cast<int>(embedder->chunk_sizes().size()) - 1);
}

TEST(EmbedDocumentsConcurrent, EachChunkIsCountedOnItsOwn) {
  // Chunks {0,1,2} {3,4}: the second is one vector short.
  auto embedder = std::make_shared<NumberEmbeddings>(3);
  try {
    embed_documents_concurrent(embedder, numbers(5), 3, 2);
    FAIL() << "expected the count mismatch";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
    // Chunks are numbered from 0, so the one holding {3,4} is chunk 1.
    EXPECT_STREQ(error.what(), "other: embed_documents_concurrent: chunk 1 expected 2 embeddings, got 1");
  }
}

TEST(EmbedDocumentsConcurrent, AConcurrencyBeyondTheSemaphoreRangeIsRefusedBeforeAnyChunk) {
  auto embedder = std::make_shared<NumberEmbeddings>();
  // The largest accepted value works, and its three chunks are the only calls the embedder should
  // see.
  EXPECT_EQ(embed_documents_concurrent(embedder, numbers(3), 1, kMaxEmbedConcurrency).size(), 3U);
  try {
    embed_documents_concurrent(embedder, numbers(3), 1, kMaxEmbedConcurrency + 1);
    FAIL() << "expected a refusal";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kInvalidInput);
  }
  // Still the three from the first call: the refusal came before any chunk was sent.
  EXPECT_EQ(embedder->chunk_sizes().size(), 3U);
}

}  // namespace
}  // namespace tarnwick::fanout
