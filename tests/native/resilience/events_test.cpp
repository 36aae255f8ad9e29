#include "tarnwick/resilience/events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resilience_test_support.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/resilience/fallback.hpp"

namespace tarnwick::resilience {
namespace {

TEST(ResilienceEvents, ReachTheTraceSubscriberUnderTheComponentTargetAtTheirLevels) {
  ScriptedModels chain = scripted_models({"a", "b"});
  chain.scripted[0]->push_error(core::Error::timeout());
  chain.scripted[1]->push_error(core::Error::invalid_input("bad request"));
  FallbackChatModel model(chain.models);
  tarnwick::testing::TraceRecorder recorder;
  EventRecorder sink;
  EXPECT_EQ(error_of([&] { model.invoke(user_says("x"), {}); }), "invalid input: bad request");
  EXPECT_EQ(recorder.lines_of("tarnwick_resilience"),
            (std::vector<std::string>{
                "DEBUG tarnwick_resilience FallbackChatModel falling through model_idx=0 error=request timed out",
                "WARN tarnwick_resilience FallbackChatModel exhausted or terminal model_idx=1 error=invalid input: "
                "bad request"}));
  // The sink still sees them as values.
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"FallbackChatModel falling through",
                                                       "FallbackChatModel exhausted or terminal"}));
}

}  // namespace
}  // namespace tarnwick::resilience
