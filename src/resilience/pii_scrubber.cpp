#include "tarnwick/resilience/pii_scrubber.hpp"
#include "tarnwick/resilience/pii_scrubbing.hpp"
#include "tarnwick/text/boundaries.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "tarnwick/regex/dialect.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::resilience {
namespace {

constexpr std::string_view kCreditCard = "CREDIT_CARD";

// The AWS unique-identifier prefixes of access keys, temporary (STS) access
// keys, user groups, IAM users, roles, EC2 instance profiles, managed
// policies, versions in a managed policy and certificates.
constexpr std::string_view kAwsAccessKey = R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b)";
constexpr std::string_view kJwt = R"(\beyJ[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\b)";
constexpr std::string_view kEmail = R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)";
constexpr std::string_view kSsn = R"(\b\d{3}-\d{2}-\d{4}\b)";
constexpr std::string_view kCard = R"(\b(?:\d[ \-]?){12,18}\d\b)";
constexpr std::string_view kPhone =
    "(?x)\n"
    "                \\b\n"
    "                (?: \\+ \\d{1,3} [\\s\\-]? )?      # optional country code\n"
    "                \\(? \\d{2,4} \\)? [\\s\\-]?        # area\n"
    "                \\d{3,4} [\\s\\-]? \\d{4}          # local\n"
    "                \\b";
constexpr std::string_view kIpv4 = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";
constexpr std::string_view kIpv6 = R"(\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b)";

// ---- Unicode word boundaries ----
//
// RE2's \b sees ASCII word characters only: next to a full-width digit or a
// letter of another script it finds a boundary where there is none, or none
// where there is one. For a pattern written as \b...\b the scrubber matches
// the part between the boundaries and checks the boundaries itself, with the
// Unicode word characters of the dialect's \w.

bool is_word_character(UChar32 c) {
  if (c < 0) return false;  // a byte that begins no character
  constexpr std::uint32_t kWordCategories = U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(c) & kWordCategories) != 0 || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) != 0;
}

// The character that ends at `at`; negative at the start of the text.
UChar32 character_before(std::string_view text, std::size_t at) {
  if (at == 0) return U_SENTINEL;
  // A character is at most four bytes: ICU looks back within them (its
  // offsets are 32-bit, the text may be longer).
  const std::size_t window = at >= 4 ? at - 4 : 0;
  auto offset = static_cast<std::int32_t>(at - window);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data() + window), 0, offset, c);
  return c;
}

// The character that begins at `at`; negative at the end of the text.
UChar32 character_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return U_SENTINEL;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - at));
  std::int32_t offset = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + at), offset, length, c);
  return c;
}

// Scripts written without spaces between words.
bool is_of_spaceless_script(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
    case USCRIPT_YI:
      return true;
    default:
      return false;
  }
}

bool is_digit_or_latin_letter(UChar32 c) {
  if (u_isdigit(c) != 0) return true;
  UErrorCode status = U_ZERO_ERROR;
  return u_isalpha(c) != 0 && uscript_getScript(c, &status) == USCRIPT_LATIN;
}

// A word boundary under the Unicode word characters, and also between a
// script written without spaces and a digit or a Latin letter: in
// "電話555-123-4567" the number is a word of its own.
bool is_word_boundary(std::string_view text, std::size_t at) {
  const UChar32 before = character_before(text, at);
  const UChar32 after = character_at(text, at);
  const bool is_word_before = is_word_character(before);
  if (is_word_before != is_word_character(after)) return true;
  if (!is_word_before) return false;
  return (is_of_spaceless_script(before) && is_digit_or_latin_letter(after)) ||
         (is_digit_or_latin_letter(before) && is_of_spaceless_script(after));
}

// The first word boundary after `at`; past the end when there is none.
std::size_t next_word_boundary(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    at = text::next_boundary(text, at);
    if (at <= text.size() && is_word_boundary(text, at)) return at;
  }
  return text.size() + 1;
}

// Whether the unescaped alternation of `pattern`, if any, is inside a group
// or a bracketed class: \b...\b then bounds every match.
bool has_top_level_alternation(std::string_view pattern) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == '\\') {
      ++at;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (at + 1 < pattern.size() && pattern[at + 1] == ']') ++at;  // a leading ] is a member
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return false;
}

