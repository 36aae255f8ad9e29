/*
 * Runs LlmExtractCompressor over numbered documents with a scripted chat model in place of a real
 * one. The script sees just the document text cut out of the user message, so a test can choose a
 * reply, or a failure, for a given document. The model also counts overlapping calls, which one
 * test holds against the compressor's bound, while the other checks how an exception that is not a
 * core::Error surfaces.
 */
#include "tarnwick/retrieval/compressor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::retrieval {
namespace {

// Answers each extraction request with answer(document text), counting the
// calls in flight at once.
class DocumentModel final : public core::ChatModel {
 public:
  explicit DocumentModel(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};

  std::string_view name() const override { return "document"; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions&) override {
    const int now = ++in_flight;
    // A failed exchange reloads seen with the current peak, so the loop ends once this call's
    // count is stored or another call has stored one at least as high.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    const std::string user = messages.at(1).text();
    // The 10 skips the marker itself: the nine characters of "Document:" and the newline.
    const std::string document = user.substr(user.find("Document:\n") + 10);
    // The decrement sits in a destructor so that the count also falls when answer_ throws.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{in_flight};
    core::ChatResponse response;
    response.message = core::Message::from_text(core::Role::kAssistant, answer_(document));
    return response;
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    throw core::Error::other("not streamed");
  }

  std::function<std::string(const std::string&)> answer_;
};

std::vector<core::Document> documents(int count) {
  std::vector<core::Document> docs;
  for (int index = 0; index < count; ++index) {
    core::Document document;
    document.content = "doc " + std::to_string(index);
    document.id = std::to_string(index);
    document.score = static_cast<float>(index);
    docs.push_back(document);
  }
  return docs;
}

TEST(LlmExtractCompressor, KeepsIdsAndScoresAndInputOrderUnderTheBound) {
  auto model = std::make_shared<DocumentModel>([](const std::string& text) {
    return text == "doc 3" ? std::string("NO_OUTPUT") : "only " + text;
  });
  LlmExtractCompressor compressor(model, "prompt", 3);
  const std::vector<core::Document> kept = compressor.compress("q", documents(40));
  ASSERT_EQ(kept.size(), 39u);
  for (std::size_t slot = 0; slot < kept.size(); ++slot) {
    // Document 3 is dropped, so slots 0 to 2 hold documents 0 to 2 and later slots lag by one:
    // slot 3 holds document 4, slot 38 holds document 39.
    const int index = static_cast<int>(slot < 3 ? slot : slot + 1);
    EXPECT_EQ(kept[slot].content, "only doc " + std::to_string(index));
    EXPECT_EQ(kept[slot].id, std::to_string(index));
    EXPECT_EQ(kept[slot].score, static_cast<float>(index));
  }
  EXPECT_LE(model->peak.load(), 3);
}

TEST(LlmExtractCompressor, ATaskThatCannotFinishFailsTheCall) {
  auto model = std::make_shared<DocumentModel>([](const std::string& text) -> std::string {
    // This is not a core::Error, so it must come back wrapped as kOther, behind the "compress
    // join: " prefix and with its own text kept.
    if (text == "doc 1") throw std::runtime_error("broken model");
    return text;
  });
  LlmExtractCompressor compressor(model, "prompt", 8);
  try {
    compressor.compress("q", documents(3));
    FAIL();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
    EXPECT_NE(std::string(error.what()).find("other: compress join: "), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("broken model"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace tarnwick::retrieval
