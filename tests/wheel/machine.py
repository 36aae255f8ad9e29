"""Whether a program runs on the machine it is built for, and that machine is
the one expected: under emulation (qemu-user) the interpreter reports the
emulated machine, and an ELF file's header names the machine it is for.
Where the runner asked qemu for a baseline ARMv8-A core (QEMU_CPU, which the
emulated programs see too), the core offers nothing of later revisions: the
kernel's capability bits, as qemu gives them, lack ARMv8.1's atomics.

    python machine.py aarch64 [FILE]   (default: the interpreter itself)
"""
from __future__ import annotations

import os
import pathlib
import platform
import struct
import sys

# ELF's e_machine of each machine a wheel is built for.
ELF_MACHINES = {"x86_64": 62, "aarch64": 183}
AT_HWCAP = 16
HWCAP_ATOMICS = 1 << 8


def hardware_capabilities() -> int:
    entries = dict(struct.iter_unpack("<QQ", pathlib.Path("/proc/self/auxv").read_bytes()))
    return entries.get(AT_HWCAP, 0)


def check(path: str, expected: str) -> str:
    """Raises unless both the interpreter and `path` are `expected`'s."""
    assert platform.machine() == expected, (platform.machine(), expected)
    header = pathlib.Path(path).read_bytes()[:20]
    assert header[:4] == b"\x7fELF", (path, header)
    (machine,) = struct.unpack_from("<H", header, 18)
    assert machine == ELF_MACHINES[expected], (path, machine)
    core = os.environ.get("QEMU_CPU")
    if expected == "aarch64" and core == "cortex-a53":
        assert not hardware_capabilities() & HWCAP_ATOMICS, hex(hardware_capabilities())
        return f"{platform.machine()} (emulated {core}: no ARMv8.1 atomics), {path} for ELF machine {machine}"
    return f"{platform.machine()}, {path} for ELF machine {machine}"


if __name__ == "__main__":
    print(f"machine: {check(sys.argv[2] if len(sys.argv) > 2 else sys.executable, sys.argv[1])}, "
          f"glibc {platform.libc_ver()[1]}, Python {platform.python_version()}")