// `pattern` taken apart at its leading and trailing \b, or null when it is
// not written so. Extended mode ("(?x)" first, with comments that could hide
// either \b) is taken apart only for the built-in table, whose texts are
// known.
std::shared_ptr<const WordBoundedPattern> word_bounded_parts(std::string_view pattern, bool is_builtin) {
  std::size_t head = 0;
  std::size_t tail = pattern.size();
  const bool is_extended = pattern.starts_with("(?x)");
  if (is_extended) {
    if (!is_builtin) return nullptr;
    head = pattern.find_first_not_of(" \n", 4);
    tail = pattern.find_last_not_of(" \n") + 1;
  }
  if (head == std::string_view::npos || tail < head + 4) return nullptr;
  if (pattern.substr(head, 2) != "\\b" || pattern.substr(tail - 2, 2) != "\\b") return nullptr;
  // The trailing \b is an escape only after an even run of backslashes.
  std::size_t backslashes = 0;
  while (backslashes < tail - 2 && pattern[tail - 3 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 != 0) return nullptr;
  if (has_top_level_alternation(pattern)) return nullptr;
  std::string inner(pattern.substr(0, head));
  inner += pattern.substr(head + 2, tail - 2 - (head + 2));
  inner += pattern.substr(tail);
  try {
    return std::make_shared<const WordBoundedPattern>(
        WordBoundedPattern{regex::Regex::compile(inner), regex::Regex::compile("(?:" + inner + ")\\z")});
  } catch (const regex::PatternError&) {
    return nullptr;  // matched with RE2's own \b then
  }
}

// Calls `on_match` for each successive match of `pattern`'s \b...\b with
// Unicode word boundaries, as Regex::for_each_match does. A match of the inner
// part that starts off a boundary is passed over (no match starts before the
// next boundary); one that ends off a boundary gives way to the longest match
// from the same start that ends on one, if any.
template <typename OnMatch>
void for_each_word_bounded_match(const WordBoundedPattern& pattern, std::string_view text, OnMatch&& on_match) {
  std::size_t from = 0;
  while (from <= text.size()) {
    runtime::cancellation_point();
    const std::optional<regex::Match> found = pattern.inner.find_at(text, from);
    if (!found) return;
    regex::Match match = *found;
    if (!is_word_boundary(text, match.start)) {
      from = next_word_boundary(text, match.start);
      continue;
    }
    if (!is_word_boundary(text, match.end)) {
      std::optional<std::size_t> end;
      for (std::size_t candidate = match.end; candidate-- > match.start;) {
        const bool inside_character = text::is_continuation_byte(text[candidate]);
        if (inside_character || !is_word_boundary(text, candidate)) continue;
        const std::optional<regex::Match> shorter = pattern.inner_to_end.find_at(text.substr(0, candidate), match.start);
        if (shorter && shorter->start == match.start) {
          end = candidate;
          break;
        }
      }
      if (!end) {
        from = next_word_boundary(text, match.start);
        continue;
      }
      match.end = *end;
    }
    on_match(match);
    from = match.end > match.start ? match.end : text::next_boundary(text, match.end);
  }
}

// The matches accepted so far. Non-empty ones never overlap each other, so
// the one that starts last before a candidate ends is the only one that can
// reach into it; an empty one overlaps a candidate only strictly inside it.
class AcceptedSpans {
 public:
  bool overlaps(std::size_t start, std::size_t end) const {
    // The last non-empty span that starts before the candidate ends (before
    // an empty candidate's position: one starting there does not overlap).
    auto after = spans_.lower_bound(end);
    if (after != spans_.begin() && std::prev(after)->second > start) return true;
    if (start == end) return false;  // two empty matches never overlap
    auto empty = empties_.upper_bound(start);
    return empty != empties_.end() && *empty < end;
  }
  void add(std::size_t start, std::size_t end) {
    if (start == end) {
      empties_.insert(start);
    } else {
      spans_.emplace(start, end);
    }
  }

 private:
  std::map<std::size_t, std::size_t> spans_;  // start to end, non-empty
  std::multiset<std::size_t> empties_;
};

struct AcceptedMatch {
  std::string_view kind;
  std::size_t start;
  std::size_t end;
};

}  // namespace

const std::vector<PiiPattern>& default_pii_patterns() {
  static const std::vector<PiiPattern> patterns = [] {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"AWS_ACCESS_KEY", kAwsAccessKey}, {"JWT", kJwt}, {"EMAIL", kEmail}, {"SSN", kSsn},
        {kCreditCard, kCard},              {"PHONE", kPhone}, {"IPV4", kIpv4}, {"IPV6", kIpv6}};
    std::vector<PiiPattern> compiled;
    for (const auto& [kind, pattern] : table) {
      compiled.push_back(
          PiiPattern{std::string(kind), regex::Regex::compile(pattern), word_bounded_parts(pattern, true)});
    }
    return compiled;
  }();
  return patterns;
}

bool luhn_valid_impl(std::string_view text) noexcept {
  std::size_t digit_count = 0;
  for (char c : text) digit_count += c >= '0' && c <= '9' ? 1 : 0;
  if (digit_count < 13 || digit_count > 19) return false;
  unsigned sum = 0;
  bool is_doubled = false;  // every second digit from the right
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (*it < '0' || *it > '9') continue;
    unsigned digit = static_cast<unsigned>(*it - '0');
    if (is_doubled) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    is_doubled = !is_doubled;
  }
  return sum % 10 == 0;
}

