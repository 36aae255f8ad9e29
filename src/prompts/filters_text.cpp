// The filters that make text: case changes, trimming, replacing, indenting,
// truncating and centring (those that write text for another reader are in
// filters_encoding.cpp). Every string they build is bounded by the string
// limit before it is built, and its bytes are charged to the work budget.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "filters.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

namespace {

// Turns a template value into text, builds a changed copy as UTF-8 and hands it back through
// `keep`, while `text_filters` exposes the filters as a table of names and functions. The upper,
// lower, capitalize and title filters share `case_filter`, which takes the string mapping as a
// function pointer. The functions after the anonymous namespace do the string work on plain text;
// of these only `replace_text` needs the render context, because its result can grow far past its
// input. Positions are byte offsets, but widths and lengths given by a template count code points.
icu::UnicodeString to_unicode(std::string_view text) {
  // Ill-formed UTF-8 becomes U+FFFD here, so such bytes do not survive a case change. ICU lengths
  // are 32-bit, which bounds the input to what an int32_t holds.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}


// Gives the value back with its kind unchanged, so a number stays a number and is not turned into
// text.
Value filter_safe(const FilterCall& call, const Value& value) {
  no_arguments(call);
  return value;
}

Value filter_string(const FilterCall& call, const Value& value) {
  no_arguments(call);
  // A string passes through as it is; other kinds get a new string built from them.
  if (value.kind == Kind::kString) return value;
  return keep(text_of(call, value));
}

// Charges for the input before mapping it, one unit per 16 whole bytes (100 bytes cost 6). The
// size is checked again afterwards because a mapping can lengthen text: U+0390 takes 2 bytes, its
// upper case 6.
Value case_filter(const FilterCall& call, const Value& value, std::string (*map)(std::string_view)) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::string mapped = map(text);
  check_string_size(call.context, mapped.size(), call.offset);
  return keep(std::move(mapped));
}

Value filter_upper(const FilterCall& call, const Value& value) { return case_filter(call, value, upper_case); }
Value filter_lower(const FilterCall& call, const Value& value) { return case_filter(call, value, lower_case); }
Value filter_capitalize(const FilterCall& call, const Value& value) { return case_filter(call, value, capitalized); }
// Jinja's title, which is not Python's: words are cut only at runs of
// white space and of - ( { [ <, and each piece (the cuts too) has its first
// character raised and the rest lowered, so "they're" stays "They're".
std::string jinja_title(std::string_view text) {
  std::string out;
  // Classifies the character at `index` and reports its byte length through the pointer, so the
  // loop below can step over it without decoding it twice.
  auto is_cut = [&](std::size_t index, std::size_t* length) {
    const auto [code, size] = text_rules::decode_utf8_lenient_at(text, index);
    *length = size;
    return code == '-' || code == '(' || code == '{' || code == '[' || code == '<' || text_rules::is_white_space(code);
  };
  std::size_t index = 0;
  // Each round takes one maximal run of cut or non-cut characters. "they're (ok)" splits into
  // "they're", " (" and "ok)", giving "They're (Ok)".
  while (index < text.size()) {
    std::size_t length = 0;
    const bool cut = is_cut(index, &length);
    std::size_t end = index + length;
    while (end < text.size()) {
      std::size_t next = 0;
      if (is_cut(end, &next) != cut) break;
      end += next;
    }
    // Only the run's first character, `length` bytes long, is raised; the result may be longer
    // than one character, as "ß" gives "SS".
    out += upper_case(text.substr(index, length));
    out += lower_case(text.substr(index + length, end - index - length));
    index = end;
  }
  return out;
}

Value filter_title(const FilterCall& call, const Value& value) { return case_filter(call, value, jinja_title); }

Value filter_trim(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"chars"});
  const std::string text = text_of(call, value);
  // Left unset, this makes `strip_text` remove white space; an empty string is a set with no
  // members and removes nothing.
  std::optional<std::string> chars;
  if (arguments.has(0)) chars = arguments.text(0, "");
  return keep(std::string(strip_text(text, chars, true, true)));
}

Value filter_replace(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"old", "new", "count"});
  if (!arguments.has(0) || !arguments.has(1)) call.context.fail("`replace` needs `old` and `new`", call.offset);
  const std::string text = text_of(call, value);
  // The default count of -1 is decremented away from zero, so it never stops the replacing.
  return keep(replace_text(call.context, text, arguments.text(0, ""), arguments.text(1, ""), arguments.integer(2, -1),
                           call.offset));
}

