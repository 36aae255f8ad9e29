"""Baseline of the scrubbing benchmark: the same table of patterns and the
same precedence, Luhn and replacement rules written with Python's `re`.

    python3 baseline_re.py <mixed text file> <adversarial text file> <adversarial bytes>

Prints two lines: "mixed <replacements> <checksum> <MB/s>" (FNV-1a over the
scrubbed text's bytes, as the native runner computes it), and
"adversarial <bytes> <MB/s>" over the first <adversarial bytes> bytes of the
second file (backtracking makes the whole of it take too long)."""
from __future__ import annotations

import bisect
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import best_seconds, fnv1a  # noqa: E402

PHONE = "(?x)\n" + "\n".join(" " * 16 + line for line in [
    r"\b",
    r"(?: \+ \d{1,3} [\s\-]? )?      # optional country code",
    r"\(? \d{2,4} \)? [\s\-]?        # area",
    r"\d{3,4} [\s\-]? \d{4}          # local",
    r"\b"])
TABLE = [(kind, re.compile(pattern)) for kind, pattern in [
    ("AWS_ACCESS_KEY", r"\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b"),
    ("JWT", r"\beyJ[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\b"),
    ("EMAIL", r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b"),
    ("SSN", r"\b\d{3}-\d{2}-\d{4}\b"),
    ("CREDIT_CARD", r"\b(?:\d[ \-]?){12,18}\d\b"),
    ("PHONE", PHONE),
    ("IPV4", r"\b(?:\d{1,3}\.){3}\d{1,3}\b"),
    ("IPV6", r"\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b"),
]]


def luhn(text: str) -> bool:
    digits = [int(c) for c in text if "0" <= c <= "9"]
    if not 13 <= len(digits) <= 19:
        return False
    total = 0
    for index, digit in enumerate(reversed(digits)):
        if index % 2:
            digit *= 2
            digit -= 9 if digit > 9 else 0
        total += digit
    return total % 10 == 0


def scrub(text: str) -> tuple[str, int]:
    spans: list[tuple[int, int]] = []  # accepted non-empty matches, sorted; they never overlap
    empties: list[int] = []            # accepted empty matches, sorted
    accepted: list[tuple[int, int, str]] = []
    for kind, pattern in TABLE:
        for match in pattern.finditer(text):
            start, end = match.span()
            if kind == "CREDIT_CARD" and not luhn(match.group()):
                continue
            before = bisect.bisect_left(spans, (end, -1))
            if before and spans[before - 1][1] > start:
                continue
            if start != end:
                after = bisect.bisect_right(empties, start)
                if after < len(empties) and empties[after] < end:
                    continue
                bisect.insort(spans, (start, end))
            else:
                bisect.insort(empties, start)
            accepted.append((start, end, kind))
    accepted.sort(key=lambda item: item[0])
    pieces: list[str] = []
    copied_to = 0
    count = 0
    for start, end, kind in accepted:
        if start < copied_to:
            continue
        pieces.append(text[copied_to:start])
        pieces.append("<" + kind + ">")
        copied_to = end
        count += 1
    pieces.append(text[copied_to:])
    return "".join(pieces), count


def main() -> None:
    mixed = pathlib.Path(sys.argv[1]).read_bytes()
    text = mixed.decode("utf-8")
    scrubbed, count = scrub(text)
    best = best_seconds(lambda: scrub(text), 3)
    print("mixed", count, fnv1a(scrubbed.encode("utf-8")), len(mixed) / best / 1e6, flush=True)
    adversarial = pathlib.Path(sys.argv[2]).read_bytes()[: int(sys.argv[3])].decode("utf-8")
    best = best_seconds(lambda: scrub(adversarial), 1)
    print("adversarial", len(adversarial), len(adversarial) / best / 1e6, flush=True)


if __name__ == "__main__":
    main()
