// The BM25 tokeniser on texts where word breaks glue marks and joiners to
// white space: no token holds white space, and a mark after any space is
// the token the same mark opening a text gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/retrieval/bm25.hpp"

namespace tarnwick::retrieval {
namespace {

TEST(Bm25Tokenize, NoTokenHoldsWhiteSpace) {
  const std::vector<std::string> spaces = {" ", "\t", "\n", "\u00a0", "\u2003", "\u3000", "  ", " \t "};
  const std::vector<std::string> joiners = {"\u06dc", "\u05b0", "\u0301", "\u200d", "\u200c", "\u0345", "\u0903"};
  for (const std::string& space : spaces) {
    for (const std::string& joiner : joiners) {
      for (const std::string& text : {"x" + space + joiner, space + joiner + "y", "a" + space + joiner + space + "b",
                                      space + joiner + joiner + space}) {
        for (const std::string& token : bm25_tokenize(text)) {
          EXPECT_EQ(token.find_first_of(" \t\n"), std::string::npos) << "in " << text;
          EXPECT_EQ(token.find("\u00a0"), std::string::npos) << "in " << text;
          EXPECT_EQ(token.find("\u3000"), std::string::npos) << "in " << text;
        }
      }
    }
  }
}

TEST(Bm25Tokenize, AMarkAfterASpaceIsTheMarkAlone) {
  EXPECT_EQ(bm25_tokenize("x \u06dc"), (std::vector<std::string>{"x", "\u06dc"}));
  EXPECT_EQ(bm25_tokenize("\u06dc"), (std::vector<std::string>{"\u06dc"}));
}

}  // namespace
}  // namespace tarnwick::retrieval
