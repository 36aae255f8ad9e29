"""exact_match's trim against str.strip, both called from the same Python
loop on the same texts: 20 MB of U+3000 (IDEOGRAPHIC SPACE) around a word,
the case whose white space is three bytes each in UTF-8, and short answers
padded with mixed ASCII and non-ASCII white space. The baseline compares
`a.strip().casefold() == b.strip().casefold()` (Python's strip removes the
same White_Space characters). Results are compared before timing.
Nanoseconds per call."""
from harness import Result, best_seconds

import tarnwick.evaluators as evaluators

PADDING = " \t\u3000\u00a0\u2003\n"


def baseline(actual: str, expected: str) -> bool:
    return actual.strip().casefold() == expected.strip().casefold()


def measure(name: str, pairs: list[tuple[str, str]], repeats: int) -> Result:
    ours_function = evaluators.exact_match
    assert [ours_function(a, b) for a, b in pairs] == [baseline(a, b) for a, b in pairs]

    def ours():
        for a, b in pairs:
            ours_function(a, b)

    def theirs():
        for a, b in pairs:
            baseline(a, b)

    # Taking turns, so that a change of load falls on both.
    ours_best, theirs_best = float("inf"), float("inf")
    for _ in range(repeats):
        ours_best = min(ours_best, best_seconds(ours, repeats=1))
        theirs_best = min(theirs_best, best_seconds(theirs, repeats=1))
    per_call = 1e9 / len(pairs)
    return Result(name, "ns/call", ours_best * per_call, "str.strip + casefold", theirs_best * per_call)


def run() -> list[Result]:
    spaces = "\u3000" * (20_000_000 // 3 // 2)
    huge = [(spaces + "answer" + spaces, "Answer")]
    short = [(f"{PADDING[: index % 6]}answer {index}{PADDING[index % 6:]}", f"ANSWER {index}") for index in range(100_000)]
    return [measure("exact_match, 20 MB of U+3000 around a word", huge, 3),
            measure("exact_match, 100,000 short answers padded with white space", short, 5)]
