// The one-pass reading of a well-formed document, whole or cut off. It must
// give exactly what repairing the text and reading the repair gives, so every
// rule below mirrors one of the repair's (partial_json.cpp) applied to a text
// that was well-formed up to its end:
//   - a cut string value is kept, cut before an escape left unfinished (and
//     before a high surrogate whose low half is missing or unfinished);
//   - a key cut off, or left without its value, is dropped with its member;
//   - a trailing comma or colon is dropped; open containers are closed;
//   - a cut number reads as far as it goes when that is a number, and
//     nothing reads when it is not one yet ("-", "1.", "1e"), nor when a
//     literal is cut.
// Whatever falls outside (malformed text, text after the document, a key
// with white space before its colon cut after the colon, out-of-range
// numbers, the depth limit) is handed back to the repair, which knows it.
#include <charconv>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "tarnwick/text/utf8.hpp"
#include "tarnwick/parsers/partial_json.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {
namespace {

// The JSON reader refuses the 128th container nested inside one another.
constexpr int kMaxOpenContainers = 127;

// How reading one value ended.
enum class Step : std::uint8_t {
  kDone,  // read whole; the text goes on after it
  kCut,   // the text ended inside it: it and every open container are closed
  kNoValue,  // the text ended inside a literal or a number not yet one: the repair never reads
  kGiveUp,
};

// Whether reading stops here, every open container abandoned.
bool stops(Step step) noexcept { return step == Step::kNoValue || step == Step::kGiveUp; }

bool is_white_space(char byte) noexcept { return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r'; }
bool is_digit(char byte) noexcept { return byte >= '0' && byte <= '9'; }

// The first quotation mark, reverse solidus or control character at or after
// `p`, or `end`; ORs every byte passed over into `seen` (bit 7: non-ASCII).
const char* find_special(const char* p, const char* end, unsigned& seen) noexcept {
#if defined(__SSE2__)
  __m128i passed = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      const unsigned index = static_cast<unsigned>(__builtin_ctz(mask));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(passed)) |
                            (static_cast<unsigned>(_mm_movemask_epi8(bytes)) & ((1u << index) - 1));
      if (high != 0) seen |= 0x80u;
      return p + index;
    }
    passed = _mm_or_si128(passed, bytes);
    p += 16;
  }
  if (_mm_movemask_epi8(passed) != 0) seen |= 0x80u;
#endif
  for (; p != end; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\' || byte < 0x20) return p;
    seen |= byte;
  }
  return end;
}

// A string as read: its unescaped text (into the text itself when it holds
// no escape, else into the reader's scratch) and how it ended.
struct StringRead {
  Step step;
  std::string_view text;
  bool is_ascii;
};

class OnePassReader {
 public:
  OnePassReader(std::string_view text, JsonValueSink& sink)
      : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  // At a '{' or '['.
  PartialJsonRead read_document() {
    switch (value(0)) {
      case Step::kCut: return PartialJsonRead::kValue;
      case Step::kNoValue: return PartialJsonRead::kNoValue;
      case Step::kGiveUp: return PartialJsonRead::kUndecided;
      case Step::kDone: break;
    }
    skip_white_space();
    return p_ == end_ ? PartialJsonRead::kValue : PartialJsonRead::kUndecided;
  }

 private:
  void skip_white_space() noexcept {
    while (p_ != end_ && is_white_space(*p_)) ++p_;
  }

  // At the first byte of a value (not the end).
  Step value(int open_containers) {
    switch (*p_) {
      case '{': return object(open_containers + 1);
      case '[': return array(open_containers + 1);
      case '"': {
        ++p_;
        const StringRead string = read_string();
        if (string.step != Step::kGiveUp) sink_.string_value(string.text, string.is_ascii);
        return string.step;
      }
      case 't': return literal("true", [&] { sink_.bool_value(true); });
      case 'f': return literal("false", [&] { sink_.bool_value(false); });
      case 'n': return literal("null", [&] { sink_.null_value(); });
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number();
      default: return Step::kGiveUp;
    }
  }

