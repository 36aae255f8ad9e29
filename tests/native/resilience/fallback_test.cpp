#include "tarnwick/resilience/fallback.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resilience_test_support.hpp"
#include "support/scripted_chat_model.hpp"
#include "support/scripted_embeddings.hpp"

namespace tarnwick::resilience {
namespace {

using testing::ScriptedChatModel;
using testing::ScriptedEmbeddings;

std::string constructor_stop(const std::function<void()>& construct) {
  try {
    construct();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(FallbackChatModel, FailsOverOnTransientFailuresAndReportsWhatTheBackupRecoveredFrom) {
  ScriptedModels chain = scripted_models({"a", "b", "c"});
  chain.scripted[0]->push_error(core::Error::timeout());
  chain.scripted[1]->push_error(core::Error::provider("503 Service Unavailable: busy"));
  FallbackChatModel model(chain.models);
  EventRecorder recorder;
  const std::vector<core::Message> messages = user_says("hi");
  core::ChatOptions options;
  options.max_tokens = 7;
  const core::ChatResponse response = model.invoke(messages, options);
  EXPECT_EQ(response.model, "c");
  for (const auto& scripted : chain.scripted) {
    ASSERT_EQ(scripted->calls().size(), 1u);
    EXPECT_EQ(scripted->calls()[0].messages, messages);
    EXPECT_EQ(scripted->calls()[0].options, options);
  }
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "FallbackChatModel falling through");
  EXPECT_EQ(events[0].level, EventLevel::kDebug);
  EXPECT_EQ(events[0].fields,
            (std::vector<EventField>{number_field("model_idx", 0), text_field("error", "request timed out")}));
  EXPECT_EQ(events[1].fields, (std::vector<EventField>{number_field("model_idx", 1),
                                                        text_field("error", "provider error: 503 Service Unavailable: busy")}));
  EXPECT_EQ(events[2].message, "fallback succeeded");
  EXPECT_EQ(events[2].level, EventLevel::kDebug);
  EXPECT_EQ(events[2].fields,
            (std::vector<EventField>{text_field("primary_failed", "provider error: 503 Service Unavailable: busy"),
                                     number_field("fallback_idx", 2)}));
}

TEST(FallbackChatModel, ATerminalFailureEndsTheWalkUnlessEveryFailureFallsThrough) {
  for (const bool fall_through_on_all : {false, true}) {
    ScriptedModels chain = scripted_models({"a", "b", "c"});
    chain.scripted[0]->push_error(core::Error::invalid_input("bad request"));
    FallbackChatModel model(chain.models, fall_through_on_all);
    EventRecorder recorder;
    if (fall_through_on_all) {
      EXPECT_EQ(model.invoke(user_says("x"), {}).model, "b");
      EXPECT_EQ(recorder.messages(),
                (std::vector<std::string>{"FallbackChatModel falling through", "fallback succeeded"}));
    } else {
      EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "invalid input: bad request");
      EXPECT_TRUE(chain.scripted[1]->calls().empty());
      const std::vector<RecordedEvent> events = recorder.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, "FallbackChatModel exhausted or terminal");
      EXPECT_EQ(events[0].level, EventLevel::kWarning);
      EXPECT_EQ(events[0].fields,
                (std::vector<EventField>{number_field("model_idx", 0), text_field("error", "invalid input: bad request")}));
    }
    EXPECT_TRUE(chain.scripted[2]->calls().empty());
  }
}

TEST(FallbackChatModel, TheLastFailureIsReturnedUnchangedWhateverItIs) {
  ScriptedModels chain = scripted_models({"a", "b"});
  chain.scripted[0]->push_error(core::Error::rate_limited(0));
  chain.scripted[1]->push_error(core::Error::rate_limited(5));
  FallbackChatModel model(chain.models);
  EventRecorder recorder;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "rate limited (retry after 5ms)");
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"FallbackChatModel falling through",
                                                           "FallbackChatModel exhausted or terminal"}));
  // A chain of one: even a transient failure is final.
  ScriptedModels single = scripted_models({"only"});
  single.scripted[0]->push_error(core::Error::timeout());
  FallbackChatModel alone(single.models);
  EventRecorder single_recorder;
  EXPECT_EQ(error_of([&] { alone.invoke(user_says("x"), {}); }), "request timed out");
  ASSERT_EQ(single_recorder.events().size(), 1u);
  EXPECT_EQ(single_recorder.events()[0].fields,
            (std::vector<EventField>{number_field("model_idx", 0), text_field("error", "request timed out")}));
}

