"""scripts/wheel-licenses.py --check on small planted wheels: a library under
GPL terms (by its copyright file or by the list of vendored libraries), a
library without its licence text, an LGPL library without the place of its
source, and a copyright file whose reviewed words changed each fail the
check; the licences of what the module compiles in name no text that is
missing."""
import json
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "wheel-licenses.py"
DIST_INFO = "tarnwick-0.1.2.dist-info"

PERMISSIVE = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nLicense: MIT\n"
GPL = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nLicense: GPL-2+\n"
DUAL = ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
        "Files: *\nLicense: LGPL-3+ or GPL-2+\n")
# readline's shape: the library GPL-only, one helper source file permissive.
GPL_WITH_ONE_ISC_FILE = GPL.replace("GPL-2+", "GPL-3+") + (
    "\nFiles: support/wcwidth.c\nCopyright: Markus Kuhn\nLicense: ISC-no-attribution\n"
    " Permission to use, copy, modify, and distribute this software for any purpose.\n")
FREE_FORM_GPL = "This library may be redistributed under the terms of the GNU General Public License.\n"


def plant_wheel(folder, copyrights, sbom_packages=None, libs=(), extra=(), vendored=()):
    """A wheel holding `libs` in tarnwick.libs/, the copyright files
    `copyrights` (package: text), an SBOM naming `sbom_packages` and the
    list of vendored libraries `vendored` (rows of name, version, licence,
    source; each with a licence file)."""
    path = folder / "tarnwick-0.1.2-cp311-abi3-manylinux_2_35_x86_64.whl"
    components = [{"name": "tarnwick", "purl": "pkg:pypi/tarnwick@0.1.2"}]
    components += [{"name": name, "purl": f"pkg:deb/debian/{name}@1?arch=amd64"}
                   for name in (copyrights if sbom_packages is None else sbom_packages)]
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("tarnwick.abi3.so", b"")
        for lib in libs:
            archive.writestr(f"tarnwick.libs/{lib}", b"")
        for package, text in copyrights.items():
            archive.writestr(f"{DIST_INFO}/licenses/{package}.copyright", text)
        for name in extra:
            archive.writestr(f"{DIST_INFO}/licenses/{name}", "text")
        archive.writestr(f"{DIST_INFO}/sboms/auditwheel.cdx.json", json.dumps({"components": components}))
        archive.writestr(f"{DIST_INFO}/licenses/vendored/VENDORED.tsv", "".join("\t".join(row) + "\n" for row in vendored))
        for name, *_ in vendored:
            if name != "unlicensed":
                archive.writestr(f"{DIST_INFO}/licenses/vendored/{name}/LICENSE", "text")
    return path


def run_check(wheel):
    return subprocess.run([sys.executable, str(SCRIPT), "--check", str(wheel)], capture_output=True, text=True)


SOURCE = "Debian source package x 1.0-1"


@pytest.mark.parametrize(
    "vendored, problem",
    [
        ([("zlib", "1.2.13", "Zlib", SOURCE), ("libfoo", "2.0", "LGPL-2.1+", SOURCE)], None),
        ([("zlib", "1.2.13", "Zlib", SOURCE), ("readline", "8.2", "GPL-3+", SOURCE)], r"readline 8.2: under 'GPL-3\+'"),
        ([("libfoo", "2.0", "LGPL-2.1+", "")], "libfoo 2.0: under 'LGPL-2.1.*does not say where its source is"),
        ([("unlicensed", "1.0", "MIT", SOURCE)], "unlicensed: no licence files"),
    ],
    ids=["permissive-and-lgpl", "gpl-vendored", "lgpl-without-source", "vendored-without-licence"],
)
def test_vendored_list_check(tmp_path, vendored, problem):
    result = run_check(plant_wheel(tmp_path, {"zlib": PERMISSIVE}, vendored=vendored))
    if problem is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and re.search(problem, result.stderr), result.stderr


@pytest.mark.parametrize(
    "copyrights, sbom, libs, extra, problem",
    [
        ({"libfoo1": PERMISSIVE, "libbar2": DUAL}, None, [], [], None),
        ({"libfoo1": PERMISSIVE, "libjbig0": GPL}, None, [], [], r"libjbig0: its copyright file gives 'GPL-2\+'"),
        ({"readline": GPL_WITH_ONE_ISC_FILE}, None, [], [], r"readline: its copyright file gives 'GPL-3\+'"),
        ({"libfoo1": PERMISSIVE}, None, ["libstdc++-0123abcd.so.6"], [], "libstdc\\+\\+.so.6: a shared library in the wheel"),
        ({"libfoo1": FREE_FORM_GPL}, None, [], [], "libfoo1: its free-form copyright file names the GPL"),
        ({"libfoo1": PERMISSIVE}, ["libfoo1", "libbaz3"], [], [], "libbaz3: in the SBOM, but its copyright file"),
        ({"libgnutls30": "The library is LGPL; the tools are GPL.\n"}, None, [], [],
         "libgnutls30: its copyright file no longer says"),
        ({"libfoo1": PERMISSIVE}, None, ["libpdfium-0123abcd.so"], [], "libpdfium.so: no licence files"),
        ({"libfoo1": PERMISSIVE}, None, ["libpdfium-0123abcd.so"], ["pdfium/LICENSE"], None),
        ({"libfoo1": PERMISSIVE + "See /usr/share/common-licenses/Apache-2.0.\n"}, None, [], [],
         "names /usr/share/common-licenses/Apache-2.0, whose text is not in the wheel"),
        ({"libfoo1": PERMISSIVE + "See /usr/share/common-licenses/Apache-2.0.\n"}, None, [], ["common-licenses/Apache-2.0"],
         None),
    ],
    ids=["permissive-and-dual", "gpl-library", "gpl-library-with-one-isc-file", "unknown-shared-library", "free-form-gpl", "sbom-without-copyright", "reviewed-words-gone",
         "pdfium-without-licence", "pdfium-with-licence", "common-licence-missing", "common-licence-present"],
)
def test_wheel_licence_check(tmp_path, copyrights, sbom, libs, extra, problem):
    result = run_check(plant_wheel(tmp_path, copyrights, sbom, libs, extra))
    if problem is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and re.search(problem, result.stderr), result.stderr


@pytest.mark.parametrize("package", ["libjbig0", "libpoppler126", "libreadline8"])
def test_the_gpl_libraries_poppler_brought_fail_by_their_real_copyright_files(tmp_path, package):
    copyright_file = pathlib.Path(f"/usr/share/doc/{package}/copyright")
    if not copyright_file.exists():
        pytest.skip(f"{package} is not installed")
    result = run_check(plant_wheel(tmp_path, {package: copyright_file.read_text(errors="replace")}))
    assert result.returncode != 0 and f"{package}: its copyright file gives" in result.stderr


def test_third_party_licences_carry_every_text_they_name():
    folder = ROOT / "third-party-licenses"
    named = {name for path in folder.glob("*.txt")
             for name in re.findall(r"/usr/share/common-licenses/([A-Za-z0-9+_.-]*[A-Za-z0-9+])", path.read_text())}
    assert named and all((folder / "common-licenses" / name).is_file() for name in named)
    listed = set(re.findall(r"`([a-z0-9-]+\.txt)`", (folder / "README.md").read_text()))
    assert listed == {path.name for path in folder.glob("*.txt")}