Value filter_indent(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"width", "first", "blank"});
  std::string indentation;
  // A string given as `width` is itself the indentation; otherwise it is a number of spaces, and
  // zero or less indents by nothing.
  if (arguments.has(0) && arguments.get(0).kind == Kind::kString) {
    indentation = std::string(arguments.get(0).text);
  } else {
    const std::int64_t width = arguments.integer(0, 4);
    if (width > 0) {
      // Checked before the assignment, so a huge width fails without allocating its spaces.
      check_string_size(call.context, static_cast<std::size_t>(width), call.offset);
      indentation.assign(static_cast<std::size_t>(width), ' ');
    }
  }
  const bool first = arguments.flag(1, false);
  const bool blank = arguments.flag(2, false);
  if (value.kind != Kind::kString) call.context.fail(fmt::format("`indent` needs a string, not {}", type_name(value)), call.offset);
  // The added newline ends the last line, so the `find` below always succeeds. It is not written
  // out, since newlines go before each line but the first: "a\n" comes back as "a\n", and "" as
  // "".
  const std::string text = text_of(call, value) + "\n";
  // Line by line, without a list of the lines: a text of newlines alone
  // would make one entry per byte.
  std::string out;
  std::size_t begin = 0;
  bool is_first = true;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    if (!is_first) out += '\n';
    // The first line follows `first` alone, even when empty; later empty lines are indented only
    // with `blank`. With the defaults, "a\n\nb" becomes "a\n\n    b".
    const bool indents = is_first ? first : (blank || !line.empty());
    if (indents) out += indentation;
    out += line;
    // Tested on every line, because many short lines with a wide indentation multiply the size of
    // the input.
    check_string_size(call.context, out.size(), call.offset);
    is_first = false;
    begin = end + 1;
  }
  call.context.charge(out.size() / 16, call.offset);
  return keep(std::move(out));
}

Value filter_wordcount(const FilterCall& call, const Value& value) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::int64_t words = 0;
  bool in_word = false;
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    // Every byte of a non-ASCII character is 0x80 or above, so such characters count as word
    // characters without decoding. An apostrophe does not: "don't stop" has three words.
    const bool is_word = code >= 0x80 || (code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') ||
                         (code >= 'A' && code <= 'Z') || code == '_';
    // A word is counted where it starts, so one that runs to the end of the text needs no extra
    // step.
    if (is_word && !in_word) ++words;
    in_word = is_word;
  }
  return Value::of_int(words);
}


// The byte offset after the first `characters` characters.
std::size_t byte_offset(std::string_view text, std::size_t characters) {
  std::size_t index = 0;
  // Stops at the end of the text when it has fewer characters than asked for, returning its size.
  while (index < text.size() && characters > 0) {
    index += text_rules::decode_utf8_lenient_at(text, index).length;
    --characters;
  }
  return index;
}

Value filter_truncate(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"length", "killwords", "end", "leeway"});
  const std::int64_t length = arguments.integer(0, 255);
  const bool kill_words = arguments.flag(1, false);
  const std::string end = arguments.text(2, "...");
  const std::int64_t leeway = arguments.integer(3, 5);
  const auto end_length = static_cast<std::int64_t>(text::count_code_points(end));
  // Also keeps `length - end_length` from going negative, which matters below where it is cast to
  // an unsigned size.
  if (length < end_length) call.context.fail("expected length >= len(end)", call.offset);
  if (leeway < 0) call.context.fail("expected leeway >= 0", call.offset);
  if (value.kind != Kind::kString) {
    // A sequence short enough is given back whole; nothing else can be cut.
    if (value.kind == Kind::kList || value.kind == Kind::kMap || value.kind == Kind::kRange) {
      if (static_cast<std::int64_t>(length_of(call.context, value, call.offset)) <= length + leeway) return value;
    }
    call.context.fail(fmt::format("`truncate` needs a string, not {}", type_name(value)), call.offset);
  }
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  // The leeway avoids cutting text that is only slightly too long: with length 10 and leeway 5, 15
  // characters stay whole, while 16 are cut to at most 10, the ending included.
  if (static_cast<std::int64_t>(text::count_code_points(text)) <= length + leeway) return keep(text);
  std::string_view kept = std::string_view(text).substr(0, byte_offset(text, static_cast<std::size_t>(length - end_length)));
  if (!kill_words) {
    // Drops the last, possibly partial word. "hello big world again" at length 10 keeps "hello b",
    // then "hello", and gives "hello...". Without an ASCII space in the kept part, the cut stays
    // inside the word.
    const std::size_t space = kept.rfind(' ');
    if (space != std::string_view::npos) kept = kept.substr(0, space);
  }
  return keep(std::string(kept) + end);
}

Value filter_center(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"width"});
  const std::string text = text_of(call, value);
  const std::int64_t width = arguments.integer(0, 80);
  const auto size = static_cast<std::int64_t>(text::count_code_points(text));
  if (width <= size) return keep(text);
  // The limit is in bytes while `width` is in characters, so the padding is added to the byte size
  // of the text.
  check_string_size(call.context, text.size() + static_cast<std::size_t>(width - size), call.offset);
  call.context.charge(static_cast<std::size_t>(width) / 16, call.offset);
  // Python puts the odd space on the left when the width is odd.
  const std::int64_t margin = width - size;
  // The extra space goes left only when margin and width are both odd. "ab" in 5 has margin 3 and
  // gets 2 left, 1 right; "abc" in 6 also has margin 3 but gets 1 left, 2 right.
  const std::int64_t left = margin / 2 + (margin & width & 1);
  std::string out(static_cast<std::size_t>(left), ' ');
  out += text;
  out.append(static_cast<std::size_t>(margin - left), ' ');
  return keep(std::move(out));
}