PiiScrubber PiiScrubber::with_defaults() {
  PiiScrubber scrubber;
  scrubber.patterns_ = default_pii_patterns();
  return scrubber;
}

void PiiScrubber::add_pattern(std::string kind, regex::Regex regex) {
  std::shared_ptr<const WordBoundedPattern> word_bounded = word_bounded_parts(regex.pattern(), false);
  patterns_.push_back(PiiPattern{std::move(kind), std::move(regex), std::move(word_bounded)});
}

void PiiScrubber::add_pattern(std::string kind, std::string_view pattern) {
  add_pattern(std::move(kind), regex::Regex::compile(pattern));
}

PiiScrubResult PiiScrubber::scrub(std::string_view text) const {
  AcceptedSpans spans;
  std::vector<AcceptedMatch> accepted;
  // In an ASCII text RE2's \b is the Unicode one.
  const bool needs_unicode_boundaries = !text::is_ascii(text);
  for (const PiiPattern& pattern : patterns_) {
    const bool needs_luhn = validate_luhn_ && pattern.kind == kCreditCard;
    runtime::cancellation_point();
    const auto on_match = [&](regex::Match match) {
      // Between two searches: a long text is scrubbed in steps that each
      // end at a match, and Ctrl-C is seen at each.
      runtime::cancellation_point();
      if (needs_luhn && !luhn_valid_impl(text.substr(match.start, match.end - match.start))) return;
      if (spans.overlaps(match.start, match.end)) return;
      spans.add(match.start, match.end);
      accepted.push_back(AcceptedMatch{pattern.kind, match.start, match.end});
    };
    if (needs_unicode_boundaries && pattern.word_bounded) {
      for_each_word_bounded_match(*pattern.word_bounded, text, on_match);
    } else {
      pattern.regex.for_each_match(text, on_match);
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const AcceptedMatch& a, const AcceptedMatch& b) { return a.start < b.start; });

  PiiScrubResult result;
  result.text.reserve(text.size());
  std::size_t copied_to = 0;
  for (const AcceptedMatch& match : accepted) {
    // Only an empty match at the start of an earlier-accepted one gets here.
    if (match.start < copied_to) continue;
    result.text.append(text.substr(copied_to, match.start - copied_to));
    std::string redacted = "<" + std::string(match.kind) + ">";
    result.text += redacted;
    result.replacements.push_back(PiiReplacement{std::string(match.kind),
                                                 std::string(text.substr(match.start, match.end - match.start)),
                                                 std::move(redacted), match.start});
    copied_to = match.end;
  }
  result.text.append(text.substr(copied_to));
  return result;
}

PiiScrubber configured_pii_scrubber(std::span<const std::pair<std::string, std::string>> extra_patterns,
                                    bool only_custom, bool validate_luhn) {
  PiiScrubber scrubber = PiiScrubber::with_defaults();
  if (only_custom) scrubber.clear_patterns();
  scrubber.set_validate_luhn(validate_luhn);
  for (const auto& [kind, pattern] : extra_patterns) {
    try {
      scrubber.add_pattern(kind, std::string_view(pattern));
    } catch (const regex::PatternError& error) {
      throw regex::PatternError(fmt::format("invalid regex `{}`: {}", pattern, error.what()));
    }
  }
  return scrubber;
}

PiiScrubbingChatModel::PiiScrubbingChatModel(std::shared_ptr<core::ChatModel> inner)
    : inner_(std::move(inner)), scrubber_(std::make_shared<const PiiScrubber>(PiiScrubber::with_defaults())) {}

void PiiScrubbingChatModel::scrub_text_parts(core::Message& message) const {
  for (core::ContentPart& part : message.content) {
    if (auto* text = std::get_if<core::ContentPart::Text>(&part.value)) text->text = scrubber_->scrub(text->text).text;
  }
}

std::vector<core::Message> PiiScrubbingChatModel::scrub_messages(std::vector<core::Message> messages) const {
  for (core::Message& message : messages) {
    const bool is_selected = (message.role == core::Role::kUser && scrub_user_) ||
                             (message.role == core::Role::kSystem && scrub_system_);
    if (is_selected) scrub_text_parts(message);
  }
  return messages;
}

core::ChatResponse PiiScrubbingChatModel::do_invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options) {
  core::ChatResponse response = inner_->invoke(scrub_messages(std::move(messages)), options);
  if (scrub_outputs_) scrub_text_parts(response.message);
  return response;
}

std::unique_ptr<core::ChatEventStream> PiiScrubbingChatModel::do_stream(std::vector<core::Message> messages,
                                                                        const core::ChatOptions& options) {
  return inner_->stream(scrub_messages(std::move(messages)), options);
}

}  // namespace tarnwick::resilience
