#include "tarnwick/html/text.hpp"

#include "tarnwick/html/passes.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/regex/regex.hpp"

namespace tarnwick::html {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(HtmlToText, KeepsThePassOrderAndTheirConsequences) {
  const std::vector<Case> cases{
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"a<br>b", "a\nb"},
      {"a<span>b</span>c", "a b c"},
      {"<script>x</script>y", "y"},
      {"<SCRIPT type=x>x</script >y", "y"},
      {"<script>x", "x"},                       // no end tag: only the start tag goes
      {"<style>p{}</style>z", "z"},
      {"a<!-- c -->b", "a b"},
      {"a<!-->b-->c", "a c"},
      {"", ""},
      {"  <div> </div>\t<br/> ", ""},
      {"a<pre>b", "a b"},                       // not a block tag
      {"a<brx>b", "a b"},
      {"a<p-x>b", "a\nb"},                      // "-" ends the name
      {"a<BR >b", "a\nb"},
      {"a<p class=x>b</P>c", "a\nb\nc"},
      {"a < b > c", "a c"},                     // everything from "<" to ">" is a tag
      {"a<>b", "a<>b"},                         // "<>" holds none
      {"x</li<br>>y", "x\ny"},                  // the br pass makes "</li\n>" a closing li tag
      {"<p <br> x>y", "y"},
      {"a &amp; b", "a &amp; b"},               // references stay
      {"<ul><li>one</li><li>two</li></ul>", "one\n\ntwo"},
      {"<h1>T</h1>\n\n\n\n<p>x</p>", "T\n\nx"},
      {"a<\xC5\xBF" "cript>x</script>b", "a b"},    // the long s folds to s
      {"a<p\xC3\xA9>b", "a b"},                   // "é" is a word character: not a p tag
      {"a</p\xE2\x80\x83>b", "a\nb"},             // Unicode white space before ">"
      {"<script>a</script><script>b", "b"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(html_to_text(item.input, false), item.expected) << item.input;
  }
}

TEST(HtmlToText, StripsBoilerplateOnlyWhenAsked) {
  const std::string page =
      "<header><b>Site</b></header><nav>Menu</nav><main><p>Body</p></main><aside>Ads</aside><footer>Foot</footer>";
  EXPECT_EQ(html_to_text(page, true), "Body");
  EXPECT_EQ(html_to_text(page, false), "Site Menu\nBody\nAds Foot");
}

TEST(NormalizeWhitespace, CollapsesRunsAndTrimsLines) {
  const std::vector<Case> cases{
      {"  a \t\t b  \n\n\n\n  c  ", "a b\n\nc"},
      {"a\r\nb", "a\nb"},
      {"a\tb", "a\tb"},                          // a single tab stays
      {"\xC2\xA0" "a\xE3\x80\x80\n\n\nb\n", "a\n\nb"},
      {"a\n \n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const Case& item : cases) EXPECT_EQ(normalize_whitespace(item.input), item.expected) << item.input;
}

TEST(DecodeHtmlEntities, DecodesOnceLeftToRight) {
  const std::vector<Case> cases{
      {"&lt;b&gt; &amp; &apos;y&apos;", "<b> & 'y'"},
      {"&quot;", "\""},
      {"&#65;&#x42;&#x63;", "ABc"},
      {"&#0065;", "A"},
      {std::string("&#0;"), std::string("\0", 1)},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&#X41;", "&#X41;"},
      {"&#\xD9\xA6\xD9\xA5;", "&#\xD9\xA6\xD9\xA5;"},  // Arabic-Indic digits never decode
      {"a&nbsp;&nbsp;b", "a  b"},
      {"&copy; &AMP; &amp", "&copy; &AMP; &amp"},
      // What a reference decodes to is never read again.
      {"&amp;lt;", "&lt;"},
      {"&amp;#65;", "&#65;"},
      {"&&lt;", "&<"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
  };
  for (const Case& item : cases) EXPECT_EQ(decode_html_entities(item.input), item.expected) << item.input;
}

TEST(HtmlDocumentTitle, NormalisesThenDecodes) {
  EXPECT_EQ(html_document_title("<TITLE>\n  A &amp;  B \n</TITLE>"), "A & B");
  EXPECT_EQ(html_document_title("<p>no title</p>"), std::nullopt);
  EXPECT_EQ(html_document_title("<title></title>"), "");
  EXPECT_EQ(html_document_title("<title>a <b>b</b></title><title>second</title>"), "a <b>b</b>");
  EXPECT_EQ(html_document_title("<titles>x</title>"), std::nullopt);
  EXPECT_EQ(html_document_title("<title>open"), std::nullopt);
}

TEST(FindElement, TakesTheNearestEndTagAfterTheFirstStartTagFromAnOffset) {
  const std::string html = "<li>a<ul><li>b</li></ul></li><LI class=x>c</li >";
  const std::optional<Element> first = find_element(html, "li");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(html.substr(first->content_begin, first->content_end - first->content_begin), "a<ul><li>b");
  const std::optional<Element> next = find_element(html, "li", first->end);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(html.substr(next->begin, next->end - next->begin), "<LI class=x>c</li >");
  EXPECT_EQ(find_element(html, "li", next->end), std::nullopt);
  EXPECT_EQ(find_element("<li>open", "li"), std::nullopt);
  EXPECT_EQ(find_element("<link></li>", "li"), std::nullopt);
}

// The passes written as the patterns they stand for, run by the project's
// regular-expression facility: on ASCII input (where its ASCII word
// boundary agrees with Unicode's) both must give the same text.
std::string replace_all(std::string text, const regex::Regex& pattern, std::string_view replacement) {
  std::string out;
  std::size_t kept = 0;
  pattern.for_each_match(text, [&](regex::Match match) {
    out.append(text, kept, match.start - kept);
    out.append(replacement);
    kept = match.end;
  });
  out.append(text, kept, std::string::npos);
  return out;
}

std::string reference_html_to_text(std::string text, bool strip_boilerplate) {
  std::vector<std::string> removed{"script", "style"};
  for (const std::string& name : removed) {
    text = replace_all(text, regex::Regex::compile("(?is)<" + name + "\\b[^>]*>.*?</" + name + "\\s*>"), " ");
  }
  text = replace_all(text, regex::Regex::compile("(?s)<!--.*?-->"), " ");
  if (strip_boilerplate) {
    for (const char* name : {"nav", "header", "footer", "aside"}) {
      text = replace_all(text, regex::Regex::compile(std::string("(?is)<") + name + "\\b[^>]*>.*?</" + name + "\\s*>"),
                         " ");
    }
  }
  for (const char* name : {"br", "p", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "section", "article"}) {
    text = replace_all(text, regex::Regex::compile(std::string("(?i)<") + name + "\\b[^>]*>"), "\n");
    text = replace_all(text, regex::Regex::compile(std::string("(?i)</") + name + "\\s*>"), "\n");
  }
  text = replace_all(text, regex::Regex::compile("<[^>]+>"), " ");
  text = replace_all(text, regex::Regex::compile("[ \\t]{2,}"), " ");
  return text;
}

TEST(HtmlToText, AgreesWithThePatternsOnRandomMarkup) {
  static const std::vector<std::string> kPieces{
      "<",      ">",       "</",     "<p>",     "</p>",      "<br>",    "<script>", "</script>", "</script >",
      "<style", "</style>", "<!--",  "-->",     "<nav>",     "</nav>",  "<li",      "</li",      " ",
      "\t",     "\n",      "a",      "x y",     "<div id=1>", "</div\n>", "<SECTION>", "</Header>", "<header",
      "&amp;",  "<h1>",    "</h1>",  "<tr/>",   "<aside>",   "</aside>", "-",       "=",         "\r\n"};
  std::mt19937 random(42);
  for (int round = 0; round < 1500; ++round) {
    std::string input;
    const int count = static_cast<int>(random() % 24);
    for (int piece = 0; piece < count; ++piece) input += kPieces[random() % kPieces.size()];
    for (const bool strip : {false, true}) {
      const std::string expected = normalize_whitespace(reference_html_to_text(input, strip));
      ASSERT_EQ(html_to_text(input, strip), expected) << "input: " << input << " strip: " << strip;
    }
  }
}

TEST(HtmlToText, StaysLinearOnUnclosedElements) {
  // Each start tag without an end tag would send a backtracking matcher to
  // the end of the text again: with 200,000 of them that never finishes.
  std::string input;
  for (int index = 0; index < 200'000; ++index) input += "<script><nav>";
  EXPECT_EQ(html_to_text(input, true), "");
  std::string comments;
  for (int index = 0; index < 200'000; ++index) comments += "<!--<title>";
  EXPECT_EQ(html_document_title(comments), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::html
