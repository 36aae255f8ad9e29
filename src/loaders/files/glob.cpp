/*
 * Compiles a glob into a list of tokens and matches whole paths against it. The constructor does
 * all the syntax checking and throws GlobError, so matches has no malformed pattern to deal with.
 * Both sides are decoded to code points first, which makes "?" and a class stand for one character
 * rather than one byte. Matching carries a row of reachable positions from token to token instead
 * of backtracking, so its time grows with tokens times path length, times the ranges in a class.
 */
#include "glob.hpp"

#include <fmt/format.h>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders::files {

namespace {

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const text::DecodedCodePoint decoded = text::decode_utf8_at(text, at);
    out.push_back(decoded.code_point);
    // A decoded length of 0 still advances one byte; otherwise the loop would never end.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return out;
}

// `position` counts code points of the pattern from 0, not bytes.
[[noreturn]] void fail(std::size_t position, std::string_view reason) {
  throw GlobError(fmt::format("Pattern syntax error near position {}: {}", position, reason));
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern_text) {
  const std::u32string pattern = decode(pattern_text);
  std::size_t at = 0;
  while (at < pattern.size()) {
    const char32_t current = pattern[at];
    if (current == U'?') {
      // Stands for exactly one character, "/" included.
      tokens_.push_back(Token{.kind = Kind::kAnyChar});
      ++at;
    } else if (current == U'*') {
      const std::size_t start = at;
      while (at < pattern.size() && pattern[at] == U'*') ++at;
      const std::size_t count = at - start;
      // Points at the first star too many: "a***" has start 1 and fails at position 3.
      if (count > 2) fail(start + 2, kWildcards);
      if (count == 1) {
        // A single star crosses "/" too, so "*.md" matches "docs/a.md".
        tokens_.push_back(Token{.kind = Kind::kAnySequence});
        continue;
      }
      // "**" must be a whole component: after the start or a "/", and
      // before a "/" or the end.
      const bool is_after_separator = start == 0 || pattern[start - 1] == U'/';
      if (!is_after_separator) fail(start, kRecursive);
      if (at == pattern.size()) {
        // A trailing "**" (alone, or after "dir/") matches whatever is left.
        tokens_.push_back(Token{.kind = Kind::kAnySequence});
      } else if (pattern[at] == U'/') {
        tokens_.push_back(Token{.kind = Kind::kAnyDirectories});
        ++at;
      } else {
        fail(at, kRecursive);
      }
    } else if (current == U'[') {
      Token token{.kind = Kind::kClass};
      std::size_t cursor = at + 1;
      if (cursor < pattern.size() && pattern[cursor] == U'!') {
        token.is_negated = true;
        ++cursor;
      }
      // A "]" right after the opening (or the "!") is a member.
      bool is_first = true;
      bool is_closed = false;
      while (cursor < pattern.size()) {
        const char32_t member = pattern[cursor];
        if (member == U']' && !is_first) {
          is_closed = true;
          ++cursor;
          break;
        }
        is_first = false;
        // A "-" makes a range only with a member on both sides: "[a-c]" holds one range, "[a-]"
        // holds "a" and "-" as single members.
        if (cursor + 2 < pattern.size() && pattern[cursor + 1] == U'-' && pattern[cursor + 2] != U']') {
          token.ranges.push_back({member, pattern[cursor + 2]});
          cursor += 3;
        } else {
          token.ranges.push_back({member, member});
          ++cursor;
        }
      }
      // Reports the opening "[", since the cursor has run to the end of the pattern by now.
      if (!is_closed) fail(at, kRange);
      tokens_.push_back(std::move(token));
      at = cursor;
    } else {
      // There is no escape character: a backslash is an ordinary literal, and a star can be
      // matched literally as "[*]".
      tokens_.push_back(Token{.kind = Kind::kLiteral, .literal = current});
      ++at;
    }
  }
}

bool GlobPattern::matches(std::string_view path_text) const {
  const std::u32string path = decode(path_text);
  const std::size_t length = path.size();
  // reachable[i]: the tokens so far can match exactly the first i characters.
  std::vector<char> reachable(length + 1, 0), next(length + 1, 0);
  reachable[0] = 1;
  for (const Token& token : tokens_) {
    // After the swap, `next` still holds an older row, which must not leak into this one.
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (token.kind) {
      case Kind::kLiteral:
      case Kind::kAnyChar:
      case Kind::kClass:
        for (std::size_t index = 0; index < length; ++index) {
          if (!reachable[index]) continue;
          const char32_t character = path[index];
          bool is_match = true;
          if (token.kind == Kind::kLiteral) {
            is_match = character == token.literal;
          } else if (token.kind == Kind::kClass) {
            bool is_member = false;
            for (const Range& range : token.ranges) {
              is_member = is_member || (character >= range.first && character <= range.last);
            }
            // With "[!a-c]", "b" is a member and fails, "d" is not and matches; so does "/".
            is_match = is_member != token.is_negated;
          }
          if (is_match) next[index + 1] = 1, any = true;
        }
        break;
      // Everything from the first reachable position on becomes reachable, that position included,
      // because the run may be empty.
      case Kind::kAnySequence: {
        bool is_open = false;
        for (std::size_t index = 0; index <= length; ++index) {
          is_open = is_open || reachable[index];
          if (is_open) next[index] = 1, any = true;
        }
        break;
      }
      case Kind::kAnyDirectories: {
        // Nothing, or any run that ends with "/".
        bool is_open = false;
        for (std::size_t index = 0; index <= length; ++index) {
          if (reachable[index]) next[index] = 1, any = true;
          if (is_open && index > 0 && path[index - 1] == U'/') next[index] = 1, any = true;
          is_open = is_open || reachable[index];
        }
        break;
      }
    }
    // With an empty row no later token can match, so the rest are skipped.
    if (!any) return false;
    reachable.swap(next);
  }
  // The tokens must use up the whole path, not a prefix; an empty pattern therefore matches only
  // an empty path.
  return reachable[length] != 0;
}

}  // namespace tarnwick::loaders::files
