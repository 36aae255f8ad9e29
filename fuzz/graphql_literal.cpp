// The where literal of the Weaviate store on filters built from arbitrary
// bytes (keys and string values of any content, typed values): no crash;
// the text scans as one GraphQL input value whose only strings are the
// filter's keys and values, in order, each decoding back to itself, and
// whose unquoted tokens are the literal's own names and numbers only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"
#include "tarnwick/text/utf8.hpp"

namespace {

using tarnwick::core::Json;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The body of a GraphQL string starting after its opening quote, up to the
// closing one; aborts on a line break or an unknown escape inside it.
std::string scan_string(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && text[at] != '"') {
    if (text[at] == '\n' || text[at] == '\r') std::abort();
    if (text[at] == '\\') {
      ++at;
      if (at >= text.size() || std::string_view("\"\\/bfnrtu").find(text[at]) == std::string_view::npos) std::abort();
    }
    ++at;
  }
  if (at >= text.size()) std::abort();
  const std::string body(text.substr(start, at - start));
  ++at;
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Entries split at 0xFF; within an entry the first 0xFE splits key and
  // value; a value's first byte picks its kind.
  tarnwick::retrieval::MetadataFilter filter;
  std::size_t begin = 0;
  while (begin <= input.size() && filter.size() < 8) {
    std::size_t end = input.find('\xff', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view entry = input.substr(begin, end - begin);
    const std::size_t split = entry.find('\xfe');
    const std::string key(entry.substr(0, split));
    const std::string value = split == std::string_view::npos ? std::string() : std::string(entry.substr(split + 1));
    if (!tarnwick::text::is_valid_utf8(key) || !tarnwick::text::is_valid_utf8(value)) return 0;
    Json typed(value);
    if (!value.empty() && value[0] == 'b') typed = Json(value.size() % 2 == 0);
    if (!value.empty() && value[0] == 'i') typed = Json(static_cast<std::int64_t>(value.size()) - 4);
    if (!value.empty() && value[0] == 'f') typed = Json(static_cast<double>(value.size()) / 3.0);
    filter.insert_or_assign(key, typed);
    begin = end + 1;
  }
  const std::string where = tarnwick::stores::weaviate::weaviate_where(filter);
  if (where.rfind(", where: ", 0) != 0) std::abort();

  std::vector<std::string> expected;
  for (const auto& [key, value] : filter) {
    expected.push_back(key);
    if (value->is_string()) expected.push_back(value->get<std::string>());
  }
  std::vector<std::string> strings;
  int depth = 0;
  const std::string_view literal = std::string_view(where).substr(9);
  for (std::size_t at = 0; at < literal.size();) {
    const char c = literal[at];
    if (c == '"') {
      ++at;
      const std::string body = scan_string(literal, at);
      strings.push_back(tarnwick::core::parse_json("\"" + body + "\"").get<std::string>());
    } else if (c == '{' || c == '[') {
      ++depth;
      ++at;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) std::abort();
      ++at;
    } else if (c == ',' || c == ':' || c == '-' || c == '.' || c == '+') {
      ++at;
    } else if (is_name_char(c)) {
      std::size_t end = at;
      while (end < literal.size() && is_name_char(literal[end])) ++end;
      const std::string_view token = literal.substr(at, end - at);
      static const std::vector<std::string_view> kNames = {"operator", "path", "operands", "Equal", "And",
                                                           "valueString", "valueInt", "valueNumber",
                                                           "valueBoolean", "true", "false"};
      const bool is_number = token[0] >= '0' && token[0] <= '9';
      bool is_known = false;
      for (std::string_view name : kNames) is_known = is_known || token == name;
      if (!is_number && !is_known) std::abort();
      at = end;
    } else {
      std::abort();
    }
  }
  if (depth != 0 || strings != expected) std::abort();
  return 0;
}
