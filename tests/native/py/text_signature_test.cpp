/*
 * Pins down the parser for parameter lists such as `($self, a, b=1)` and the lookup that finds
 * such a list at the head of a docstring. One long declaration is parsed in a constant expression,
 * so a parser that cannot run at compile time breaks the build; the run-time tests then read that
 * same result. The remaining tests cover the fault codes and the docstring layout.
 */
#include "binding/text_signature.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnwick::py {
namespace {

// Drops the parsed result, for checks that need only the fault code.
SignatureFault parse(std::string_view list) {
  TextSignature parsed;
  return parse_parameter_list(list, parsed);
}

// Declarations are parsed at compile time too.
constexpr TextSignature kParsed = [] {
  TextSignature parsed;
  parse_parameter_list("($self, a, b=1, c=None, d=\"x y\", e=..., f=0.95, g=-3, h=True, i=1e-5)", parsed);
  return parsed;
}();
// $self is flagged separately and not counted: a to i make 9, and only a has no default.
static_assert(kParsed.has_self && kParsed.count == 9 && kParsed.required == 1);
// The text of a string default is kept without its quotes.
static_assert(kParsed.parameters[3].default_text == "x y");

TEST(TextSignature, ReadsNamesAndDefaultsOfEveryKind) {
  const DefaultKind expected[] = {DefaultKind::kRequired, DefaultKind::kInteger, DefaultKind::kNone,
                                  DefaultKind::kString,   DefaultKind::kEllipsis, DefaultKind::kFloat,
                                  DefaultKind::kInteger,  DefaultKind::kTrue,     DefaultKind::kFloat};
  const std::string_view names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  for (std::size_t index = 0; index < kParsed.count; ++index) {
    EXPECT_EQ(kParsed.parameters[index].name, names[index]);
    // A number is a float if it has a point or an exponent, so 1e-5 counts as one while -3 stays
    // an integer.
    EXPECT_EQ(kParsed.parameters[index].default_kind, expected[index]) << names[index];
  }
  EXPECT_EQ(kParsed.parameters[5].default_text, "0.95");
}

TEST(TextSignature, EmptyListsAndSelfAlone) {
  TextSignature parsed;
  EXPECT_EQ(parse_parameter_list("()", parsed), SignatureFault::kOk);
  EXPECT_EQ(parsed.count, 0u);
  EXPECT_EQ(parse_parameter_list("($self)", parsed), SignatureFault::kOk);
  EXPECT_TRUE(parsed.has_self);
  EXPECT_EQ(parsed.count, 0u);
}

TEST(TextSignature, RefusesMalformedLists) {
  EXPECT_EQ(parse("a, b)"), SignatureFault::kNoOpeningParenthesis);
  EXPECT_EQ(parse("(a, b"), SignatureFault::kNoClosingParenthesis);
  // The separator is a comma and a space; without the space the list is refused as a bad name.
  EXPECT_EQ(parse("(a,b)"), SignatureFault::kBadParameterName);
  EXPECT_EQ(parse("(a, )"), SignatureFault::kBadParameterName);
  EXPECT_EQ(parse("(1a)"), SignatureFault::kBadParameterName);
  EXPECT_EQ(parse("(a=[])"), SignatureFault::kBadDefault);
  EXPECT_EQ(parse("(a=\"q\\\"\")"), SignatureFault::kBadDefault);
  // A point needs no digits after it, but an exponent does, as the next line shows.
  EXPECT_EQ(parse("(a=1.)"), SignatureFault::kOk);
  EXPECT_EQ(parse("(a=1e)"), SignatureFault::kBadDefault);
  EXPECT_EQ(parse("(a=1, b)"), SignatureFault::kRequiredAfterDefault);
  EXPECT_EQ(parse("(a, $self)"), SignatureFault::kSelfNotFirst);
  EXPECT_EQ(parse("(a, a)"), SignatureFault::kDuplicateName);
}

TEST(TextSignature, FindsTheListInADocstring) {
  // The list counts only if the name matches in full, the list stays on one line and the "--" line
  // with a blank line follows. So "adder" does not match "add", and a list broken across lines is
  // not found.
  EXPECT_EQ(signature_of_docstring("add($self, a)\n--\n\nAdds.", "add"), "($self, a)");
  EXPECT_EQ(signature_of_docstring("add()\n--\n\n", "add"), "()");
  EXPECT_EQ(signature_of_docstring("adder($self)\n--\n\n", "add"), "");
  EXPECT_EQ(signature_of_docstring("add($self)\nAdds.", "add"), "");
  EXPECT_EQ(signature_of_docstring("add($self,\n a)\n--\n\n", "add"), "");
}

}  // namespace
}  // namespace tarnwick::py
