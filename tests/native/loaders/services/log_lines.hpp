// What the loader tests ask of the trace lines a load wrote.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::loaders::services {

// Whether some line holds `text`.
inline bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace tarnwick::loaders::services
