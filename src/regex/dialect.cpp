/*
 * Rewrites a pattern in one left-to-right pass. `run` looks at the character at `at_` and hands
 * escapes, brackets and parentheses to handlers, which write their translation to `out_` and move
 * `at_` past what they consumed. `flags_` holds the x and u settings in force, and these decide
 * how later spaces and classes are read. `scopes_` stacks them, so that a ')' brings back the
 * settings from outside its group. Constructs the dialect refuses end in a PatternError, while
 * unbalanced or unclosed syntax is copied through.
 */
#include "tarnwick/regex/dialect.hpp"

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::regex {
namespace {

// Rust-style \w: Alphabetic (letters, letter numbers and the symbols that
// are Other_Alphabetic: circled and squared Latin letters), marks, decimal
// digits, connector punctuation and the join controls.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// ASCII \s as (?-u) reads it: RE2's own lacks the vertical tab.
constexpr std::string_view kAsciiSpaceItems = "\\t\\n\\x0B\\f\\r\\x20";
// The complement of the items above, to be changed together with them: the gap from \x08 to \x0E
// leaves out 0x09 to 0x0D, and the one from \x1F to \x21 leaves out the space.
constexpr std::string_view kAsciiNotSpaceItems = "\\x00-\\x08\\x0E-\\x1F\\x21-\\x{10FFFF}";

// A single code point gets no dash: 0x20 to 0x20 gives \x{20}, while 0x9 to 0xD gives \x{9}-\x{D}.
void append_range(std::string& out, char32_t first, char32_t last) {
  out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(first));
  if (last != first) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(last));
}

