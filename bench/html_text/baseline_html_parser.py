"""Baseline of the HTML text benchmark: the same extraction written over
Python's `html.parser` (scripts, styles, comments and, when stripping, nav,
header, footer and aside elements dropped; block tags as line breaks; every
other tag as a space; references kept as written; the same white-space rules).
On well-formed markup, such as the benchmark's page, it gives the same text.

    python3 baseline_html_parser.py <page file> <strip 0|1>

Prints "<FNV-1a of the text's UTF-8 bytes> <MB/s>"."""
from __future__ import annotations

import html.parser
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import best_seconds, fnv1a  # noqa: E402

BLOCK = {"br", "p", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "section", "article"}
ALWAYS_DROPPED = {"script", "style"}
BOILERPLATE = {"nav", "header", "footer", "aside"}


class Extractor(html.parser.HTMLParser):
    def __init__(self, strip: bool) -> None:
        super().__init__(convert_charrefs=False)
        self.dropped = ALWAYS_DROPPED | (BOILERPLATE if strip else set())
        self.skipping: str | None = None
        self.depth = 0
        self.out: list[str] = []

    def handle_starttag(self, tag, attrs):
        if self.skipping is not None:
            self.depth += tag == self.skipping
            return
        if tag in self.dropped:
            self.skipping, self.depth = tag, 1
            self.out.append(" ")
            return
        self.out.append("\n" if tag in BLOCK else " ")

    def handle_startendtag(self, tag, attrs):
        if self.skipping is None:
            self.out.append("\n" if tag in BLOCK else " ")

    def handle_endtag(self, tag):
        if self.skipping is not None:
            if tag == self.skipping:
                self.depth -= 1
                if self.depth == 0:
                    self.skipping = None
            return
        self.out.append("\n" if tag in BLOCK else " ")

    def handle_data(self, data):
        if self.skipping is None:
            self.out.append(data)

    def handle_entityref(self, name):
        if self.skipping is None:
            self.out.append(f"&{name};")

    def handle_charref(self, name):
        if self.skipping is None:
            self.out.append(f"&#{name};")

    def handle_comment(self, data):
        if self.skipping is None:
            self.out.append(" ")


def normalize(text: str) -> str:
    text = re.sub(r"[ \t]{2,}", " ", text)
    text = "\n".join(line.strip() for line in text.split("\n"))
    return re.sub(r"\n{3,}", "\n\n", text).strip()


def html_to_text(page: str, strip: bool) -> str:
    extractor = Extractor(strip)
    extractor.feed(page)
    extractor.close()
    return normalize("".join(extractor.out))


def main() -> None:
    page = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
    strip = sys.argv[2] == "1"
    text = html_to_text(page, strip)
    seconds = best_seconds(lambda: html_to_text(page, strip), repeats=3)
    print(fnv1a(text.encode("utf-8")), len(page.encode("utf-8")) / seconds / 1e6)


if __name__ == "__main__":
    main()
