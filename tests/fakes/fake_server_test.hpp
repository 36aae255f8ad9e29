// A GoogleTest suite that talks to one Python fake: the fake starts before
// the suite's first test, is reset (nothing recorded, nothing scripted)
// before each test and stops after the last.
//
//   class OpenAIServerTest : public FakeServerTest<"openai_server.py"> { ... };
//   TEST_F(OpenAIServerTest, X) { ... fake_->base_url() ... }
//
// Header-only, for test executables (which link GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "fake_server_process.hpp"

namespace tarnwick::testing {

// A script's file name as a template argument.
template <std::size_t N>
struct FakeScript {
  constexpr FakeScript(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: a literal is the name
  char text[N];
};

template <FakeScript kScript>
class FakeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeServerProcess(kScript.text); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  static inline FakeServerProcess* fake_ = nullptr;
};

}  // namespace tarnwick::testing
