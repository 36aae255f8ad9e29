"""Puts the licence texts of the libraries auditwheel vendored into the wheel
under tarnwick-<version>.dist-info/licenses/, then checks that no library in
the wheel is under GPL terms.

- Each vendored Debian library: its package's copyright file
  (<package>.copyright); the libraries' licences (LGPL, MIT, BSD, ...) ask
  that their terms travel with the binaries.
- The texts those files name by their place on a Debian system
  (/usr/share/common-licenses/<name>, which no other system has), under
  common-licenses/<name>; so for the build's own files (third-party/).
- PDFium, which comes from PyPI's pypdfium2 and not from Debian: the build
  installs its licence files (pdfium/, see src/py/CMakeLists.txt).

Repacks the wheel in place with `wheel pack`, which writes its RECORD anew.
Then the check reads the built wheel alone: the SBOM auditwheel wrote
(.dist-info/sboms/auditwheel.cdx.json) and the copyright files. It fails when
a library is under the GPL (the LGPL is fine for a dynamic library), when a
library has no licence text, or when a copyright file names the GPL in words
that nobody has reviewed (see REVIEWED).

    python3 scripts/wheel-licenses.py dist/tarnwick-<version>-...whl
    python3 scripts/wheel-licenses.py --check dist/tarnwick-<version>-...whl
"""
from __future__ import annotations

import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

COMMON_LICENSES = pathlib.Path("/usr/share/common-licenses")
COMMON_LICENSE_REFERENCE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9+_.-]*[A-Za-z0-9+])")

# Vendored libraries that no Debian package owns: the folder of the wheel's
# .dist-info/licenses/ that the build fills with their licence files.
BUILD_LICENSED = {"libpdfium.so": "pdfium"}

# Packages whose copyright file names the GPL for some of its files, read by
# a person: the licence of the shared library the wheel carries, and the words
# of the file that say so (the check fails when they are gone, so that a new
# version of the file is read again).
REVIEWED = {
    "libgnutls30": ("LGPL-2.1+", "i.e. LGPLv2.1+ for the main library and GPLv3+ for Gnutls extra"),
    "libtasn1-6": ("LGPL-2.1+", "The library itself is licensed as LGPLv2.1+"),
    "librtmp1": ("LGPL-2.1+", "librtmp is free software; you can redistribute it and/or modify it under the terms of "
                            "the GNU Lesser General Public License"),
    "libidn2-0": ("LGPL-3+ or GPL-2+", "Files: *.c *.h Copyright: Copyright (C) 2011-2014 Simon Josefsson License: LGPL-3+ or GPL-2+"),
    "libkeyutils1": ("LGPL-2+", "Files: keyutils.*"),
    # MIT Kerberos: the GPL is offered only as an alternative for some files.
    "libgssapi-krb5-2": ("MIT", "this file under either the BSD or the GPL"),
    "libk5crypto3": ("MIT", "this file under either the BSD or the GPL"),
    "libkrb5-3": ("MIT", "this file under either the BSD or the GPL"),
    "libkrb5support0": ("MIT", "this file under either the BSD or the GPL"),
    # The GPL-3 is the Debian packaging's only.
    "libzip4": ("BSD-3-Clause", 'and is licensed under the GPL version 3, see "/usr/share/common-licenses/GPL-3"'),
    # e2fsprogs' file gives all of it GPL-2 ("Files: *"); com_err (lib/et) is
    # under the MIT licence upstream, which the file does not say.
    "libcom-err2": ("MIT (upstream lib/et; not stated in the file)", "Upstream-Name: e2fsprogs"),
}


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


def add_common_licenses(licenses: pathlib.Path) -> int:
    """Copies every /usr/share/common-licenses text that a file under
    `licenses` names into licenses/common-licenses/; returns how many."""
    wanted = set()
    for path in licenses.rglob("*"):
        if path.is_file() and "common-licenses" not in path.parts:
            wanted.update(COMMON_LICENSE_REFERENCE.findall(path.read_text(errors="replace")))
    target = licenses / "common-licenses"
    copied = 0
    for name in sorted(wanted):
        source = COMMON_LICENSES / name
        if not source.is_file():
            sys.exit(f"wheel-licenses: a copyright file names {source}, which this system does not have")
        target.mkdir(exist_ok=True)
        shutil.copyfile(source.resolve(), target / name)
        copied += 1
    return copied


