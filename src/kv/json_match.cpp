/*
 * Resolves a pointer by walking a value one segment at a time, and compares two values by
 * recursion. resolve_json_pointer cuts the path at each slash before step_into unescapes the
 * piece, so a slash written as "~1" stays inside its segment. json_equal settles numbers first,
 * then requires equal types and descends into arrays and objects. No state is kept between calls.
 */
#include "tarnwick/kv/json_match.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace tarnwick::kv {

namespace {

// "~1" becomes "/" first and "~0" becomes "~" second, so "~01" is "~1".
std::string unescape_segment(std::string_view segment) {
  std::string text(segment);
  for (std::size_t at = text.find("~1"); at != std::string::npos; at = text.find("~1", at + 1)) text.replace(at, 2, "/");
  // Resuming after the written "~" keeps it from joining the next character: "~00" becomes "~0",
  // not "~".
  for (std::size_t at = text.find("~0"); at != std::string::npos; at = text.find("~0", at + 1)) text.replace(at, 2, "~");
  return text;
}

// Decimal digits after an optional "+", within 64 bits.
std::optional<std::uint64_t> array_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (const char digit : segment) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, so index never wraps. At index 1844674407370955161 a final digit
    // 5 still fits, giving 2^64 - 1, while a 6 is refused.
    if (index > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return std::nullopt;
    index = index * 10 + value;
  }
  return index;
}

// The container decides how a segment reads: "0" is a member name in an object and a position in
// an array. A scalar has nothing to step into and yields null.
const core::Json* step_into(const core::Json& value, std::string_view raw_segment) {
  const std::string segment = unescape_segment(raw_segment);
  if (value.is_object()) {
    const auto member = value.find(segment);
    return member == value.end() ? nullptr : &*member;
  }
  if (value.is_array()) {
    const std::optional<std::uint64_t> index = array_index(segment);
    if (!index || *index >= value.size()) return nullptr;
    return &value[static_cast<std::size_t>(*index)];
  }
  return nullptr;
}

bool is_integer(const core::Json& value) noexcept { return value.is_number_integer(); }

bool integers_equal(const core::Json& left, const core::Json& right) noexcept {
  // Non-negative integers are held unsigned and negative ones signed, but a
  // value of either kind may come from elsewhere in the other.
  const bool left_negative = left.is_number_unsigned() ? false : left.get<std::int64_t>() < 0;
  const bool right_negative = right.is_number_unsigned() ? false : right.get<std::int64_t>() < 0;
  // Signs are compared first because -1 read as unsigned would be 2^64 - 1 and would equal that
  // number.
  if (left_negative != right_negative) return false;
  if (left_negative) return left.get<std::int64_t>() == right.get<std::int64_t>();
  return left.get<std::uint64_t>() == right.get<std::uint64_t>();
}

}  // namespace

const core::Json* resolve_json_pointer(const core::Json& value, std::string_view path) {
  if (path.empty() || path == "/") return &value;
  if (path.front() == '/') path.remove_prefix(1);
  const core::Json* current = &value;
  while (current != nullptr) {
    // With no slash left, substr takes the whole rest as the last segment. A trailing slash leaves
    // an empty one, so "a/" looks up "a" and then "".
    const std::size_t slash = path.find('/');
    current = step_into(*current, path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return current;
}

bool json_equal(const core::Json& left, const core::Json& right) {
  // Must precede the type comparison: signed and unsigned integers have different types, yet 5
  // held either way has to match.
  if (left.is_number() || right.is_number()) {
    if (!left.is_number() || !right.is_number()) return false;
    if (is_integer(left) != is_integer(right)) return false;
    if (is_integer(left)) return integers_equal(left, right);
    return left.get<double>() == right.get<double>();
  }
  if (left.type() != right.type()) return false;
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
      if (!json_equal(left[index], right[index])) return false;
    }
    return true;
  }
  if (left.is_object()) {
    // Equal sizes also keep right_member from running past its end in the walk.
    if (left.size() != right.size()) return false;
    // Both keep their members in key order, so they pair up in one walk.
    auto right_member = right.begin();
    for (auto left_member = left.begin(); left_member != left.end(); ++left_member, ++right_member) {
      if (left_member.key() != right_member.key() || !json_equal(left_member.value(), right_member.value())) {
        return false;
      }
    }
    return true;
  }
  return left == right;
}

}  // namespace tarnwick::kv
