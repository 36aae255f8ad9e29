// The library's version, as Python reads it from `tarnwick.__version__`.
#pragma once

namespace tarnwick::core {

inline constexpr const char kVersion[] = "0.1.2";

}  // namespace tarnwick::core
