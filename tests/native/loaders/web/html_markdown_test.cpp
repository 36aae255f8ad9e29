// The list rendering and title reading of the Markdown conversion, whose
// exact outputs (leading and trailing blank lines, absent against empty
// titles) Python sees only through the whole conversion.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarnwick/loaders/web/html.hpp"

namespace tarnwick::loaders::web {
namespace {

TEST(RenderMarkdownList, NumbersKeptItemsAndDropsTheRest) {
  struct Case {
    const char* body;
    bool is_ordered;
    const char* markdown;
  };
  const Case cases[] = {
      {"<li>One</li><li>Two</li>", false, "\n\n- One\n- Two\n\n"},
      {"<li>a</li><li> </li><li><b>b</b>   c</li>", true, "\n\n1. a\n2. b c\n\n"},
      {"no items", true, "\n\n\n"},
      {"<LI class='x'>\n up \n</LI >lost<li>open", false, "\n\n- up\n\n"},
  };
  for (const Case& test : cases) EXPECT_EQ(render_markdown_list(test.body, test.is_ordered), test.markdown) << test.body;
}

TEST(ExtractHtmlTitle, FirstTitleWordsJoinedAndDecoded) {
  EXPECT_EQ(extract_html_title("<title>\n  Hello\n  World &amp; Co\n</title>"), "Hello World & Co");
  EXPECT_EQ(extract_html_title("<title></title>"), std::optional<std::string>(""));
  EXPECT_EQ(extract_html_title("<p>no title</p>"), std::nullopt);
  EXPECT_EQ(extract_html_title("<title>A</title><title>B</title>"), "A");
  EXPECT_EQ(extract_html_title("<TITLE lang=en>x <b>y</b></TITLE >"), "x <b>y</b>");
}

TEST(CollapseWhitespace, DropsTagsThenJoinsWords) {
  EXPECT_EQ(collapse_whitespace("  a<b>b</b>\u00a0 c\n\t<br/>d  "), "ab c d");
  EXPECT_EQ(collapse_whitespace("<x>"), "");
}

}  // namespace
}  // namespace tarnwick::loaders::web
