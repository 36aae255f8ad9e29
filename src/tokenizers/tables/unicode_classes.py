"""Build-time step: writes the split rules' class bits (table_format.hpp
CharClass) of every code point, one byte each, 0x110000 bytes in all.

The general categories come from unicodedata2 pinned to Unicode 16.0, the
version the reference encoder's pattern engine uses: the pieces of a text
depend on which characters are letters, so the versions must agree.

    python3 unicode_classes.py <output file>
"""
import sys

import unicodedata2

LETTER, NUMBER, WHITE_SPACE, UPPER_LIKE, LOWER_LIKE = 1, 2, 4, 8, 16

# The White_Space property (PropList.txt); unchanged since Unicode 6.3.
WHITE_SPACE_RANGES = [(0x09, 0x0D), (0x20, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680),
                      (0x2000, 0x200A), (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000)]

CATEGORY_BITS = {
    "Lu": LETTER | UPPER_LIKE,
    "Lt": LETTER | UPPER_LIKE,
    "Ll": LETTER | LOWER_LIKE,
    "Lm": LETTER | UPPER_LIKE | LOWER_LIKE,
    "Lo": LETTER | UPPER_LIKE | LOWER_LIKE,
    "Mn": UPPER_LIKE | LOWER_LIKE,
    "Mc": UPPER_LIKE | LOWER_LIKE,
    "Me": UPPER_LIKE | LOWER_LIKE,
    "Nd": NUMBER,
    "Nl": NUMBER,
    "No": NUMBER,
}


def main() -> None:
    if unicodedata2.unidata_version != "16.0.0":
        sys.exit(f"unicode_classes.py: unicodedata2 has Unicode {unicodedata2.unidata_version}, 16.0.0 is needed")
    table = bytearray(0x110000)
    for code_point in range(0x110000):
        table[code_point] = CATEGORY_BITS.get(unicodedata2.category(chr(code_point)), 0)
    for first, last in WHITE_SPACE_RANGES:
        for code_point in range(first, last + 1):
            table[code_point] |= WHITE_SPACE
    with open(sys.argv[1], "wb") as out:
        out.write(table)


if __name__ == "__main__":
    main()
