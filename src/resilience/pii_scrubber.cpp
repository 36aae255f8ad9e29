#include "tarnwick/resilience/pii_scrubber.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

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
    for (const auto& [kind, pattern] : table) compiled.push_back({std::string(kind), regex::Regex::compile(pattern)});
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
  patterns_.push_back(PiiPattern{std::move(kind), std::move(regex)});
}

void PiiScrubber::add_pattern(std::string kind, std::string_view pattern) {
  add_pattern(std::move(kind), regex::Regex::compile(pattern));
}

PiiScrubResult PiiScrubber::scrub(std::string_view text) const {
  AcceptedSpans spans;
  std::vector<AcceptedMatch> accepted;
  for (const PiiPattern& pattern : patterns_) {
    const bool needs_luhn = validate_luhn_ && pattern.kind == kCreditCard;
    pattern.regex.for_each_match(text, [&](regex::Match match) {
      if (needs_luhn && !luhn_valid_impl(text.substr(match.start, match.end - match.start))) return;
      if (spans.overlaps(match.start, match.end)) return;
      spans.add(match.start, match.end);
      accepted.push_back(AcceptedMatch{pattern.kind, match.start, match.end});
    });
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

}  // namespace tarnwick::resilience
