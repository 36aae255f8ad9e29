/*
 * Formats a frontier entry as text, its node name quoted but unescaped.
 */
#include "tarnwick/graph/events.hpp"

#include <fmt/format.h>

namespace tarnwick::graph {

std::string to_debug_string(const NodeTask& task) {
  if (task.is_forked()) {
    // An override already handed to its checkpoint prints as null.
    return fmt::format("Forked {{ node: \"{}\", override_update: {} }}", task.node, task.override_update.dump());
  }
  return fmt::format("Normal(\"{}\")", task.node);
}

}  // namespace tarnwick::graph
