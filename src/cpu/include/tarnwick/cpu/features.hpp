// The instruction-set extensions of this processor that kernels choose their
// code by: the one query behind every such choice (UTF-8 checks, vector
// scans, graph walks). Asked once, at the first call rather than by an
// ifunc, whose resolver would run before a sanitizer's runtime is up. Any
// thread.
#pragma once

namespace tarnwick::cpu {

struct Features {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512f = false;
};

// This processor's; all false on a processor other than x86.
const Features& features() noexcept;

}  // namespace tarnwick::cpu
