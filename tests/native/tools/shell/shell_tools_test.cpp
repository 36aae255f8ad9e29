// What Python cannot reach directly: a call dropped by its caller's
// cancellation ends its child and everything the child started.
#include "tarnwick/tools/shell/shell_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/process_state.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::tools::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pid written to `path`, once it is there.
pid_t pid_in(const fs::path& path) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ShellTool, ACancelledCallEndsItsChildAndItsGrandchildren) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("shell_cancel_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ShellTool tool(dir.string(), {"sh"}, std::chrono::seconds(300), 1024);
  runtime::CancelScope scope;
  std::thread canceller([&] {
    pid_in(dir / "grandchild");
    scope.cancel();
  });
  try {
    tool.run(core::Json{{"command", "sh"}, {"args", {"-c", "sleep 100 & echo $! > grandchild; sleep 100"}}});
    ADD_FAILURE() << "returned";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kCancelled);
  }
  canceller.join();
  const pid_t grandchild = pid_in(dir / "grandchild");
  ASSERT_NE(grandchild, 0);
  EXPECT_TRUE(testing::ends_soon(grandchild));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::tools::shell
