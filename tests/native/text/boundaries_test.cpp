// Character boundaries from the bytes alone: well-formed text steps by its
// characters, and malformed bytes still land on some boundary.
#include "tarnwick/text/boundaries.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tarnwick::text {
namespace {

// Every boundary next_boundary visits from the start, the end included.
std::vector<std::size_t> steps_forward(std::string_view text) {
  std::vector<std::size_t> at{0};
  while (at.back() < text.size()) at.push_back(next_boundary(text, at.back()));
  return at;
}

std::vector<std::size_t> steps_back(std::string_view text) {
  std::vector<std::size_t> at{text.size()};
  while (at.back() > 0) at.push_back(previous_boundary(text, at.back()));
  return at;
}

TEST(Boundaries, StepOverWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(steps_forward(text), (std::vector<std::size_t>{0, 1, 3, 6, 10, 11}));
  EXPECT_EQ(steps_back(text), (std::vector<std::size_t>{11, 10, 6, 3, 1, 0}));
  EXPECT_EQ(count_code_points(text), 5u);
  EXPECT_EQ(boundary_at_or_after(text, 4), 6u);
  EXPECT_EQ(boundary_at_or_before(text, 4), 3u);
  EXPECT_EQ(boundary_at_or_before(text, text.size()), text.size());
  EXPECT_EQ(char_length(text[0]), 1u);
  EXPECT_EQ(char_length(text[1]), 2u);
  EXPECT_EQ(char_length(text[3]), 3u);
  EXPECT_EQ(char_length(text[6]), 4u);
}

TEST(Boundaries, MalformedBytesStillEndEveryLoop) {
  // A stray continuation byte at the start, a cut sequence, a lone lead byte
  // at the end.
  const std::string_view text = "\x80\x80" "b\xE2\x82" "c\xF0";
  EXPECT_EQ(steps_forward(text), (std::vector<std::size_t>{0, 2, 3, 5, 6, 7}));
  EXPECT_EQ(steps_back(text), (std::vector<std::size_t>{7, 6, 5, 3, 2, 0}));
  EXPECT_EQ(count_code_points(text), 4u);
  EXPECT_EQ(char_length('\x80'), 1u);
  EXPECT_EQ(char_length('\xFF'), 4u);
  EXPECT_EQ(count_code_points(""), 0u);
}

TEST(Boundaries, FirstCodePointsCutsAfterWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(first_code_points(text, 0), "");
  EXPECT_EQ(first_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_code_points(text, 4), text.substr(0, 10));
  EXPECT_EQ(first_code_points(text, 5), text);
  EXPECT_EQ(first_code_points(text, 99), text);
  // Continuation bytes at the start go with the first character.
  EXPECT_EQ(first_code_points("\x80\x80" "b\xE2\x82" "c", 0), "\x80\x80");
  EXPECT_EQ(first_code_points("\x80\x80" "b\xE2\x82" "c", 2), "\x80\x80" "b\xE2\x82");
}

}  // namespace
}  // namespace tarnwick::text
