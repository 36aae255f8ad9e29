/*
 * Runs the calculator as a tool, from JSON arguments to a JSON object with a "result" key, and
 * checks that bad arguments and failed evaluations both surface as core::Error.
 */
#include "tarnwick/tools/calculator/calculator_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"

namespace tarnwick::tools::calculator {
namespace {

TEST(CalculatorTool, ReturnsTheValueAsJson) {
  CalculatorTool tool;
  EXPECT_EQ(tool.name(), "calculator");
  EXPECT_EQ(tool.run({{"expression", "2 + 2 * 3"}}), core::Json({{"result", 8}}));
  // JSON has no infinity, so the infinite quotient comes out as null and not as an error.
  EXPECT_EQ(tool.run({{"expression", "1.0 / 0.0"}}), core::Json({{"result", nullptr}}));
  EXPECT_EQ(tool.run({{"expression", "(1, 2), \"a\", true"}}), core::Json::parse(R"({"result":[[1,2],"a",true]})"));
  // JSON equality treats 12 and 12.0 as equal, so only the type shows that the float survived.
  EXPECT_TRUE(tool.run({{"expression", "math::sqrt(144)"}})["result"].is_number_float());
}

TEST(CalculatorTool, RefusesArgumentsWithoutATextExpression) {
  CalculatorTool tool;
  // A value of the wrong type, an argument that is no object and an absent key must all give the
  // same message.
  for (const core::Json& arguments : {core::Json({{"expression", 3}}), core::Json::array(), core::Json({{"e", "1"}})}) {
    try {
      tool.run(arguments);
      ADD_FAILURE() << arguments.dump();
    } catch (const core::Error& error) {
      EXPECT_EQ(std::string(error.what()), "invalid input: calculator: missing `expression`");
    }
  }
  try {
    tool.run({{"expression", "1 / 0"}});
    ADD_FAILURE();
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kInvalidInput);
    EXPECT_EQ(std::string(error.what()), "invalid input: calculator: integer division by zero in 1 / 0");
  }
}

}  // namespace
}  // namespace tarnwick::tools::calculator
