"""levenshtein against rapidfuzz's Levenshtein.distance (the fastest peer:
bit-parallel over code points), both called in the same Python loop over
the same pairs: 100,000 short pairs (1 to 60 code points of mixed scripts),
and 300 pairs of 2,000 code points that differ by 100 edits (the case a full
table of n*m cells would take about a hundred times longer on). Results are
compared pair by pair before timing. Nanoseconds per pair."""
import random

from rapidfuzz.distance import Levenshtein

from harness import Result, best_seconds

import tarnwick.evaluators as evaluators

# ASCII, Latin-1, Greek, Cyrillic, CJK and emoji (beyond the BMP).
ALPHABET = "abcdefghijklmnopqrstuvwxyz" + "éüßñ" + "αβγδ" + "жзий" + "中文字段" + "😀🎉"


def random_text(generator: random.Random, length: int) -> str:
    return "".join(generator.choice(ALPHABET) for _ in range(length))


def edited(generator: random.Random, text: str, edits: int) -> str:
    characters = list(text)
    for _ in range(edits):
        position = generator.randrange(len(characters))
        kind = generator.randrange(3)
        if kind == 0:
            characters.insert(position, generator.choice(ALPHABET))
        elif kind == 1:
            del characters[position]
        else:
            characters[position] = generator.choice(ALPHABET)
    return "".join(characters)


def measure(name: str, pairs: list[tuple[str, str]], repeats: int) -> Result:
    ours_function, theirs_function = evaluators.levenshtein, Levenshtein.distance
    assert [ours_function(a, b) for a, b in pairs] == [theirs_function(a, b) for a, b in pairs]

    def ours():
        for a, b in pairs:
            ours_function(a, b)

    def theirs():
        for a, b in pairs:
            theirs_function(a, b)

    # Taking turns, so that a change of load falls on both.
    ours_best, theirs_best = float("inf"), float("inf")
    for _ in range(repeats):
        ours_best = min(ours_best, best_seconds(ours, repeats=1))
        theirs_best = min(theirs_best, best_seconds(theirs, repeats=1))
    per_pair = 1e9 / len(pairs)
    return Result(name, "ns/pair", ours_best * per_pair, "rapidfuzz Levenshtein.distance", theirs_best * per_pair)


def run() -> list[Result]:
    generator = random.Random(2024)
    short = [(random_text(generator, generator.randrange(1, 61)), random_text(generator, generator.randrange(1, 61)))
             for _ in range(100_000)]
    long_near = []
    for _ in range(300):
        text = random_text(generator, 2000)
        long_near.append((text, edited(generator, text, 100)))
    return [measure("levenshtein, 100,000 pairs of 1-60 code points, mixed scripts", short, 5),
            measure("levenshtein, 300 pairs of 2,000 code points, 100 edits apart", long_near, 5)]
