"""scripts/check-peer-isa on small libraries compiled here: wider code that
runs only after a CPU check passes, whichever way it is dispatched; wider
code reached without one fails, naming the function. And a build file that
compiles for a wider CPU fails the check of the build files."""
import pathlib
import shutil
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-peer-isa"

# Wide enough for the compiler to use the widest registers it may.
KERNEL = """
#include <stddef.h>
{attribute} __attribute__((noinline)) float dot_{name}(const float* a, const float* b, size_t n) {{
  float sum = 0;
  for (size_t i = 0; i < n; i++) sum += a[i] * b[i];
  return sum;
}}
"""
PLAIN = KERNEL.format(attribute="", name="plain")
WIDE = KERNEL.format(attribute='__attribute__((target("avx512f")))', name="wide")
POINTER = """
float (*dot)(const float*, const float*, size_t) = dot_plain;
void choose(void) {{ if ({check}) dot = dot_wide; }}
float call(const float* a, const float* b, size_t n) {{ return dot(a, b, n); }}
"""

LIBRARIES = {
    # pgvector's and PostgreSQL's way: a function pointer set after a CPU check.
    "pointer": (PLAIN + WIDE + POINTER.format(check='__builtin_cpu_supports("avx512f")'), [], None),
    # GCC's clones, one of which the dynamic loader picks by the CPU.
    "clones": (KERNEL.format(attribute='__attribute__((target_clones("default", "avx512f")))', name="any"), [], None),
    # The wide function called as any other.
    "direct": (PLAIN + WIDE + "float call(const float* a, const float* b, size_t n) "
               "{ return dot_wide(a, b, n) + dot_plain(a, b, n); }", [], "dot_wide: AVX-512"),
    # A pointer set with no check at all.
    "unchecked": (PLAIN + WIDE + POINTER.format(check="1"), [], "dot_wide: AVX-512"),
    # A whole file for the building machine's CPU (AVX2 at least).
    "whole file": (PLAIN, ["-mavx2", "-mfma"], "dot_plain: AVX"),
}


@pytest.mark.skipif(shutil.which("gcc") is None or shutil.which("objdump") is None, reason="needs gcc and objdump")
@pytest.mark.parametrize("name", LIBRARIES)
def test_wider_code_passes_only_behind_a_cpu_check(tmp_path, name):
    source, flags, fault = LIBRARIES[name]
    (tmp_path / "kernel.c").write_text(source)
    library = tmp_path / "kernel.so"
    subprocess.run(["gcc", "-O3", "-fPIC", "-shared", *flags, "-o", str(library), str(tmp_path / "kernel.c")],
                   check=True, timeout=60)
    done = subprocess.run([sys.executable, str(CHECK), str(library)], capture_output=True, text=True, timeout=60)
    if fault is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode == 1
        assert f"{library}: {fault} outside a CPU check" in done.stderr


@pytest.mark.parametrize("line, fault", [
    ('set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -march=native")', "-march=native"),
    ("target_compile_options(tarnwick_vectors PRIVATE -mavx512f)", "-mavx512f"),
    ('CXXFLAGS="-O2 -mtune=native"', "-mtune=native"),
    ("# never -march=native: the module dispatches on the CPU", None),
    ('__attribute__((target("avx512f"))) void scan_avx512();', None),
])
def test_build_files_that_compile_for_a_wider_cpu_fail(tmp_path, line, fault):
    (tmp_path / "cmake").mkdir()
    (tmp_path / "cmake" / "flags.cmake").write_text(f"# flags\n{line}\n")
    done = subprocess.run([sys.executable, str(CHECK), "--build-files", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    if fault is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode == 1
        assert f"cmake/flags.cmake:2: {fault} compiles a whole file for a wider CPU" in done.stderr
