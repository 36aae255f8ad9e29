"""Puts the copyright file of each Debian package whose library auditwheel
vendored into the wheel, under tarnwick-<version>.dist-info/licenses/
(<package>.copyright): the libraries' licenses (LGPL, GPL for poppler, MIT,
BSD, ...) ask that their terms travel with the binaries. Repacks the wheel in
place with `wheel pack`, which writes its RECORD anew.

    python3 scripts/wheel-licenses.py dist/tarnwick-<version>-...whl
"""
from __future__ import annotations

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile


def vendored_names(wheel: pathlib.Path) -> list[str]:
    """The vendored libraries' own file names, without auditwheel's hash."""
    with zipfile.ZipFile(wheel) as archive:
        return sorted({re.sub(r"-[0-9a-f]{8}", "", pathlib.PurePosixPath(name).name)
                       for name in archive.namelist() if ".libs/" in name and not name.endswith("/")})


def debian_packages(names: list[str]) -> dict[str, str]:
    """Each library's Debian package (dpkg -S), found by the library's file name."""
    listing = subprocess.run(["dpkg", "-S", *names], capture_output=True, text=True).stdout
    packages = {}
    for line in listing.splitlines():
        package, _, path = line.partition(": ")
        name = pathlib.PurePosixPath(path).name
        if name in names and "-dev" not in package:
            packages[name] = package.split(":")[0]
    return packages


def main(wheel: pathlib.Path) -> None:
    names = vendored_names(wheel)
    packages = debian_packages(names)
    missing = [name for name in names if name not in packages]
    if missing:
        sys.exit(f"wheel-licenses: no Debian package owns {', '.join(missing)}")
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", directory, str(wheel)], check=True,
                       capture_output=True)
        [unpacked] = pathlib.Path(directory).iterdir()
        [dist_info] = unpacked.glob("*.dist-info")
        licenses = dist_info / "licenses"
        licenses.mkdir(exist_ok=True)
        for package in sorted(set(packages.values())):
            shutil.copyfile(f"/usr/share/doc/{package}/copyright", licenses / f"{package}.copyright")
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(wheel.parent), str(unpacked)], check=True,
                       capture_output=True)
    print(f"wheel-licenses: the copyright files of {len(set(packages.values()))} Debian packages added")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
