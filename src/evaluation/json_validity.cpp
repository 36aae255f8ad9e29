#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/evaluation/metrics.hpp"

namespace tarnwick::evaluation {

// The system's one JSON reader already holds the strict grammar: only the
// four white-space bytes, a depth limit of 128 kept without recursion,
// numbers within the double range, escapes checked for lone surrogates.
bool json_validity(std::string_view text) {
  try {
    core::JsonReader reader(text);
    reader.check_value();
    reader.finish();
    return true;
  } catch (const core::JsonError&) {
    return false;
  }
}

}  // namespace tarnwick::evaluation
