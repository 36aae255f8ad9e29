"""Checks that the wheel's module and the programs embedded in it do not
depend on where they were built: no debug sections, and no absolute path of
a source or build tree (this clone's, or that of whichever clone first filled
the compiler cache), of the vendored libraries' root or of the compiler's
own headers. What the module embeds is found in the build tree and must be
inside the module byte for byte.

    python3 scripts/wheel-paths.py dist/tarnwick-<version>-...whl build/wheel-<arch> VENDOR_ROOT
"""
from __future__ import annotations

import io
import pathlib
import re
import sys
import zipfile

from elftools.elf.elffile import ELFFile

# The ELF programs the build embeds into the module (cmake/embed_binary.cmake).
EMBEDDED = ["src/process/tarnwick-reaper"]
# A path into some clone's build tree, whoever's.
BUILD_TREE_PATH = re.compile(rb"/[\w.+/-]+/build/(?:wheel|dev|release)\b")


def problems_of(name: str, data: bytes, source_dir: bytes, foreign: list[bytes]) -> list[str]:
    found = []
    elf = ELFFile(io.BytesIO(data))
    debug = sorted(section.name for section in elf.iter_sections() if section.name.startswith((".debug", ".zdebug")))
    if debug:
        found.append(f"{name}: debug sections {', '.join(debug)}")
    if source_dir in data:
        found.append(f"{name}: holds the source tree's path {source_dir.decode()}")
    found += [f"{name}: holds the path {path.decode()}" for path in foreign if path in data]
    if match := BUILD_TREE_PATH.search(data):
        found.append(f"{name}: holds a build tree's path {match.group().decode(errors='replace')}")
    return found


def main(wheel: str, build_dir: str, vendor: str) -> None:
    source_dir = str(pathlib.Path.cwd().resolve()).encode()
    import ziglang
    # The vendored root's folder holds the compilers too (scripts/manylinux/wheel-vendor).
    foreign = [str(pathlib.Path(vendor).resolve().parent).encode(), str(pathlib.Path(ziglang.__file__).parent).encode(),
               str(pathlib.Path.home() / ".cache").encode()]
    with zipfile.ZipFile(wheel) as archive:
        [module_name] = [name for name in archive.namelist() if re.fullmatch(r"tarnwick\.abi3\.so", name)]
        module = archive.read(module_name)
    problems = problems_of(module_name, module, source_dir, foreign)
    for relative in EMBEDDED:
        program = (pathlib.Path(build_dir) / relative).read_bytes()
        problems += problems_of(relative, program, source_dir, foreign)
        if program not in module:
            problems.append(f"{relative}: not found in the module byte for byte (is it still the one embedded?)")
    if problems:
        sys.exit("wheel-paths: the module depends on its build:\n  " + "\n  ".join(problems))
    print(f"wheel-paths: no debug sections and no build paths in the module and the {len(EMBEDDED)} programs it embeds")


if __name__ == "__main__":
    main(*sys.argv[1:])
