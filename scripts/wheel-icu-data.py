"""Writes this machine's ICU data trimmed as the wheels' is (the items
scripts/manylinux/wheel-icu-data.py drops), as a library of the same name as
the system's: scripts/wheel-smoke runs the native tests that call ICU with it
in place of the system's, so that a use of data the wheels leave out fails
there and not on a user's machine. icupkg (Debian's icu-devtools) edits the
package.

    python3 scripts/wheel-icu-data.py OUTPUT_DIRECTORY   prints the library's path
"""
from __future__ import annotations

import glob
import importlib.util
import pathlib
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

# The rule of what the wheels leave out, written once, in the vendoring's script.
_trim_spec = importlib.util.spec_from_file_location(
    "wheel_icu_trim", pathlib.Path(__file__).resolve().parent / "manylinux" / "wheel-icu-data.py")
_trim = importlib.util.module_from_spec(_trim_spec)
_trim_spec.loader.exec_module(_trim)
is_dropped = _trim.is_dropped


def system_library() -> pathlib.Path:
    candidates = sorted(glob.glob("/usr/lib/x86_64-linux-gnu/libicudata.so.[0-9]*"), key=len)
    if not candidates:
        sys.exit("wheel-icu-data: no libicudata.so.N in /usr/lib/x86_64-linux-gnu (libicu-dev)")
    return pathlib.Path(candidates[0])


def data_symbol(library: pathlib.Path) -> tuple[str, bytes]:
    """The name and bytes of the library's one exported data package (icudtNN_dat)."""
    with library.open("rb") as file:
        elf = ELFFile(file)
        [symbol] = [entry for entry in elf.get_section_by_name(".dynsym").iter_symbols()
                    if re.fullmatch(r"icudt\d+_dat", entry.name)]
        for segment in elf.iter_segments():
            start = segment["p_vaddr"]
            if segment["p_type"] == "PT_LOAD" and start <= symbol["st_value"] < start + segment["p_filesz"]:
                file.seek(symbol["st_value"] - start + segment["p_offset"])
                return symbol.name, file.read(symbol["st_size"])
    sys.exit(f"wheel-icu-data: {library} holds no loaded data symbol")


def main(output: pathlib.Path) -> None:
    output.mkdir(parents=True, exist_ok=True)
    library = system_library()
    symbol, data = data_symbol(library)
    # icupkg wants a package's file named after its items' prefix ("icudt72l").
    package = symbol.removesuffix("_dat") + "l.dat"
    whole, trimmed = output / "whole" / package, output / package
    whole.parent.mkdir(exist_ok=True)
    whole.write_bytes(data)
    items = subprocess.run(["icupkg", "-l", str(whole)], check=True, capture_output=True, text=True).stdout.split()
    dropped = [item for item in items if is_dropped(item)]
    (output / "dropped.txt").write_text("\n".join(dropped) + "\n")
    trimmed.unlink(missing_ok=True)
    subprocess.run(["icupkg", "-r", str(output / "dropped.txt"), str(whole), str(trimmed)], check=True,
                   capture_output=True)
    # The same soname and symbol as the system's library, nothing else.
    (output / "data.S").write_text(
        f'  .section .rodata\n  .globl {symbol}\n  .type {symbol}, @object\n  .balign 16\n'
        f'{symbol}:\n  .incbin "{trimmed.name}"\n  .size {symbol}, . - {symbol}\n'
        '  .section .note.GNU-stack,"",@progbits\n')
    soname = library.name
    subprocess.run(["cc", "-shared", "-nostdlib", f"-Wl,-soname,{soname}", "-o", soname, "data.S"],
                   cwd=output, check=True)
    print(f"wheel-icu-data: kept {len(items) - len(dropped)} of {len(items)} items, "
          f"{trimmed.stat().st_size / 1e6:.1f} of {len(data) / 1e6:.1f} MB", file=sys.stderr)
    print(output / soname)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]).resolve())
