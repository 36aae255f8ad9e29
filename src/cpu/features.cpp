#include "tarnwick/cpu/features.hpp"

namespace tarnwick::cpu {

const Features& features() noexcept {
  static const Features detected = [] {
    Features found;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    found.ssse3 = __builtin_cpu_supports("ssse3") != 0;
    found.avx2 = __builtin_cpu_supports("avx2") != 0;
    found.avx512f = __builtin_cpu_supports("avx512f") != 0;
#endif
    return found;
  }();
  return detected;
}

}  // namespace tarnwick::cpu