def add(wheel: pathlib.Path) -> None:
    names = vendored_names(wheel)
    packages = debian_packages([name for name in names if name not in BUILD_LICENSED])
    missing = [name for name in names if name not in packages and name not in BUILD_LICENSED]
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
        texts = add_common_licenses(licenses)
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(wheel.parent), str(unpacked)], check=True,
                       capture_output=True)
    print(f"wheel-licenses: the copyright files of {len(set(packages.values()))} Debian packages added, "
          f"and {texts} licence texts they name")


def is_gpl(expression: str) -> bool:
    """True when every alternative of a Debian licence expression is the GPL
    (or the AGPL): "GPL-2+" and "GPL-2 or GPL-3" are, "LGPL-3+ or GPL-2+" is not."""
    return all(re.search(r"\bA?GPL", alternative) for alternative in re.split(r"\s+or\s+", expression))


def main_licence(copyright_text: str) -> str | None:
    """The licence of the "Files: *" paragraph of a machine-readable copyright
    file, or None for a free-form one."""
    if not re.search(r"^Format:", copyright_text, re.MULTILINE):
        return None
    for paragraph in re.split(r"\n\s*\n", copyright_text):
        if re.search(r"^Files:\s*\*\s*$", paragraph, re.MULTILINE):
            licence = re.search(r"^License:\s*(.*)$", paragraph, re.MULTILINE)
            return licence.group(1).strip() if licence else ""
    return ""


def findings(package: str, copyright_text: str) -> str | None:
    """Why `package`'s library may be under GPL terms, or None when it is not."""
    flat = " ".join(copyright_text.split())
    if package in REVIEWED:
        licence, evidence = REVIEWED[package]
        if " ".join(evidence.split()) not in flat:
            return f"its copyright file no longer says {evidence!r}: read it again"
        return f"reviewed as {licence}, under GPL terms" if is_gpl(licence) else None
    licence = main_licence(copyright_text)
    if licence is not None and is_gpl(licence):
        return f"its copyright file gives {licence!r} to Files: *"
    if licence is None and re.search(r"General Public License|\bGPL", copyright_text):
        return "its free-form copyright file names the GPL and has not been reviewed (REVIEWED)"
    return None


def check(wheel: pathlib.Path) -> list[str]:
    """The problems of a built wheel's licences, from its own files only."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        [dist_info] = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".dist-info")}
        licenses = f"{dist_info}/licenses/"
        copyrights = {name[len(licenses):-len(".copyright")]: archive.read(name).decode(errors="replace")
                      for name in names if name.startswith(licenses) and name.endswith(".copyright")}
        sbom_name = f"{dist_info}/sboms/auditwheel.cdx.json"
        sbom = json.loads(archive.read(sbom_name)) if sbom_name in names else {"components": []}
        texts = [name for name in names if name.startswith(licenses)]
    problems = []
    packages = {component["name"] for component in sbom["components"] if "pkg:deb/" in component.get("purl", "")}
    for package in sorted(packages - copyrights.keys()):
        problems.append(f"{package}: in the SBOM, but its copyright file is not in the wheel")
    for package in sorted(packages | copyrights.keys()):
        if package in copyrights and (finding := findings(package, copyrights[package])):
            problems.append(f"{package}: {finding}")
    for name in vendored_names(wheel):
        if name in BUILD_LICENSED and not any(text.startswith(licenses + BUILD_LICENSED[name] + "/") for text in texts):
            problems.append(f"{name}: no licence files under {licenses}{BUILD_LICENSED[name]}/")
    for package, text in copyrights.items():
        for reference in sorted(set(COMMON_LICENSE_REFERENCE.findall(text))):
            if f"{licenses}common-licenses/{reference}" not in names:
                problems.append(f"{package}: names /usr/share/common-licenses/{reference}, whose text is not in the wheel")
    return problems


def main(arguments: list[str]) -> None:
    wheel = pathlib.Path(arguments[-1])
    if arguments[0] != "--check":
        add(wheel)
    problems = check(wheel)
    if problems:
        sys.exit("wheel-licenses: " + "\n  ".join(["the wheel's licences do not pass:", *problems]))
    print("wheel-licenses: no library under GPL terms; every library's licence text is in the wheel")


if __name__ == "__main__":
    main(sys.argv[1:])
