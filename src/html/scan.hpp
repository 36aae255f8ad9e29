// The tag matching the extraction passes share. A tag name matches without
// regard to case, with Unicode's simple case folding ("s" also matches the
// long s, U+017F), and the end of a name in a start tag is a Unicode word
// boundary: "<p-x>" is a p tag, "<pre>" and "<pé>" are not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::html::detail {

inline constexpr std::size_t kNone = std::string_view::npos;

// The offset after `name` when `text` holds it at `at`, else kNone.
// REQUIRES: `name` is lower-case ASCII letters and digits.
std::size_t match_name_at(std::string_view text, std::size_t at, std::string_view name) noexcept;

// True when no word character (Unicode letters, marks, decimal digits,
// connector punctuation, joiners) begins at `at`.
bool is_boundary_before(std::string_view text, std::size_t at) noexcept;

// The offset after the White_Space characters that begin at `at`.
std::size_t skip_white_space(std::string_view text, std::size_t at) noexcept;

// A start tag "<name" at `at` ending at the next ">": the offset after that
// ">", kNone when there is no such tag at `at`. `has_close_bracket` turns
// false when no ">" follows at all, so that no later start tag can match.
std::size_t match_start_tag(std::string_view text, std::size_t at, std::string_view name,
                            bool& has_close_bracket) noexcept;

// An end tag "</name", white space, ">" at `at`: the offset after it, or kNone.
std::size_t match_end_tag(std::string_view text, std::size_t at, std::string_view name) noexcept;

// The first end tag of `name` at or after `from`: its start, or kNone.
// `end` receives the offset after it.
std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view name, std::size_t& end) noexcept;

// The offset of the next "<" at or after `from`, or kNone.
inline std::size_t next_open_bracket(std::string_view text, std::size_t from) noexcept {
  return from >= text.size() ? kNone : text.find('<', from);
}

}  // namespace tarnwick::html::detail
