// The passes html_to_text is made of, for extractions that combine them
// differently (a splitter's sections, a converter's lists and titles). Each
// replaces every match of its pattern, leftmost first and never
// overlapping, in one linear scan, and leaves a text without a match
// untouched. Tag names are lower-case ASCII; they match without regard to
// case (with Unicode's simple folding) and end at a Unicode word boundary,
// so "<p-x>" is a p tag while "<pre>" and "<pé>" are not.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::html {

// Elements of `name` with their end tags ("<name\b[^>]*>" lazily up to the
// nearest "</name\s*>"), each replaced by one space. A start tag without an
// end tag after it stays.
void remove_elements(std::string& text, std::string_view name);

// Comments ("<!--" lazily up to the nearest "-->"), each replaced by one space.
void remove_comments(std::string& text);

// The start tags of `name` ("<name\b[^>]*>"), then its end tags
// ("</name\s*>"), each replaced by a line feed.
void break_at_tags(std::string& text, std::string_view name);

// Every remaining tag ("<[^>]+>": a "<", at least one byte, the next ">"),
// each replaced by `replacement`.
void drop_tags(std::string& text, std::string_view replacement = " ");

// Where an element lies in a text: its start tag begins at `begin`, its
// content runs from `content_begin` to `content_end`, where its end tag
// begins, and the end tag ends before `end`.
struct Element {
  std::size_t begin = 0;
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

// The first element of `name` whose start tag begins at or after `from` and
// is followed by an end tag (the nearest one closes it); nullopt when none.
std::optional<Element> find_element(std::string_view html, std::string_view name, std::size_t from = 0);

}  // namespace tarnwick::html
