// The fork registry: every component's handlers run around fork(), in
// dependency order.
#include "tarnwick/runtime/fork.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tarnwick::runtime {
namespace {

// What the handlers saw, in order: a letter per handler and moment.
char seen[64];
int seen_count = 0;
void note(char letter) {
  if (seen_count < 63) seen[seen_count++] = letter;
}

TEST(ForkRegistry, RunsPrepareTopDownAndTheOthersBottomUp) {
  // Registered out of order: the stage decides, the runtime's own or one
  // an owner above it defines.
  register_fork_handlers(ForkStage{60},
                         {[] { note('P'); }, [] { note('p'); }, [] { note('c'); }});
  register_fork_handlers(ForkStage::kRuntime,
                         {[] { note('R'); }, [] { note('r'); }, [] { note('a'); }});
  register_fork_handlers(ForkStage{30}, {[] { note('H'); }, nullptr, [] { note('b'); }});
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  seen_count = 0;
  const pid_t child = ::fork();
  if (child == 0) {
    [[maybe_unused]] const ssize_t written = ::write(report[1], seen, static_cast<std::size_t>(seen_count));
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(report[1]);
  char from_child[64] = {};
  const ssize_t length = ::read(report[0], from_child, sizeof from_child);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(std::string(seen, static_cast<std::size_t>(seen_count)), "PHRrp");
  EXPECT_EQ(std::string(from_child, static_cast<std::size_t>(length)), "PHRabc");
}

}  // namespace
}  // namespace tarnwick::runtime