// A filter is exposed only through its row here. `title` is bound to Jinja's rule, not to
// `title_case` below.
constexpr Filter kTextFilters[] = {
    {"capitalize", filter_capitalize}, {"center", filter_center},   {"indent", filter_indent},
    {"lower", filter_lower},           {"replace", filter_replace}, {"safe", filter_safe},
    {"string", filter_string},         {"title", filter_title},     {"trim", filter_trim},
    {"truncate", filter_truncate},     {"upper", filter_upper},     {"wordcount", filter_wordcount},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Filter> text_filters() { return kTextFilters; }

std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  // The root locale makes the result independent of the machine's settings; under a Turkish locale
  // "I" would become a dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string upper_case(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

// Python's title(): a cased letter after an uncased character starts a word.
std::string title_case(std::string_view text, bool only_first) {
  icu::UnicodeString unicode = to_unicode(text);
  icu::UnicodeString out;
  bool previous_cased = false;
  bool is_first = true;
  for (int32_t index = 0; index < unicode.length();) {
    const UChar32 code = unicode.char32At(index);
    // The text is UTF-16 here, so a character outside the basic plane advances the index by two
    // units.
    index += U16_LENGTH(code);
    // Without `only_first`, an apostrophe is uncased and starts a word again, so "they're" becomes
    // "They'Re".
    const bool starts_word = only_first ? is_first : !previous_cased;
    const UChar32 mapped = starts_word ? u_totitle(code) : u_tolower(code);
    out.append(mapped);
    previous_cased = u_hasBinaryProperty(code, UCHAR_CASED) != 0;
    is_first = false;
  }
  return to_utf8(out);
}

// Lowering first uses ICU's mapping of whole strings, which sees context: "ΟΔΟΣ" gets its final
// "ς", giving "Οδος". `title_case` alone maps single code points and would leave "σ" there.
std::string capitalized(std::string_view text) { return title_case(lower_case(text), true); }

// The result is a view into `text`, so it must not outlive that storage. `chars` is a set, not a
// prefix or suffix: stripping "yx" from "xyhix" leaves "hi".
std::string_view strip_text(std::string_view text, std::optional<std::string_view> chars, bool left, bool right) {
  if (!chars) {
    if (left && right) return text_rules::trim(text);
    return left ? text_rules::trim_start(text) : text_rules::trim_end(text);
  }
  // Returns the byte length of the character at `index` if it is in the set, else 0. Lengths are
  // compared too, so sequences of different sizes that decode to the same code do not match.
  // `text` is captured by reference, so indexes follow it as it shrinks.
  auto is_stripped = [&](std::size_t index) {
    const auto [code, length] = text_rules::decode_utf8_lenient_at(text, index);
    for (std::size_t at = 0; at < chars->size();) {
      const auto [other, other_length] = text_rules::decode_utf8_lenient_at(*chars, at);
      if (other == code && other_length == length) return length;
      at += other_length;
    }
    return std::size_t{0};
  };
  if (left) {
    while (!text.empty()) {
      const std::size_t length = is_stripped(0);
      if (length == 0) break;
      text.remove_prefix(length);
    }
  }
  if (right) {
    while (!text.empty()) {
      const std::size_t last = text::previous_boundary(text, text.size());
      // The match must reach exactly to the end of the text; a character not in the set gives 0
      // and ends the loop.
      if (is_stripped(last) != text.size() - last) break;
      text.remove_suffix(text.size() - last);
    }
  }
  return text;
}

// A negative `count` means no limit, and 0 gives the text back unchanged.
std::string replace_text(RenderContext& context, std::string_view text, std::string_view old_text,
                         std::string_view new_text, std::int64_t count, std::size_t offset) {
  std::string out;
  std::int64_t remaining = count;
  if (old_text.empty()) {
    // Python inserts the replacement around every character; walked in
    // place, never as a list of the characters.
    for (std::size_t index = 0; index < text.size();) {
      // "ab" with "-" gives "-a-b-", or "-a-b" with a count of 2, as the insertion after the last
      // character uses up the count as well. An empty text yields just the replacement.
      if (remaining != 0) {
        out += new_text;
        --remaining;
      }
      const std::size_t length = text_rules::decode_utf8_lenient_at(text, index).length;
      out.append(text.substr(index, length));
      index += length;
      check_string_size(context, out.size(), offset);
    }
    if (remaining != 0) out += new_text;
    check_string_size(context, out.size(), offset);
    context.charge(out.size() / 16, offset);
    return out;
  }
  std::size_t position = 0;
  while (remaining != 0) {
    const std::size_t found = text.find(old_text, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out += new_text;
    check_string_size(context, out.size(), offset);
    // The search resumes after the match in the source, so replacements are not searched again and
    // matches do not overlap: "aaa" with "aa" to "b" gives "ba".
    position = found + old_text.size();
    --remaining;
  }
  out.append(text.substr(position));
  check_string_size(context, out.size(), offset);
  // The input is charged as well as the output, so a replacement that deletes nearly everything
  // still pays for the search.
  context.charge(out.size() / 16 + text.size() / 16, offset);
  return out;
}

}  // namespace tarnwick::prompts::internal
