#include "tarnwick/cpu/features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace tarnwick::cpu {

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The register states the operating system saves on a switch (XCR0): an
// extension is usable only when they include its registers.
std::uint64_t saved_states() noexcept {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
}

// Read from CPUID itself rather than through __builtin_cpu_supports: that
// reads the compiler runtime's processor model, which a module linked
// against another runtime (zig's compiler-rt in the wheel) cannot reach.
Features detect() noexcept {
  Features found;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
  found.ssse3 = (ecx & bit_SSSE3) != 0;
  const bool os_saves_extended = (ecx & bit_OSXSAVE) != 0;
  if (!os_saves_extended || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
  const std::uint64_t states = saved_states();
  constexpr std::uint64_t kSseAvx = 0x6;      // XMM and YMM
  constexpr std::uint64_t kAvx512 = 0xE6;     // and opmask, ZMM halves, upper ZMM
  found.avx2 = (ebx & bit_AVX2) != 0 && (states & kSseAvx) == kSseAvx;
  found.avx512f = (ebx & bit_AVX512F) != 0 && (states & kAvx512) == kAvx512;
  return found;
}

}  // namespace
#endif

const Features& features() noexcept {
  static const Features detected = [] {
#if defined(__x86_64__) || defined(__i386__)
    return detect();
#else
    return Features{};
#endif
  }();
  return detected;
}

}  // namespace tarnwick::cpu
