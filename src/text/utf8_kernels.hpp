// The kernels behind is_valid_utf8, one per instruction set; the public
// function picks the widest the processor has. Declared here so that the
// tests can hold each of them to the same oracle.
#pragma once

namespace tarnwick::text::utf8_internal {

bool is_valid_utf8_scalar(const unsigned char* p, const unsigned char* end);
#if defined(__x86_64__) || defined(__i386__)
bool is_valid_utf8_ssse3(const unsigned char* p, const unsigned char* end);
bool is_valid_utf8_avx2(const unsigned char* p, const unsigned char* end);
#endif

}  // namespace tarnwick::text::utf8_internal
