"""levenshtein against rapidfuzz's Levenshtein.distance (the fastest peer:
bit-parallel over code points), both called in the same Python loop over
the same pairs. Results are compared pair by pair before timing.
Nanoseconds per pair for the short and near pairs, microseconds per pair
for the far ones.

What each side does, per pair: both take the two str objects, drop equal
ends and run Myers' bit-parallel step over the shorter text's words.
rapidfuzz (called without a score cutoff) computes every word of the table;
we compute a band around the diagonal that widens until the distance lies
inside it, and the whole table (less the corners no alignment of at most
the longer length can reach) when the distance is large, as it is for the
random pairs. Our steps run eight strips of 64 rows as the lanes of one
AVX-512 vector where the processor has it, four as the lanes of an AVX2
vector or in registers otherwise; rapidfuzz picks its own kernel.

The rows:
- 100,000 short pairs (1 to 60 code points of mixed scripts): one word.
- 300 pairs of 2,000 code points 100 edits apart: a narrow band.
- random pairs of 500 to 200,000 code points: a distance near the length,
  the whole table for both.
- one differing region inside a long shared middle: the texts share a
  middle of the given length but five random characters at each end and a
  region of half that length halfway, random in each, so no equal ends can
  be dropped, the lengths are equal and the distance is near half the
  length: a band that cannot be narrow, though most of its diagonals cost
  nothing."""
import random

from rapidfuzz.distance import Levenshtein

from harness import Result, best_seconds

import tarnwick.evaluators as evaluators

# ASCII, Latin-1, Greek, Cyrillic, CJK and emoji (beyond the BMP).
ALPHABET = "abcdefghijklmnopqrstuvwxyz" + "éüßñ" + "αβγδ" + "жзий" + "中文字段" + "😀🎉"

# Lengths of the far rows, with the pairs each takes: a few tenths of a
# second per side and repeat.
FAR_LENGTHS = [(500, 2000), (2_000, 200), (10_000, 10), (50_000, 1), (200_000, 1)]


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


def with_region(generator: random.Random, middle: str, region: int) -> str:
    half = len(middle) // 2
    return (random_text(generator, 5) + middle[:half] + random_text(generator, region) + middle[half:]
            + random_text(generator, 5))


def measure(name: str, pairs: list[tuple[str, str]], repeats: int, unit: str = "ns/pair") -> Result:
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
    per_pair = (1e9 if unit == "ns/pair" else 1e6) / len(pairs)
    return Result(name, unit, ours_best * per_pair, "rapidfuzz Levenshtein.distance", theirs_best * per_pair)


def far_rows(generator: random.Random) -> list[Result]:
    results = []
    for length, count in FAR_LENGTHS:
        repeats = 3 if length >= 50_000 else 5
        random_pairs = [(random_text(generator, length), random_text(generator, length + length // 10))
                        for _ in range(count)]
        results.append(measure(f"levenshtein, random, {length:,} code points", random_pairs, repeats, "us/pair"))
        region_pairs = []
        for _ in range(count):
            middle = random_text(generator, length)
            region_pairs.append((with_region(generator, middle, length // 2),
                                 with_region(generator, middle, length // 2)))
        results.append(measure(f"levenshtein, one region in a shared middle, {length:,} code points", region_pairs,
                               repeats, "us/pair"))
    return results


def run() -> list[Result]:
    generator = random.Random(2024)
    short = [(random_text(generator, generator.randrange(1, 61)), random_text(generator, generator.randrange(1, 61)))
             for _ in range(100_000)]
    long_near = []
    for _ in range(300):
        text = random_text(generator, 2000)
        long_near.append((text, edited(generator, text, 100)))
    return [measure("levenshtein, 100,000 pairs of 1-60 code points, mixed scripts", short, 5),
            measure("levenshtein, 300 pairs of 2,000 code points, 100 edits apart", long_near, 5),
            *far_rows(generator)]