  Step array(int open_containers) {
    if (open_containers > kMaxOpenContainers) return Step::kGiveUp;
    ++p_;
    sink_.begin_array();
    skip_white_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      sink_.end_array();
      return Step::kDone;
    }
    for (;;) {
      if (p_ == end_) break;  // after '[' or ',': the comma is dropped
      const Step step = value(open_containers);
      if (stops(step)) return step;
      if (step == Step::kCut) break;
      skip_white_space();
      if (p_ == end_) break;
      if (*p_ == ']') {
        ++p_;
        sink_.end_array();
        return Step::kDone;
      }
      if (*p_ != ',') return Step::kGiveUp;
      ++p_;
      skip_white_space();
    }
    sink_.end_array();
    return Step::kCut;
  }

  Step object(int open_containers) {
    if (open_containers > kMaxOpenContainers) return Step::kGiveUp;
    ++p_;
    sink_.begin_object();
    skip_white_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      sink_.end_object();
      return Step::kDone;
    }
    for (;;) {
      // A member: a key cut off or without its value is dropped.
      if (p_ == end_) break;
      if (*p_ != '"') return Step::kGiveUp;
      ++p_;
      const StringRead key = read_string();
      if (key.step != Step::kDone) {
        if (key.step == Step::kGiveUp) return key.step;
        break;
      }
      const char* const after_key = p_;
      skip_white_space();
      if (p_ == end_) break;
      if (*p_ != ':') return Step::kGiveUp;
      // White space between a key and its colon survives the repair's
      // trimming when the text ends after the colon, and the repair then
      // does not read: left to it.
      const bool spaced_colon = p_ != after_key;
      ++p_;
      skip_white_space();
      if (p_ == end_) {
        if (spaced_colon) return Step::kGiveUp;
        break;
      }
      sink_.key(key.text);
      const Step step = value(open_containers);
      if (stops(step)) return step;
      if (step == Step::kCut) break;
      skip_white_space();
      if (p_ == end_) break;
      if (*p_ == '}') {
        ++p_;
        sink_.end_object();
        return Step::kDone;
      }
      if (*p_ != ',') return Step::kGiveUp;
      ++p_;
      skip_white_space();
    }
    sink_.end_object();
    return Step::kCut;
  }

  template <class Deliver>
  Step literal(std::string_view word, Deliver deliver) {
    const std::size_t available = static_cast<std::size_t>(end_ - p_);
    if (available < word.size()) {
      return std::memcmp(p_, word.data(), available) == 0 ? Step::kNoValue : Step::kGiveUp;
    }
    if (std::memcmp(p_, word.data(), word.size()) != 0) return Step::kGiveUp;
    p_ += word.size();
    deliver();
    return Step::kDone;
  }

  // The reader's number rules: plain integers within 64 bits (negative ones
  // down to -2^63) are integers; "-0", fractions, exponents and larger
  // integers are doubles.
  Step number() {
    const char* const start = p_;
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_) return Step::kNoValue;
    if (*p == '0') {
      ++p;
      if (p != end_ && is_digit(*p)) return Step::kGiveUp;
    } else if (is_digit(*p)) {
      while (p != end_ && is_digit(*p)) ++p;
    } else {
      return Step::kGiveUp;
    }
    bool is_integer = true;
    if (p != end_ && *p == '.') {
      is_integer = false;
      ++p;
      if (p == end_) return Step::kNoValue;
      if (!is_digit(*p)) return Step::kGiveUp;
      while (p != end_ && is_digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      is_integer = false;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_) return Step::kNoValue;
      if (!is_digit(*p)) return Step::kGiveUp;
      while (p != end_ && is_digit(*p)) ++p;
    }
    p_ = p;
    if (is_integer) {
      const char* const digits = negative ? start + 1 : start;
      std::uint64_t magnitude = 0;
      bool fits = true;
      if (p - digits <= 19) {
        for (const char* digit = digits; digit != p; ++digit) magnitude = magnitude * 10 + static_cast<unsigned>(*digit - '0');
      } else {
        const auto [stop, error] = std::from_chars(digits, p, magnitude);
        fits = error == std::errc() && stop == p;
      }
      if (fits && !negative) {
        sink_.unsigned_value(magnitude);
        return Step::kDone;
      }
      constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
      if (fits && magnitude != 0 && magnitude <= kSignedLimit) {
        sink_.signed_value(magnitude == kSignedLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
        return Step::kDone;
      }
    }
    double value = 0.0;
    const auto [stop, error] = std::from_chars(start, p, value);
    if (error != std::errc() || stop != p) return Step::kGiveUp;  // out of range: the reader's own rules
    sink_.double_value(value);
    return Step::kDone;
  }

  // After the opening quote.
  StringRead read_string() {
    const char* const start = p_;
    unsigned seen = 0;
    const char* stop = find_special(start, end_, seen);
    if (stop != end_ && *stop == '"') {
      p_ = stop + 1;
      return checked({Step::kDone, std::string_view(start, static_cast<std::size_t>(stop - start)), seen < 0x80});
    }
    if (stop == end_) {
      p_ = end_;
      return checked({Step::kCut, std::string_view(start, static_cast<std::size_t>(end_ - start)), seen < 0x80});
    }
    if (*stop != '\\') return {Step::kGiveUp, {}, true};  // a control character
    scratch_.assign(start, stop);
    return read_escaped_rest(stop, seen);
  }

  // From the first reverse solidus of a string on.
  StringRead read_escaped_rest(const char* p, unsigned seen) {
    for (;;) {
      // At a reverse solidus. A cut escape is dropped from the string.
      if (end_ - p < 2) return cut_string(seen);
      const char* next = p + 2;
      switch (p[1]) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          const EscapeRead escape = read_unicode_escape(p);
          if (escape.step == Step::kCut) return cut_string(seen);
          if (escape.step == Step::kGiveUp) return {Step::kGiveUp, {}, true};
          text::append_utf8(scratch_, static_cast<char32_t>(escape.code_point));
          if (escape.code_point >= 0x80) seen |= 0x80u;
          next = escape.next;
          break;
        }
        default: return {Step::kGiveUp, {}, true};
      }
      // The run up to the next special byte.
      const char* stop = find_special(next, end_, seen);
      scratch_.append(next, stop);
      p = stop;
      if (p == end_) return cut_string(seen);
      if (*p == '"') {
        p_ = p + 1;
        return checked({Step::kDone, scratch_, seen < 0x80});
      }
      if (*p != '\\') return {Step::kGiveUp, {}, true};
    }
  }

  StringRead cut_string(unsigned seen) {
    p_ = end_;
    return checked({Step::kCut, scratch_, seen < 0x80});
  }

  struct EscapeRead {
    Step step;
    std::uint32_t code_point = 0;
    const char* next = nullptr;
  };

  // Whether [p, end) is a prefix of a "\uXXXX" escape that the text cut.
  bool is_cut_unicode_escape(const char* p) const noexcept {
    const std::ptrdiff_t length = end_ - p;
    if (length >= 6) return false;
    if (length >= 1 && p[0] != '\\') return false;
    if (length >= 2 && p[1] != 'u') return false;
    for (std::ptrdiff_t digit_idx = 2; digit_idx < length; ++digit_idx) {
      if (text::hex_digit_value(p[digit_idx]) < 0) return false;
    }
    return true;
  }

  std::uint32_t hex4(const char* p) const noexcept {
    std::uint32_t value = 0;
    for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
      const int digit = text::hex_digit_value(p[digit_idx]);
      if (digit < 0) return UINT32_MAX;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // At the reverse solidus of "\u". A surrogate pair is read whole; a pair
  // whose low half is cut is cut as one.
  EscapeRead read_unicode_escape(const char* p) const noexcept {
    if (end_ - p < 6) return {is_cut_unicode_escape(p) ? Step::kCut : Step::kGiveUp};
    std::uint32_t unit = hex4(p + 2);
    if (unit == UINT32_MAX || (unit >= 0xDC00 && unit <= 0xDFFF)) return {Step::kGiveUp};
    if (unit < 0xD800 || unit > 0xDBFF) return {Step::kDone, unit, p + 6};
    const char* low_half = p + 6;
    if (end_ - low_half < 6) return {is_cut_unicode_escape(low_half) ? Step::kCut : Step::kGiveUp};
    if (low_half[0] != '\\' || low_half[1] != 'u') return {Step::kGiveUp};
    const std::uint32_t low = hex4(low_half + 2);
    if (low == UINT32_MAX || low < 0xDC00 || low > 0xDFFF) return {Step::kGiveUp};
    return {Step::kDone, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), low_half + 6};
  }

  // Text that is not UTF-8 is left to the repair and the reader's checks.
  static StringRead checked(StringRead read) {
    if (!read.is_ascii && !text::is_valid_utf8(read.text)) read.step = Step::kGiveUp;
    return read;
  }

  const char* p_;
  const char* const end_;
  JsonValueSink& sink_;
  std::string scratch_;
};

}  // namespace

