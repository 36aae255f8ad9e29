"""exact_match's trim against str.strip, both called from the same Python
loop on the same texts: 20 MB of U+3000 (IDEOGRAPHIC SPACE) around a word,
the case whose white space is three bytes each in UTF-8, and short answers
padded with mixed ASCII and non-ASCII white space. The baseline compares
`a.strip().casefold() == b.strip().casefold()` (Python's strip removes the
same White_Space characters). Results are compared before timing.
Nanoseconds per call."""
import itertools

from harness import Result, paired_best_per_call_with_cpu

import tarnwick.evaluators as evaluators

PADDING = " \t\u3000\u00a0\u2003\n"


def baseline(actual: str, expected: str) -> bool:
    return actual.strip().casefold() == expected.strip().casefold()


def measure(name: str, pairs: list[tuple[str, str]], repeats: int) -> Result:
    ours_function = evaluators.exact_match
    assert [ours_function(a, b) for a, b in pairs] == [baseline(a, b) for a, b in pairs]

    def ours(count: int) -> None:
        for a, b in itertools.islice(pairs, count):
            ours_function(a, b)

    def theirs(count: int) -> None:
        for a, b in itertools.islice(pairs, count):
            baseline(a, b)

    (ours_ns, ours_cpu), (theirs_ns, theirs_cpu) = paired_best_per_call_with_cpu(ours, theirs, len(pairs), repeats)
    return Result(name, "ns/call", ours_ns, "str.strip + casefold", theirs_ns, ours_cpu, theirs_cpu)


def run() -> list[Result]:
    spaces = "\u3000" * (20_000_000 // 3 // 2)
    huge = [(spaces + "answer" + spaces, "Answer")]
    short = [(f"{PADDING[: index % 6]}answer {index}{PADDING[index % 6:]}", f"ANSWER {index}") for index in range(100_000)]
    return [measure("exact_match, 20 MB of U+3000 around a word", huge, 3),
            measure("exact_match, 100,000 short answers padded with white space", short, 5)]
