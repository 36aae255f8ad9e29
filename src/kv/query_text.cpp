/*
 * Tests whether a value's compact JSON text contains a query, ignoring case. The query is lowered
 * once, at construction; found_in then writes each value into the caller's buffer and lowers that
 * text before searching it.
 */
#include "query_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::kv {

LoweredQuery::LoweredQuery(std::string_view query_text) : lowered_(text::to_lower(query_text)) {}

bool LoweredQuery::found_in(const core::Json& value, std::string& scratch) const {
  // An empty query matches every value, so the value need not be written out.
  if (lowered_.empty()) return true;
  scratch.clear();
  core::write_json(scratch, value);
  // Most documents are ASCII, whose lower case is folded in place.
  const bool is_ascii = std::all_of(scratch.begin(), scratch.end(),
                                    [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
  if (is_ascii) {
    for (char& byte : scratch) byte = text::fold_ascii(byte);
    return std::string_view(scratch).find(lowered_) != std::string_view::npos;
  }
  return text::to_lower(scratch).find(lowered_) != std::string::npos;
}

}  // namespace tarnwick::kv