PartialJsonRead read_partial_json(std::string_view text, JsonValueSink& sink) {
  const std::size_t start = text.find_first_of("{[");
  if (start == std::string_view::npos) return PartialJsonRead::kNoValue;
  return OnePassReader(text.substr(start), sink).read_document();
}

// ---- The general value ------------------------------------------------------

struct JsonTreeSink::Frame {
  core::Json container;
  std::string key_in_parent;
};

JsonTreeSink::JsonTreeSink() = default;
JsonTreeSink::~JsonTreeSink() = default;

core::Json JsonTreeSink::take() { return std::move(*result_); }

void JsonTreeSink::add(core::Json&& value) {
  if (open_.empty()) {
    *result_ = std::move(value);
  } else if (open_.back().container.is_array()) {
    open_.back().container.push_back(std::move(value));
  } else {
    open_.back().container[pending_key_] = std::move(value);
  }
}

void JsonTreeSink::open(core::Json&& container) { open_.push_back(Frame{std::move(container), std::move(pending_key_)}); }

void JsonTreeSink::close() {
  Frame frame = std::move(open_.back());
  open_.pop_back();
  pending_key_ = std::move(frame.key_in_parent);
  add(std::move(frame.container));
}

void JsonTreeSink::begin_object() { open(core::Json::object()); }
void JsonTreeSink::key(std::string_view key) { pending_key_.assign(key); }
void JsonTreeSink::end_object() { close(); }
void JsonTreeSink::begin_array() { open(core::Json::array()); }
void JsonTreeSink::end_array() { close(); }
void JsonTreeSink::null_value() { add(core::Json(nullptr)); }
void JsonTreeSink::bool_value(bool value) { add(core::Json(value)); }
void JsonTreeSink::unsigned_value(std::uint64_t value) { add(core::Json(value)); }
void JsonTreeSink::signed_value(std::int64_t value) { add(core::Json(value)); }
void JsonTreeSink::double_value(double value) { add(core::Json(value)); }
void JsonTreeSink::string_value(std::string_view text, bool) { add(core::Json(std::string(text))); }

}  // namespace tarnwick::parsers
