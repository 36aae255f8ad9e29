// The query-text filter of a store search: a case-insensitive substring of a
// value's compact JSON text, both sides under the full Unicode lower-case
// mapping.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::kv {

class LoweredQuery {
 public:
  explicit LoweredQuery(std::string_view query_text);

  // Whether the lowered compact JSON text of `value` holds the query.
  // `scratch` is the caller's buffer, reused between calls. Any thread.
  bool found_in(const core::Json& value, std::string& scratch) const;

 private:
  std::string lowered_;
};

}  // namespace tarnwick::kv