TEST(FallbackChatModel, StreamsComeFromTheFirstModelWithoutFailover) {
  ScriptedModels chain = scripted_models({"a", "b"});
  chain.scripted[0]->push_stream_error(core::Error::provider("503 Service Unavailable: x"));
  FallbackChatModel model(chain.models);
  EXPECT_EQ(model.name(), "fallback");
  EXPECT_EQ(error_of([&] { model.stream(user_says("x"), {}); }), "provider error: 503 Service Unavailable: x");
  EXPECT_TRUE(chain.scripted[1]->stream_calls().empty());
}

TEST(FallbackChatModel, ACancelledCallerTriesNoFurtherModel) {
  ScriptedModels chain = scripted_models({"a", "b"});
  chain.scripted[0]->gate().block_until_cancelled();
  FallbackChatModel model(chain.models, true);
  runtime::CancelScope scope;
  std::thread canceller([&] {
    while (chain.scripted[0]->in_flight() == 0) std::this_thread::yield();
    scope.cancel();
  });
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "cancelled");
  canceller.join();
  EXPECT_TRUE(chain.scripted[1]->calls().empty());
}

TEST(FallbackChatModel, RefusesAnEmptyChain) {
  EXPECT_EQ(constructor_stop([] { FallbackChatModel model({}); }),
            "FallbackChatModel: chain must have at least one model");
}

TEST(FallbackEmbeddings, LabelsAndDimensionsAreFixedAtConstruction) {
  auto first = std::make_shared<ScriptedEmbeddings>("a", 4);
  auto second = std::make_shared<ScriptedEmbeddings>("b", 4);
  FallbackEmbeddings embeddings({first, second});
  first->set_name("renamed");
  first->set_dimensions(9);
  EXPECT_EQ(embeddings.name(), "fallback(a, b)");
  EXPECT_EQ(embeddings.dimensions(), 4u);
  EXPECT_TRUE(first->calls().empty());
}

TEST(FallbackEmbeddings, RefusesAnEmptyChainAndMismatchedDimensions) {
  EXPECT_EQ(constructor_stop([] { FallbackEmbeddings embeddings({}); }),
            "FallbackEmbeddings: chain must have at least one provider");
  EXPECT_EQ(constructor_stop([] {
              FallbackEmbeddings embeddings({std::make_shared<ScriptedEmbeddings>("a", 1536),
                                             std::make_shared<ScriptedEmbeddings>("b", 1536),
                                             std::make_shared<ScriptedEmbeddings>("c", 768)});
            }),
            "FallbackEmbeddings: inner #2 has dim 768 but inner #0 has dim 1536 \u2014 silent dimension mismatch "
            "would corrupt your vector index");
}

TEST(FallbackEmbeddings, QueriesReportEachStepOfTheWalk) {
  auto first = std::make_shared<ScriptedEmbeddings>("a", 2, 10);
  auto second = std::make_shared<ScriptedEmbeddings>("b", 2, 20);
  first->push_error(core::Error::provider("502 Bad Gateway: x"));
  FallbackEmbeddings embeddings({first, second});
  EventRecorder recorder;
  EXPECT_EQ(embeddings.embed_query("hey"), second->vector_for("hey"));
  std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "FallbackEmbeddings.embed_query falling through");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{number_field("provider_idx", 0),
                                                        text_field("error", "provider error: 502 Bad Gateway: x")}));
  EXPECT_EQ(events[1].message, "FallbackEmbeddings.embed_query recovered on backup");
  EXPECT_EQ(events[1].fields, (std::vector<EventField>{number_field("fallback_idx", 1)}));

  first->push_error(core::Error::parse("no"));
  EXPECT_EQ(error_of([&] { embeddings.embed_query("hey"); }), "parse error: no");
  events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].message, "FallbackEmbeddings.embed_query exhausted or terminal");
  EXPECT_EQ(events[2].level, EventLevel::kWarning);
  EXPECT_EQ(events[2].fields,
            (std::vector<EventField>{number_field("provider_idx", 0), text_field("error", "parse error: no")}));
}

TEST(FallbackEmbeddings, DocumentsReportOnlyTheRecovery) {
  auto first = std::make_shared<ScriptedEmbeddings>("a", 2, 10);
  auto second = std::make_shared<ScriptedEmbeddings>("b", 2, 20);
  first->push_error(core::Error::timeout());
  FallbackEmbeddings embeddings({first, second});
  EventRecorder recorder;
  const std::vector<std::string> texts = {"x", "yy", "zzz"};
  const std::vector<core::Embedding> vectors = embeddings.embed_documents(texts);
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[2], second->vector_for("zzz"));
  EXPECT_EQ(second->calls()[0].texts, texts);
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "FallbackEmbeddings.embed_documents recovered on backup");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{number_field("fallback_idx", 1), number_field("n_texts", 3)}));

  first->push_error(core::Error::timeout());
  second->push_error(core::Error::timeout());
  EXPECT_EQ(error_of([&] { embeddings.embed_documents(texts); }), "request timed out");
  EXPECT_EQ(recorder.events().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::resilience
