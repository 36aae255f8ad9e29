// A tool whose answers the test scripts: each call runs `answer` with the
// call's number (0 first) and arguments, and is recorded with its start time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::wrappers::testing {

class ScriptedTool final : public core::Tool {
 public:
  using Answer = std::function<core::Json(int call, const core::Json& arguments)>;

  explicit ScriptedTool(Answer answer, std::string name = "scripted") : answer_(std::move(answer)), name_(std::move(name)) {}

  core::ToolSchema schema() const override { return {name_, "A scripted tool.", core::Json::object()}; }

  int calls() const noexcept { return calls_.load(); }
  std::vector<std::chrono::steady_clock::time_point> starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  core::Json do_run(core::Json arguments) override {
    {
      const std::lock_guard lock(mutex_);
      starts_.push_back(std::chrono::steady_clock::now());
    }
    return answer_(calls_.fetch_add(1), arguments);
  }

  Answer answer_;
  std::string name_;
  std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

}  // namespace tarnwick::tools::wrappers::testing
