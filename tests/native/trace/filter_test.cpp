/*
 * Pins down how a directive text becomes a filter: which texts parse, which directive governs a
 * target and level, and what the filter reports as its most verbose level. Parsing gives an empty
 * result for a text it refuses, so the tests check it before use. Reading from an environment
 * variable takes a fallback text as well and yields a filter in either case.
 */
#include "tarnwick/trace/filter.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarnwick::trace {
namespace {

TEST(Filter, ReadsDirectivesAndPicksTheLongestMatchingTarget) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool expected;
  };
  const Case cases[] = {
      {"info", Level::kInfo, "tarnwick_graph::scheduler", true},
      {"info", Level::kDebug, "tarnwick_graph::scheduler", false},
      {"INFO", Level::kWarn, "anything", true},
      {"warn,tarnwick_graph=debug", Level::kDebug, "tarnwick_graph::scheduler", true},
      {"warn,tarnwick_graph=debug", Level::kInfo, "tarnwick_providers_openai", false},
      {"tarnwick_graph=trace,tarnwick_graph::scheduler=error", Level::kWarn, "tarnwick_graph::scheduler", false},
      {"tarnwick_graph=trace,tarnwick_graph::scheduler=error", Level::kWarn, "tarnwick_graph::checkpoint", true},
      // Without a level-only directive, other targets get nothing.
      {"tarnwick_graph=debug", Level::kError, "tarnwick_cache", false},
      {" debug , tarnwick_cache = off ", Level::kError, "tarnwick_cache::semantic", false},
      {"debug,,", Level::kDebug, "x", true},
      // A later directive for the same target wins.
      {"info,trace", Level::kTrace, "x", true},
      {"off", Level::kError, "x", false},
  };
  for (const Case& test : cases) {
    auto filter = Filter::parse(test.text);
    // Stops the test here on a refused text, because the next line dereferences the result.
    ASSERT_TRUE(filter) << test.text;
    // With "tarnwick_graph=trace,tarnwick_graph::scheduler=error" both directives match the
    // scheduler target, and the longer one caps it at error, so a warning is refused. The
    // checkpoint target matches only the shorter one and passes.
    EXPECT_EQ(filter->is_enabled(test.level, test.target), test.expected) << test.text << " " << test.target;
  }
}

TEST(Filter, RefusesWhatDoesNotRead) {
  // One unreadable directive refuses the whole text: "info,loud" fails although "info" alone
  // parses. Empty pieces are tolerated only beside a real directive, so "debug,," parses above
  // while "," does not.
  for (const char* text : {"", ",", "verbose", "info,loud", "=info", "tarnwick graph=info", "a=b=c", "a=", "a=5x"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("warn,tarnwick_graph=debug")->max_level(), Level::kDebug);
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::kOff);
}

TEST(Filter, FallsBackWhenTheVariableIsUnsetOrUnreadable) {
  const char* variable = "TARNWICK_TEST_FILTER";
  ::unsetenv(variable);
  EXPECT_EQ(Filter::from_env(variable, "info").max_level(), Level::kInfo);
  ::setenv(variable, "debug", 1);
  EXPECT_EQ(Filter::from_env(variable, "info").max_level(), Level::kDebug);
  ::setenv(variable, "nonsense!", 1);
  // A set but unreadable variable gives the same result as an unset one: the fallback.
  EXPECT_EQ(Filter::from_env(variable, "info").max_level(), Level::kInfo);
  ::unsetenv(variable);
}

}  // namespace
}  // namespace tarnwick::trace
