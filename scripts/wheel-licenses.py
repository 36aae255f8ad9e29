"""Puts the licence texts of everything the wheel carries or compiles in
under tarnwick-<version>.dist-info/licenses/, then checks that nothing in
the wheel is under GPL terms.

- The libraries scripts/manylinux/wheel-vendor built and the module links statically:
  their licence files, the copyright file of the Debian source package each
  comes from (<name>.copyright) and the list of them (VENDORED.tsv: name,
  version, licence, source), under vendored/.
- The texts those files name by their place on a Debian system
  (/usr/share/common-licenses/<name>, which no other system has), under
  common-licenses/<name>; so for the build's own files (third-party/).
- PDFium, which comes from PyPI's pypdfium2: the build installs its licence
  files (pdfium/, see src/py/CMakeLists.txt).

Repacks the wheel in place with `wheel pack`, which writes its RECORD anew.
Then the check reads the built wheel alone: the list, the SBOM auditwheel
wrote (.dist-info/sboms/auditwheel.cdx.json) and the copyright files. It
fails when a library is under the GPL (the LGPL needs the place of its
source in the list), when a library has no licence text, or when a
copyright file names the GPL in words that nobody has reviewed (see
REVIEWED).

    python3 scripts/wheel-licenses.py --vendor VENDOR_ROOT dist/tarnwick-<version>-...whl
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
    "libzip": ("BSD-3-Clause", 'and is licensed under the GPL version 3, see "/usr/share/common-licenses/GPL-3"'),
    # e2fsprogs' file gives all of it GPL-2 ("Files: *"); com_err (lib/et) is
    # under the MIT licence upstream, which the file does not say.
    "libcom-err2": ("MIT (upstream lib/et; not stated in the file)", "Upstream-Name: e2fsprogs"),
}


def vendored_names(wheel: pathlib.Path) -> list[str]:
    """The shared libraries' own file names, without auditwheel's hash."""
    with zipfile.ZipFile(wheel) as archive:
        return sorted({re.sub(r"-[0-9a-f]{8}", "", pathlib.PurePosixPath(name).name)
                       for name in archive.namelist() if ".libs/" in name and not name.endswith("/")})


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


def add(wheel: pathlib.Path, vendor: pathlib.Path) -> None:
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", directory, str(wheel)], check=True,
                       capture_output=True)
        [unpacked] = pathlib.Path(directory).iterdir()
        [dist_info] = unpacked.glob("*.dist-info")
        licenses = dist_info / "licenses"
        shutil.copytree(vendor / "licenses", licenses / "vendored", dirs_exist_ok=True)
        shutil.copyfile(vendor / "vendored.tsv", licenses / "vendored" / "VENDORED.tsv")
        texts = add_common_licenses(licenses)
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(wheel.parent), str(unpacked)], check=True,
                       capture_output=True)
    rows = (vendor / "vendored.tsv").read_text().splitlines()
    print(f"wheel-licenses: the licences of {len(rows)} vendored libraries added, and {texts} licence texts they name")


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


def vendored_problems(listing: str, texts: list[str], licenses: str) -> list[str]:
    """The problems of the list of vendored libraries (VENDORED.tsv)."""
    problems = []
    for line in listing.splitlines():
        name, version, licence, source = (line.split("\t") + ["", "", ""])[:4]
        if is_gpl(licence):
            problems.append(f"{name} {version}: under {licence!r}")
        if re.search(r"\bLGPL", licence) and not source:
            problems.append(f"{name} {version}: under {licence!r}, and the list does not say where its source is")
        if not any(text.startswith(f"{licenses}vendored/{name}/") for text in texts):
            problems.append(f"{name}: no licence files under {licenses}vendored/{name}/")
    return problems


def check(wheel: pathlib.Path) -> list[str]:
    """The problems of a built wheel's licences, from its own files only."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        [dist_info] = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".dist-info")}
        licenses = f"{dist_info}/licenses/"
        copyrights = {pathlib.PurePosixPath(name).name[:-len(".copyright")]: archive.read(name).decode(errors="replace")
                      for name in names if name.startswith(licenses) and name.endswith(".copyright")}
        sbom_name = f"{dist_info}/sboms/auditwheel.cdx.json"
        sbom = json.loads(archive.read(sbom_name)) if sbom_name in names else {"components": []}
        listing_name = f"{licenses}vendored/VENDORED.tsv"
        listing = archive.read(listing_name).decode() if listing_name in names else ""
        texts = [name for name in names if name.startswith(licenses)]
    problems = vendored_problems(listing, texts, licenses)
    packages = {component["name"] for component in sbom["components"] if "pkg:deb/" in component.get("purl", "")}
    for package in sorted(packages - copyrights.keys()):
        problems.append(f"{package}: in the SBOM, but its copyright file is not in the wheel")
    for package in sorted(packages | copyrights.keys()):
        if package in copyrights and (finding := findings(package, copyrights[package])):
            problems.append(f"{package}: {finding}")
    for name in vendored_names(wheel):
        if name not in BUILD_LICENSED:
            problems.append(f"{name}: a shared library in the wheel that the build does not know")
        elif not any(text.startswith(licenses + BUILD_LICENSED[name] + "/") for text in texts):
            problems.append(f"{name}: no licence files under {licenses}{BUILD_LICENSED[name]}/")
    for package, text in copyrights.items():
        for reference in sorted(set(COMMON_LICENSE_REFERENCE.findall(text))):
            if f"{licenses}common-licenses/{reference}" not in names:
                problems.append(f"{package}: names /usr/share/common-licenses/{reference}, whose text is not in the wheel")
    return problems


def main(arguments: list[str]) -> None:
    wheel = pathlib.Path(arguments[-1])
    if arguments[0] == "--vendor":
        add(wheel, pathlib.Path(arguments[1]))
    problems = check(wheel)
    if problems:
        sys.exit("wheel-licenses: " + "\n  ".join(["the wheel's licences do not pass:", *problems]))
    print("wheel-licenses: no library under GPL terms; every library's licence text is in the wheel")


if __name__ == "__main__":
    main(sys.argv[1:])
