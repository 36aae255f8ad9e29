// The wrappers pass on the hold of the result they wrap (core/tool.hpp):
// the count a tool keeps on its result's memory must reach whoever sends
// the result on, whatever wraps the tool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/tool.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/tools/wrappers/cached_tool.hpp"
#include "tarnwick/tools/wrappers/retry_tool.hpp"

namespace tarnwick::tools::wrappers {
namespace {

// Each result holds the one permit of `budget` until its hold is dropped.
class CountedTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override { return {"counted", "", core::Json::object()}; }
  runtime::Semaphore budget{1};

 private:
  core::Json do_run(core::Json arguments) override { return std::move(*do_run_held(std::move(arguments)).value); }
  core::HeldResult do_run_held(core::Json arguments) override {
    return core::HeldResult{arguments, budget.acquire()};
  }
};

TEST(HeldResult, EveryWrapperPassesTheInnerHoldOn) {
  using Wrap = std::function<std::shared_ptr<core::Tool>(std::shared_ptr<core::Tool>)>;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"RetryTool", [](auto inner) { return std::make_shared<RetryTool>(inner, RetryToolOptions{}); }},
      {"TimeoutTool", [](auto inner) { return std::make_shared<TimeoutTool>(inner, std::chrono::seconds(30)); }},
      {"CachedTool", [](auto inner) { return std::make_shared<CachedTool>(inner, std::chrono::hours(1), 8); }},
  };
  for (const auto& [name, wrap] : wrappers) {
    auto inner = std::make_shared<CountedTool>();
    const std::shared_ptr<core::Tool> tool = wrap(inner);
    {
      core::HeldResult result = tool->run_held(core::Json{{"n", 1}});
      EXPECT_EQ(*result.value, (core::Json{{"n", 1}})) << name;
      EXPECT_EQ(result.hold.count(), 1u) << name;
      EXPECT_EQ(inner->budget.available_permits(), 0u) << name;
    }
    EXPECT_EQ(inner->budget.available_permits(), 1u) << name;
    EXPECT_EQ(tool->run(core::Json{{"n", 2}}), (core::Json{{"n", 2}})) << name;  // run gives the room back at once
    EXPECT_EQ(inner->budget.available_permits(), 1u) << name;
  }
}

TEST(HeldResult, AStoredResultHoldsNothing) {
  auto inner = std::make_shared<CountedTool>();
  CachedTool cached(inner, std::chrono::hours(1), 8);
  cached.run(core::Json{{"n", 1}});
  const core::HeldResult hit = cached.run_held(core::Json{{"n", 1}});
  EXPECT_EQ(*hit.value, (core::Json{{"n", 1}}));
  EXPECT_EQ(hit.hold.count(), 0u);
}

}  // namespace
}  // namespace tarnwick::tools::wrappers
