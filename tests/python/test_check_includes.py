"""scripts/check-includes on small planted trees: each way a dependency can be
wrong fails the check, naming the component and the dependency."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def plant(root, name, deps="", private_deps="", public_includes=(), source_includes=()):
    """A component `name` with one public header and one source."""
    folder = root / "src" / name
    (folder / "include" / "tarnwick" / name).mkdir(parents=True)
    (folder / "CMakeLists.txt").write_text(
        f"tarnwick_component(NAME {name}\n  SOURCES\n    {name}.cpp\n"
        f"  DEPS {deps}\n  PRIVATE_DEPS {private_deps})\n")
    lines = "".join(f'#include "tarnwick/{other}/{other}.hpp"\n' for other in public_includes)
    (folder / "include" / "tarnwick" / name / f"{name}.hpp").write_text("#pragma once\n" + lines)
    lines = "".join(f'#include "tarnwick/{other}/{other}.hpp"\n' for other in source_includes)
    (folder / f"{name}.cpp").write_text(f'#include "tarnwick/{name}/{name}.hpp"\n' + lines)


def check(root):
    done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


@pytest.mark.parametrize("planted, fault", [
    # b's source includes a, so a private dependency would do.
    (dict(deps="tarnwick::a", source_includes=["a"]),
     "src/b/CMakeLists.txt: b declares a PUBLIC (DEPS), which none of its public headers include "
     "(make it PRIVATE_DEPS)"),
    (dict(private_deps="tarnwick::a"), "src/b/CMakeLists.txt: b declares a, which none of its files include"),
    (dict(deps="tarnwick::a"), "src/b/CMakeLists.txt: b declares a, which none of its files include"),
    (dict(source_includes=["a"]),
     "src/b/b.cpp:2: includes tarnwick/a/a.hpp of a, which b does not declare as a dependency"),
])
def test_a_wrong_dependency_fails(tmp_path, planted, fault):
    plant(tmp_path, "a")
    plant(tmp_path, "b", **planted)
    status, lines = check(tmp_path)
    assert status == 1
    assert lines[0] == fault


def test_an_inner_header_of_another_component_fails(tmp_path):
    plant(tmp_path, "a")
    (tmp_path / "src/a/include/tarnwick/a/detail").mkdir()
    (tmp_path / "src/a/include/tarnwick/a/detail/spin.hpp").write_text("#pragma once\n")
    plant(tmp_path, "b", private_deps="tarnwick::a", source_includes=["a"])
    with open(tmp_path / "src/b/b.cpp", "a") as source:
        source.write('#include "tarnwick/a/detail/spin.hpp"\n')
    status, lines = check(tmp_path)
    assert (status, lines[0]) == (1, "src/b/b.cpp:3: includes tarnwick/a/detail/spin.hpp, an inner header of a")


def test_dependencies_used_as_declared_pass(tmp_path):
    plant(tmp_path, "a")
    plant(tmp_path, "b", deps="tarnwick::a", public_includes=["a"])
    plant(tmp_path, "c", private_deps="tarnwick::b", source_includes=["b"])
    assert check(tmp_path)[0] == 0


def test_the_checkout_passes():
    status, lines = check(CHECK.parent.parent)
    assert status == 0, "\n".join(lines)