// The White_Space ranges as class items, and their complement.
const std::string& space_items() {
  // Built on the first call and kept for the life of the program, so the views `perl_class` takes
  // of it stay valid.
  static const std::string items = [] {
    std::string out;
    for (const text::CodePointRange& range : text::kWhiteSpaceRanges) append_range(out, range.first, range.last);
    return out;
  }();
  return items;
}
const std::string& not_space_items() {
  static const std::string items = [] {
    std::string out;
    // `next` is the first code point not yet dealt with. Ranges 9-D and 20-20 would give 0-8, then
    // E-1F, then 21 onwards. This needs the ranges in ascending order without overlaps.
    char32_t next = 0;
    for (const text::CodePointRange& range : text::kWhiteSpaceRanges) {
      // Two ranges that touch leave no gap; without this test an inverted item would be written.
      if (range.first > next) append_range(out, next, range.first - 1);
      next = range.last + 1;
    }
    append_range(out, next, 0x10FFFF);
    return out;
  }();
  return items;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Flags {
  bool extended = false;  // (?x)
  bool unicode = true;    // (?u), on unless turned off
};

class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) { out_.reserve(pattern.size() + 16); }

  // Can be called once per Translator, because the result is moved out. Multi-byte characters pass
  // through the default case byte by byte and stay intact, since bytes of a UTF-8 sequence above
  // ASCII never equal the ASCII characters tested here.
  std::string run() {
    while (at_ < in_.size()) {
      // Comes before the switch so that a parenthesis or bracket within a comment is not taken for
      // syntax. The `continue` tests the end again, which a comment may have reached.
      if (flags_.extended && skip_space_or_comment()) continue;
      switch (in_[at_]) {
        case '\\': escape(false); break;
        case '[': bracket(); break;
        case '(': open_group(); break;
        case ')': close_group(); break;
        default: out_.push_back(in_[at_++]);
      }
    }
    return std::move(out_);
  }

 private:
  // Being noreturn, it lets a switch case end in a refusal without a break.
  [[noreturn]] static void refuse(std::string_view what, std::string_view construct) {
    throw PatternError(fmt::format("{} are not supported: {}", what, construct));
  }

  char peek(std::size_t ahead) const noexcept { return at_ + ahead < in_.size() ? in_[at_ + ahead] : '\0'; }

  // In extended mode: skips one white-space character or one comment.
  bool skip_space_or_comment() {
    if (in_[at_] == '#') {
      const std::size_t line_end = in_.find('\n', at_);
      at_ = line_end == std::string_view::npos ? in_.size() : line_end + 1;
      return true;
    }
    // Decodes a whole code point, since white space outside ASCII takes several bytes.
    const text::DecodedCodePoint decoded = text::decode_utf8_at(in_, at_);
    if (!text::is_white_space(decoded.code_point)) return false;
    at_ += decoded.length;
    return true;
  }

  // Copies in_[at_, at_ + count) through.
  void copy(std::size_t count) {
    // Callers may ask for more than is left, as for \x at the very end; the shortened construct
    // then goes to RE2.
    count = std::min(count, in_.size() - at_);
    out_.append(in_.substr(at_, count));
    at_ += count;
  }

  // Copies a "{...}" body (through its brace) or else `single` characters.
  void copy_braced_or(std::size_t single) {
    if (peek(0) == '{') {
      const std::size_t close = in_.find('}', at_);
      copy(close == std::string_view::npos ? in_.size() - at_ : close - at_ + 1);
    } else {
      copy(single);
    }
  }

  // A Perl class (\d \s \w and negations) as class items (`in_bracket`) or
  // as a whole class.
  void perl_class(char letter, bool in_bracket) {
    const bool negated = letter == 'D' || letter == 'S' || letter == 'W';
    const char base = static_cast<char>(negated ? letter - 'A' + 'a' : letter);
    std::string_view items;
    std::string_view negated_items;  // empty: not expressible as items
    // \s is left out here because RE2's own differs from the dialect's, so it is spelled out below
    // even in ASCII mode.
    if (!flags_.unicode && base != 's') {
      out_ += '\\';  // RE2's own ASCII \d and \w are the dialect's ASCII ones
      out_ += letter;
      return;
    }
    if (base == 'd') {
      out_ += negated ? "\\P{Nd}" : "\\p{Nd}";
      return;
    }
    if (base == 's') {
      items = flags_.unicode ? std::string_view(space_items()) : kAsciiSpaceItems;
      negated_items = flags_.unicode ? std::string_view(not_space_items()) : kAsciiNotSpaceItems;
    } else {
      items = kWordItems;
    }
    // Inside brackets the items join those around them, so a negation needs a list of its own: a ^
    // would negate the whole class, not just the \S in [\Sa].
    if (in_bracket) {
      if (!negated) {
        out_ += items;
      } else if (!negated_items.empty()) {
        out_ += negated_items;
      } else {
        refuse("negated word classes inside brackets", "\\W");
      }
      return;
    }
    out_ += negated ? "[^" : "[";
    out_ += items;
    out_ += ']';
  }

  // Entered with `at_` on the backslash. `in_bracket` matters only to the Perl classes; other
  // escapes are treated alike in both places.
  void escape(bool in_bracket) {
    const char letter = peek(1);
    switch (letter) {
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        at_ += 2;
        perl_class(letter, in_bracket);
        return;
      case 'u': case 'U': {
        const std::size_t digits = letter == 'u' ? 4 : 8;
        std::string_view hex;
        std::size_t length = 0;
        if (peek(2) == '{') {
          const std::size_t close = in_.find('}', at_ + 3);
          if (close != std::string_view::npos) hex = in_.substr(at_ + 3, close - at_ - 3), length = close - at_ + 1;
        } else if (in_.size() - at_ >= 2 + digits) {
          hex = in_.substr(at_ + 2, digits), length = 2 + digits;
        }
        bool is_hex = !hex.empty() && hex.size() <= 8;
        for (char c : hex) is_hex = is_hex && is_hex_digit(c);
        if (!is_hex) throw PatternError(fmt::format("invalid escape: {}", in_.substr(at_, std::min<std::size_t>(in_.size() - at_, 2 + digits))));
        out_ += fmt::format("\\x{{{}}}", hex);
        at_ += length;
        return;
      }
      case 'x': case 'p': case 'P':
        copy(2);
        copy_braced_or(letter == 'x' ? 2 : 1);
        return;
      case 'b':
        if (peek(2) == '{') refuse("word-boundary kinds", in_.substr(at_, 3));
        copy(2);
        return;
      case '<': case '>':
        refuse("word-start and word-end assertions", in_.substr(at_, 2));
      case 'k':
        refuse("backreferences", "\\k");
      case 'C':
        refuse("single-byte matches", "\\C");
      case 'Q':
        refuse("quoted literals", "\\Q");
      case '\0':
        copy(1);  // a trailing backslash: RE2 reports it
        return;
      default:
        if (letter >= '1' && letter <= '9') refuse("backreferences", in_.substr(at_, 2));
        copy(1);
        // Takes the whole escaped character along with its backslash, so that the callers' loops
        // never see it as syntax, or as white space or a comment start under (?x).
        copy(text::decode_utf8_at(in_, at_).length);
    }
  }

  void bracket() {
    copy(1);
    if (peek(0) == '^') copy(1);
    // Stays true across white space skipped in extended mode, so the ] in (?x)[ ]a] still counts
    // as leading and is written as \].
    bool is_first = true;
    while (at_ < in_.size()) {
      if (flags_.extended && skip_space_or_comment()) continue;
      const char c = in_[at_];
      if (c == ']' && is_first) {
        out_ += "\\]";  // a leading bracket is a literal
        ++at_;
      } else if (c == ']') {
        copy(1);
        return;
      } else if (c == '\\') {
        escape(true);
      } else if (c == '[') {
        if (peek(1) != ':') refuse("nested classes", "[[");
        const std::size_t close = in_.find(":]", at_ + 2);
        // Copies a class such as [:alpha:] in one piece, so that its closing :] does not end the
        // bracket.
        copy(close == std::string_view::npos ? 2 : close - at_ + 2);
      } else if ((c == '&' || c == '-' || c == '~') && peek(1) == c) {
        refuse(c == '&' ? "class intersections" : c == '-' ? "class differences" : "class symmetric differences",
               in_.substr(at_, 2));
      } else {
        copy(1);
      }
      is_first = false;
    }
    // An unclosed bracket: RE2 reports it.
  }

  void open_group() {
    if (peek(1) != '?') {
      // Each branch that opens a group saves the flags exactly once, to pair with the pop in
      // `close_group`; a bare (?flags) has no group to close and saves nothing.
      scopes_.push_back(flags_);
      copy(1);
      return;
    }
    const char kind = peek(2);
    switch (kind) {
      case ':':
        scopes_.push_back(flags_);
        copy(3);
        return;
      case '=': case '!':
        refuse("look-ahead assertions", in_.substr(at_, 3));
      case '>':
        refuse("atomic groups", "(?>");
      case '#':
        refuse("comment groups", "(?#");
      case '<':
        if (peek(3) == '=' || peek(3) == '!') refuse("look-behind assertions", in_.substr(at_, 4));
        scopes_.push_back(flags_);
        // Only the opening is rewritten, to the (?P< spelling; the name and its > follow through
        // the main loop.
        out_ += "(?P<";
        at_ += 3;
        return;
      case 'P':
        if (peek(3) == '=') refuse("backreferences", "(?P=");
        if (peek(3) == '>') refuse("recursion", "(?P>");
        scopes_.push_back(flags_);
        copy(3);
        return;
      default:
        flag_group();
    }
  }

  // (?flags) or (?flags: — x and u are ours, the rest RE2's.
  void flag_group() {
    const std::size_t start = at_;
    at_ += 2;
    // Changes gather in a copy, so an unclosed group leaves the current flags as they were.
    Flags changed = flags_;
    std::string engine_flags;
    bool is_negated = false;
    bool has_engine_negation = false;
    for (; at_ < in_.size() && in_[at_] != ':' && in_[at_] != ')'; ++at_) {
      const char flag = in_[at_];
      switch (flag) {
        case '-': is_negated = true; break;
        case 'x': changed.extended = !is_negated; break;
        case 'u': changed.unicode = !is_negated; break;
        case 'i': case 'm': case 's': case 'U':
          // The minus is written only before the first negated flag that RE2 is to see: (?i-xs)
          // turns x off here and becomes (?i-s), and (?-x) writes nothing at all.
          if (is_negated && !has_engine_negation) engine_flags += '-', has_engine_negation = true;
          engine_flags += flag;
          break;
        case 'R': refuse("CRLF mode flags", "(?R");
        default: throw PatternError(fmt::format("unknown group flag: {}", in_.substr(start, at_ - start + 1)));
      }
    }
    if (at_ == start + 2 && at_ < in_.size() && in_[at_] == ')') refuse("empty flag groups", "(?)");
    if (at_ >= in_.size()) {
      // Unclosed: RE2 reports it as written.
      at_ = start;
      copy(in_.size() - start);
      return;
    }
    if (in_[at_++] == ':') {
      // Saves the outer flags before `changed` takes effect. The group is written even without
      // engine flags, as (?x: becomes (?:, because its ')' will be copied later.
      scopes_.push_back(flags_);
      out_ += "(?" + engine_flags + ":";
    } else if (!engine_flags.empty()) {
      out_ += "(?" + engine_flags + ")";
    }
    // After a bare (?x) this lasts until the enclosing group closes: (a(?x) b) c becomes (ab) c,
    // the second space being kept.
    flags_ = changed;
  }

  void close_group() {
    copy(1);
    if (scopes_.empty()) return;  // unbalanced: RE2 reports it
    flags_ = scopes_.back();
    scopes_.pop_back();
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  Flags flags_;
  std::vector<Flags> scopes_;  // per open group: the flags to restore at its ')'
};

}  // namespace

std::string translate_pattern(std::string_view pattern) { return Translator(pattern).run(); }

}  // namespace tarnwick::regex
