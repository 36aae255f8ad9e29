"""How the build tree the tests import compiles: every compile through ccache
hashes the paths inside the source tree relative to it, so that a clone in
another folder reuses the cache whichever command ran the build (scripts/build,
scripts/example, scripts/test, .ci/run or ninja itself)."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "dev"))


def test_compiles_through_ccache_hash_paths_relative_to_the_source_tree():
    rules = BUILD / "CMakeFiles" / "rules.ninja"
    if not rules.exists():
        pytest.skip(f"no Ninja tree at {BUILD}")
    compiles = [line for line in re.findall(r"^\s*command = (.*)$", rules.read_text(), re.MULTILINE)
                if re.search(r"\bccache\b.* -c \$in", line)]
    if not compiles:
        pytest.skip("the tree compiles without ccache")
    def is_relative(line: str) -> bool:
        base = re.search(r"\bCCACHE_BASEDIR=(\S+)", line)
        return (base is not None and os.path.realpath(base.group(1)) == os.path.realpath(ROOT)
                and "CCACHE_NOHASHDIR=true " in line)

    assert [line for line in compiles if not is_relative(line)] == []


def test_building_the_module_writes_its_stubs():
    # scripts/example builds the module's target alone; an editor pointed at
    # the module then finds its types beside it.
    if not (BUILD / "build.ninja").exists() or not (BUILD / "stubgen").exists():
        pytest.skip(f"no Ninja tree with stubs at {BUILD}")
    query = subprocess.run(["ninja", "-C", str(BUILD), "-t", "query", "python/tarnwick.abi3.so"],
                           capture_output=True, text=True, check=True, timeout=60).stdout
    assert re.search(r"^\s*\|\| src/py/tarnwick_stubs$", query, re.MULTILINE), query[-3000:]


def test_a_configure_without_the_system_packages_names_them_all_at_once(tmp_path):
    # A bare system, as CMake sees it when every package search lands in an
    # empty root: one message lists every missing package and the command
    # that installs them, instead of failing at the first.
    result = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "tree"), "-G", "Ninja", "-DTARNWICK_BENCH=OFF",
         f"-DCMAKE_FIND_ROOT_PATH={tmp_path / 'empty'}", "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
         "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY"],
        capture_output=True, text=True, timeout=300,
        # CMake and the compilers it tries run without a sanitizer's runtime
        # that the tests may have been started with.
        env={**{name: value for name, value in os.environ.items() if name != "LD_PRELOAD"},
             "PKG_CONFIG_LIBDIR": str(tmp_path / "empty")})
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    for package in ("nlohmann-json3-dev", "libfmt-dev", "libcurl4-openssl-dev", "libhiredis-dev", "libpq-dev",
                    "libre2-dev", "libgtest-dev", "libmsgpack-cxx-dev", "libboost-context-dev"):
        assert f"(Debian: {package})" in message, message
    assert "`scripts/install-deps build`" in message
    assert message.count("CMake Error") == 1, message
