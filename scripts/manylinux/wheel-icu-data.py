"""Writes a smaller ICU data package for the wheel: ICU's own (the source
package's icudtNNl.dat) less the parts nothing in tarnwick reads, which
scripts/manylinux/wheel-vendor links into the vendored libicuuc.

ICU's data is a third of the wheel. The module uses ICU for character
properties and case mapping (compiled into libicuuc), word and sentence
boundaries (brkitr/, with the dictionaries of the scripts written without
spaces), charset converters (*.cnv, cnvalias.icu) and the emoji properties
(uemoji.icu); never collation, time zones, units, currencies, language and
region names, transliteration, number spelling or any locale's formats,
which are dropped. icupkg (Debian's icu-devtools) edits the package.

    python3 scripts/manylinux/wheel-icu-data.py INPUT.dat OUTPUT.dat
"""
from __future__ import annotations

import pathlib
import re
import subprocess
import sys


DROPPED_TREES = ("coll/", "zone/", "unit/", "curr/", "lang/", "region/", "translit/", "rbnf/")
# Locale bundles of the main tree ("en.res", "sr_Latn_BA.res"); root and the
# index stay, so that any lookup still falls back to something.
LOCALE_BUNDLE = re.compile(r"^[a-z]{2,3}(_[A-Za-z0-9]+)*\.res$")
KEPT_BUNDLES = {"root.res", "res_index.res", "pool.res"}


def is_dropped(item: str) -> bool:
    return item.startswith(DROPPED_TREES) or (LOCALE_BUNDLE.match(item) is not None and item not in KEPT_BUNDLES)


def main(whole: pathlib.Path, trimmed: pathlib.Path) -> None:
    items = subprocess.run(["icupkg", "-l", str(whole)], check=True, capture_output=True, text=True).stdout.split()
    dropped = [item for item in items if is_dropped(item)]
    listing = trimmed.with_suffix(".dropped.txt")
    listing.write_text("\n".join(dropped) + "\n")
    trimmed.unlink(missing_ok=True)
    subprocess.run(["icupkg", "-r", str(listing), str(whole), str(trimmed)], check=True, capture_output=True)
    print(f"wheel-icu-data: kept {len(items) - len(dropped)} of {len(items)} items, "
          f"{trimmed.stat().st_size / 1e6:.1f} of {whole.stat().st_size / 1e6:.1f} MB", file=sys.stderr)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
