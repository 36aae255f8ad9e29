"""parse_xml_tags of many tags over a long reply: 10,000 tag names over a
400 KB text that holds each of them, beside a Python pass that finds every
tag of the lower-cased text with one regular expression (both are one pass:
a cost per tag name that scans the text shows as a ratio in the hundreds).
Milliseconds per call."""
import re

from harness import Result, best_seconds

import tarnwick.parsers as parsers


def reply(tag_count: int, size: int) -> tuple[str, list[str]]:
    tags = [f"field{index}" for index in range(tag_count)]
    parts = [f"<{tag}>value {index}</{tag}>" for index, tag in enumerate(tags)]
    body = " ".join(parts)
    filler = "x" * max(0, size - len(body))
    return filler + body, tags


def run() -> list[Result]:
    text, tags = reply(10_000, 400_000)
    found = parsers.parse_xml_tags(text, tags)
    assert found["field9999"] == "value 9999" and len(found) == len(tags)
    pattern = re.compile(r"<([^<>]*)>")

    def ours() -> None:
        parsers.parse_xml_tags(text, tags)

    def baseline() -> None:
        first = {}
        for match in pattern.finditer(text.lower()):
            first.setdefault(match.group(1), match.start())

    return [Result(f"parse_xml_tags, {len(tags)} tags over {len(text) // 1000} KB", "ms",
                   best_seconds(ours, repeats=5) * 1e3, "one regex pass over the text", best_seconds(baseline, repeats=5) * 1e3)]
