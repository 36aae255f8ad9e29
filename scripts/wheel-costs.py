"""Prints what each shared library in a repaired wheel costs: its size
unpacked and in the wheel, and which of the wheel's other objects need it.

    python3 scripts/wheel-costs.py dist/tarnwick-*.whl
"""
from __future__ import annotations

import io
import pathlib
import re
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile


def needed(data: bytes) -> list[str]:
    elf = ELFFile(io.BytesIO(data))
    return [tag.needed for section in elf.iter_sections() if isinstance(section, DynamicSection)
            for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]


def plain_name(name: str) -> str:
    """The library's own name, without the hash auditwheel adds ("libldap-2-062bb940.5.so.0.1.8": "libldap-2.5")."""
    return re.sub(r"\.so(\..*)?$", "", re.sub(r"-[0-9a-f]{8}", "", name))


def main(path: str) -> None:
    with zipfile.ZipFile(path) as wheel:
        objects = {pathlib.PurePosixPath(info.filename).name: info for info in wheel.infolist()
                   if ".so" in info.filename}
        needs = {name: needed(wheel.read(info)) for name, info in objects.items()}
    needed_by = {name: sorted(plain_name(user) for user, wanted in needs.items() if name in wanted)
                 for name in objects}
    rows = sorted(objects.items(), key=lambda item: -item[1].compress_size)
    print(f"{'library':<44} {'unpacked':>10} {'in wheel':>10}  needed by")
    for name, info in rows:
        print(f"{name:<44} {info.file_size / 1e6:>8.2f}MB {info.compress_size / 1e6:>8.2f}MB  "
              f"{', '.join(needed_by[name]) or '-'}")
    unpacked = sum(info.file_size for info in objects.values())
    packed = sum(info.compress_size for info in objects.values())
    print(f"{'all ' + str(len(objects)) + ' objects':<44} {unpacked / 1e6:>8.2f}MB {packed / 1e6:>8.2f}MB")
    print(f"wheel file: {pathlib.Path(path).stat().st_size / 1e6:.2f} MB")


if __name__ == "__main__":
    main(sys.argv[1])
