/*
 * Checks how notebook_language picks a language from notebook metadata: the kernelspec language
 * wins, then the language_info name, else nullopt.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tarnwick/loaders/files/notebook.hpp"

namespace tarnwick::loaders::files {
namespace {

using core::Json;

TEST(NotebookLanguage, KernelspecThenLanguageInfo) {
  EXPECT_EQ(notebook_language(Json::parse(R"({"kernelspec": {"language": "python"}, "language_info": {"name": "julia"}})")),
            "python");
  EXPECT_EQ(notebook_language(Json::parse(R"({"kernelspec": {"display_name": "R"}, "language_info": {"name": "R"}})")),
            "R");
  // A language that is not a string counts as absent, and there is no language_info to fall back
  // on.
  EXPECT_EQ(notebook_language(Json::parse(R"({"kernelspec": {"language": 3}})")), std::nullopt);
  EXPECT_EQ(notebook_language(Json()), std::nullopt);
  EXPECT_EQ(notebook_language(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::loaders::files
