"""Writes a smaller ICU data package for the wheel: ICU's own (the source
package's icudtNNl.dat) less the parts nothing in tarnwick reads, which
scripts/manylinux/wheel-vendor links into the vendored libicuuc.

ICU's data was a third of the wheel. The module uses ICU for character
properties and case mapping (compiled into libicuuc), word and sentence
boundaries (brkitr/, with the dictionaries of the scripts written without
spaces), charset converters (*.cnv, cnvalias.icu) and the emoji properties
(uemoji.icu); never collation, time zones, units, currencies, language and
region names, transliteration, number spelling, character names, IDNA or
stringprep, spoof checks or any locale's formats, which are
dropped (libicui18n, which reads most of them, is not even linked).

Converters: a page's declared charset is decoded (src/html/charset.cpp) with
the converter ICU names for its label. Browsers decode the encodings of the
WHATWG Encoding Standard and no others, so those are what pages use; the
converters ICU opens for that standard's labels stay, the rest (EBCDIC and
other IBM code pages, ISO-2022-CN/KR, EUC-TW, ...) go: a page labelled with
one of them is read as UTF-8, as for any label ICU does not know. The list
is what ICU 72 opens for every label of the standard (checked by
scripts/wheel-icu-labels against the trimmed data).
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
# Read by libicui18n or by services of libicuuc that nothing calls (time
# zones, plurals, character names, IDNA, stringprep, spoof checks).
DROPPED_ITEMS = {
    "zoneinfo64.res", "metaZones.res", "windowsZones.res", "timezoneTypes.res", "plurals.res", "pluralRanges.res",
    "dayPeriods.res", "genderList.res", "numberingSystems.res", "currencyNumericCodes.res",
    "grammaticalFeatures.res", "icustd.res", "unames.icu", "uts46.nrm", "confusables.cfu", "confusablesWholeScript.cfu",
}
# The converters of the Encoding Standard's encodings, as ICU names them, and
# the tables that three of them extend (the algorithmic ones, UTF-8, UTF-16, ASCII, Latin-1 and ISO-2022-JP's frame,
# have no file).
KEPT_CONVERTERS = {
    # single-byte: IBM866, ISO-8859-2..8/10/11/13..15, KOI8-R/U, windows-874, windows-1250..1258, the Mac's
    "ibm-866_P100-1995", "ibm-912_P100-1995", "ibm-913_P100-2000", "ibm-914_P100-1995", "ibm-915_P100-1995",
    "ibm-1089_P100-1995", "ibm-9005_X110-2007", "ibm-5012_P100-1999", "iso-8859_10-1998", "iso-8859_11-2001",
    "ibm-921_P100-1995", "iso-8859_14-1998", "ibm-923_P100-1998", "ibm-920_P100-1995", "ibm-878_P100-1996",
    "ibm-1168_P100-2002", "windows-874-2000", "ibm-5346_P100-1998", "ibm-5347_P100-1998", "ibm-5348_P100-1997",
    "ibm-5349_P100-1998", "ibm-5350_P100-1998", "ibm-9447_P100-2002", "ibm-9448_X100-2005", "ibm-9449_P100-2002",
    "ibm-5354_P100-1998", "macos-0_2-10.2", "macos-7_3-10.2",
    # Chinese: GBK and GB2312, gb18030, Big5 and Big5-HKSCS
    "windows-936-2000", "ibm-1386_P100-2001", "ibm-1383_P110-1999", "ibm-5478_P100-1995", "gb18030",
    "windows-950-2000", "ibm-1373_P100-2002", "ibm-1375_P100-2008",
    # Japanese: EUC-JP, Shift_JIS (and ISO-2022-JP's JIS X 0208)
    "euc-jp-2007", "ibm-943_P15A-2003",
    # Korean: EUC-KR and its labels
    "windows-949-2000", "ibm-1363_P11B-1998", "ibm-970_P110_P110-2006_U2",
}


def is_dropped(item: str) -> bool:
    if item.endswith(".cnv"):
        return item.removesuffix(".cnv") not in KEPT_CONVERTERS
    return (item.startswith(DROPPED_TREES) or item in DROPPED_ITEMS or (
            LOCALE_BUNDLE.match(item) is not None and item not in KEPT_BUNDLES))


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
