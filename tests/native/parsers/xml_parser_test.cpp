/*
 * Checks two ways of reading XML-like model output, plus the entity decoding and the prompt text
 * that go with them. parse_xml_tags_text looks up given tag names and returns a flat map of
 * trimmed, decoded text. parse_nested_xml_text discovers the elements by itself, and
 * group_xml_children turns them into Json, where repeated siblings become an array. Both are
 * lenient: malformed markup yields text or nothing, not an error. Large inputs guard the running
 * time and the stack depth, so a slow or recursive rewrite would show up here.
 */
#include "tarnwick/parsers/xml_parser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::parsers {
namespace {

using core::Json;

// Runs both steps of the nested reader. Text without elements becomes a JSON null here, so the
// grouping step is called only with at least one element.
Json tree(std::string_view text) {
  std::vector<XmlElement> elements = parse_nested_xml_text(text);
  if (elements.empty()) return Json();
  return group_xml_children(std::move(elements));
}

TEST(DecodeXmlEntities, DecodesPredefinedAndNumericReferencesOnly) {
  // A reference that cannot be decoded stays in the text as written. That covers surrogates such
  // as D800, values above 10FFFF, numbers too large for 32 bits, unknown names and named
  // references in capitals. One plus sign before the digits is accepted, two are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a &lt; b &amp;&amp; c &gt; d", "a < b && c > d"},
      {"&quot;&apos;", "\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#+65;&#x+44;", "AD"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#;&#x;&#-1;&#++1;&#+;", "&#;&#x;&#-1;&#++1;&#+;"},
      {"&#4294967296;", "&#4294967296;"},  // beyond 32 bits
      {"&#0065;", "A"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&nbsp;&AMP;&Lt;", "&nbsp;&AMP;&Lt;"},
      {"R&D", "R&D"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},  // the semicolon is 13 bytes on
      {"&abcdefghij;&lt;", "&abcdefghij;<"},
      {"&a&amp;", "&a&amp;"},  // one unrecognised reference, up to the first semicolon
      {"tail &", "tail &"},
      {"&lt", "&lt"},
      {"&#x41 ;", "&#x41 ;"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_xml_entities(text), expected) << text;
}

TEST(ParseXmlTags, FindsEachTagCaseInsensitively) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    std::vector<std::string> tags;
    Map expected;
  };
  // The opening tag must match exactly, so one with attributes is not found. The value runs from
  // the first opening tag to the first closing tag after it: "<a><a>x</a></a>" gives "<a>x". A
  // name that is not found is left out of the map, whereas an empty element is present with an
  // empty string.
  const std::vector<Case> cases = {
      {"<Answer> 42 </ANSWER>", {"answer"}, {{"answer", "42"}}},
      {"</answer> x <answer>y", {"answer"}, {}},
      {"<a>1</a>", {}, {}},
      {"<a></a>", {"a"}, {{"a", ""}}},
      {"<a><b>x</b></a>", {"a", "b"}, {{"a", "<b>x</b>"}, {"b", "x"}}},
      {"<answer id=1>x</answer>", {"answer"}, {}},
      {"<a><a>x</a></a>", {"a"}, {{"a", "<a>x"}}},
      {"<a>1</a><a>2</a>", {"a", "a"}, {{"a", "1"}}},
      {"", {"a"}, {}},
      {"Sure!\n<reason>\r\n  because &lt;3\r\n</reason>\nthanks", {"reason", "missing"}, {{"reason", "because <3"}}},
      {"<\xC3\xA9t\xC3\xA9>\xE2\x80\x83summer\xE2\x80\x83</\xC3\xA9t\xC3\xA9>", {"\xC3\xA9t\xC3\xA9"},
       {{"\xC3\xA9t\xC3\xA9", "summer"}}},
      {"<T>&amp;lt;</t>", {"t"}, {{"t", "&lt;"}}},  // decoded once, after trimming
      // Stray brackets around and between the tags.
      {"<<a>>x<</a>>", {"a"}, {{"a", ">x<"}}},
      {"<a <a>x</a", {"a"}, {}},
      {"<a>x</a <b></a>", {"a", "b"}, {{"a", "x</a <b>"}}},
      {"<<<<<<a>y</a>", {"a"}, {{"a", "y"}}},
      // The closing tag is sought after the opening one, even when that one
      // is written earlier too.
      {"</a><a>z</a>", {"a"}, {{"a", "z"}}},
      // Names that begin with a slash, hold spaces, are empty, or hold angle
      // brackets of their own.
      {"</a>v<//a>", {"/a"}, {{"/a", "v"}}},
      {"<my tag>w</MY TAG>", {"my tag"}, {{"my tag", "w"}}},
      {"<>e</>", {""}, {{"", "e"}}},
      {"<a<b>q</a<b>", {"a<b"}, {{"a<b", "q"}}},
      {"<a>b>r</a>b>", {"a>b"}, {{"a>b", "r"}}},
  };
  for (const Case& test_case : cases) {
    // Comparing whole maps also catches a tag that was reported but should not have been.
    EXPECT_EQ(parse_xml_tags_text(test_case.text, test_case.tags), test_case.expected) << test_case.text;
  }
}

TEST(ParseNestedXml, ReadsElementsIntoSortedObjects) {
  // An element that is never closed runs to the end of the text, so in "<a><b>x</a>" the value of
  // b is "x</a>". A self-closing br is read as an opening tag and swallows what follows it.
  // Attributes are dropped, and so is text that stands beside child elements.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"<a>1</a><a>2</a>", {{"a", {"1", "2"}}}},
      {"<a>1</a><a>2</a><a>3</a>", {{"a", {"1", "2", "3"}}}},
      {"<r><b>x</b><a>y</a></r>", {{"r", {{"a", "y"}, {"b", "x"}}}}},
      {"<a>x", {{"a", "x"}}},
      {"<a><b>x</a>", {{"a", {{"b", "x</a>"}}}}},
      {"<?xml version=\"1.0\"?><r><v>1</v></r>", {{"r", {{"v", "1"}}}}},
      {"<!-- c --><r>t</r>", {{"r", "t"}}},
      {"<r><!-- c -->t</r>", {{"r", "<!-- c -->t"}}},
      {"<a >x</a >", {{"a", "x"}}},
      {"<a>x</A\t>y", {{"a", "x"}}},
      {"<a><br/><b>1</b></a>", {{"a", {{"br", {{"b", "1"}}}}}}},
      {"<a>&lt;b&gt;</a>", {{"a", "<b>"}}},
      {"<a>text<b>1</b>more</a>", {{"a", {{"b", "1"}}}}},
      {"<x.y-z_1>v</x.y-z_1>", {{"x.y-z_1", "v"}}},
      {"<a id=\"1\" >v</a>", {{"a", "v"}}},
      {"Here you go:\n<answer>\n  42\n</answer>\nBye", {{"answer", "42"}}},
      {"<a>\xE6\x97\xA5\xE6\x9C\xAC</a>", {{"a", "\xE6\x97\xA5\xE6\x9C\xAC"}}},
      {"<a>1</a>\r\n<b>2</b>\r\n", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tree(text), expected) << text;
}

TEST(ParseNestedXml, TextWithoutElementsIsNull) {
  for (std::string_view text : {"", "</a>", "plain text", "< a>", "<>", "<", "<a", "<a b", "a < b > c", "<!x>"}) {
    // Looks at the element list itself, because the tree helper would hide the difference between
    // no elements and a null value.
    EXPECT_TRUE(parse_nested_xml_text(text).empty()) << text;
  }
}

TEST(ParseNestedXml, NestingBeyondTheBoundStaysText) {
  std::string within;
  // The tags are left open on purpose: an unclosed element still counts as a level, so the depth
  // reaches the bound exactly.
  for (std::size_t level = 0; level < kMaxXmlDepth; ++level) within += "<e>";
  Json value = tree(within + "x");
  // Stops one level short, so the innermost object is left to compare. With a bound of 3, the tree
  // is {"e":{"e":{"e":"x"}}} and two steps leave {"e":"x"}. Assigning a child to its own parent
  // works because Json takes the assigned value by copy.
  for (std::size_t level = 0; level < kMaxXmlDepth - 1; ++level) value = value.at("e");
  EXPECT_EQ(value, Json({{"e", "x"}}));

  // One level more: the deepest opening tag is read as text of the innermost element.
  value = tree(within + "<e>x");
  for (std::size_t level = 0; level < kMaxXmlDepth - 1; ++level) value = value.at("e");
  EXPECT_EQ(value, Json({{"e", "<e>x"}}));

  // A hostile depth reads without exhausting the stack, closed or not.
  std::string deep;
  for (int level = 0; level < 100000; ++level) deep += "<a>";
  // One outermost element is expected: the surplus levels turn into text inside it and do not
  // become siblings.
  EXPECT_EQ(parse_nested_xml_text(deep).size(), 1u);
  for (int level = 0; level < 100000; ++level) deep += "</a>";
  EXPECT_EQ(parse_nested_xml_text(deep).size(), 1u);
}

TEST(ParseNestedXml, ManyOpenBracketsWithoutCloseStayLinear) {
  // Each '<' would look for a '>' to the end of the text; the answer is kept.
  std::string text;
  for (int tag_idx = 0; tag_idx < 200000; ++tag_idx) text += "<a";
  EXPECT_TRUE(parse_nested_xml_text(text).empty());
  // The same trap for closing tags: a long run of brackets that ends in a closing tag with neither
  // name nor end.
  std::string closers(400000, '<');
  closers += "</";
  EXPECT_TRUE(parse_nested_xml_text(closers).empty());
}

TEST(ParseXmlTags, ManyTagsOverALongTextStayLinear) {
  // A scan of the whole text per tag name would take minutes here.
  std::vector<std::string> tags;
  std::string text(600000, 'x');
  for (int tag_idx = 0; tag_idx < 20000; ++tag_idx) {
    tags.push_back("t" + std::to_string(tag_idx));
    // Many names are prefixes of others, such as t1 and t10, so a match has to include the closing
    // bracket.
    text += "<" + tags.back() + ">" + std::to_string(tag_idx) + "</" + tags.back() + ">";
  }
  // Never written into the text, so the map must hold 20000 entries and not 20001.
  tags.push_back("missing");
  const std::map<std::string, std::string> found = parse_xml_tags_text(text, tags);
  ASSERT_EQ(found.size(), 20000u);
  EXPECT_EQ(found.at("t19999"), "19999");
  std::string openers;
  for (int tag_idx = 0; tag_idx < 200000; ++tag_idx) openers += "<a";
  // Only the last opening tag is complete, and no closing tag follows it, so nothing may be found.
  EXPECT_TRUE(parse_xml_tags_text(openers + "<a>", {"a"}).empty());
}

TEST(XmlFormatInstructions, ListsOneLinePerTag) {
  const std::string head = "Format your response using XML tags. Wrap each section in its matching tag:\n";
  const std::string tail =
      "\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape literal "
      "angle brackets and ampersands inside content.";
  ASSERT_EQ(head.size(), 76u);
  ASSERT_EQ(tail.size(), 150u);
  EXPECT_EQ(xml_format_instructions_text({"answer", "reason"}),
            head + "<answer>...</answer>\n<reason>...</reason>" + tail);
  // With no tags nothing stands between head and tail; the line feed that opens the tail remains.
  EXPECT_EQ(xml_format_instructions_text({}), head + tail);
}

}  // namespace
}  // namespace tarnwick::parsers
