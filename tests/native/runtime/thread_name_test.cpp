#include "tarnwick/runtime/thread_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarnwick::runtime {
namespace {

TEST(ThreadName, NamesTheCallingThreadAndCutsLongNames) {
  std::string short_name;
  std::string long_name;
  std::thread worker([&] {
    set_current_thread_name("tarnwick-rt");
    short_name = current_thread_name();
    set_current_thread_name("a-name-longer-than-fifteen-bytes");
    long_name = current_thread_name();
  });
  worker.join();
  EXPECT_EQ(short_name, "tarnwick-rt");
  EXPECT_EQ(long_name, "a-name-longer-t");
}

}  // namespace
}  // namespace tarnwick::runtime
