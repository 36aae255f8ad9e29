"""evaluate_trajectory "subsequence" against rapidfuzz's LCSseq over the same
sequences, the tool names mapped to code points beforehand (outside the
baseline's timing; our figure includes reading the Python lists of names).
Both are bit-parallel: one word operation per 64 expected steps and actual
step. Trajectories of 10,000 and 30,000 calls over 40 tool names, the second
a copy of the first with a tenth of its calls changed. Scores are compared
first. Milliseconds per call.

evaluate_trajectory "levenshtein" is the character edit distance of the
names joined by U+001F (some 250,000 characters for 30,000 calls), against
rapidfuzz's Levenshtein.distance over the same joined texts, the joining and
the score's division inside its timing as in ours (which also reads the
lists). The same score, compared first. rapidfuzz computes every word of the
table; we compute a band around the diagonal that widens until the distance
lies inside it. A second row puts it against rapidfuzz over the names mapped
to code points (30,000 symbols): a lighter task and a different distance
(a changed name counts once, not once per differing character), so only
the time is compared."""
import random

from rapidfuzz.distance import LCSseq, Levenshtein

from harness import Result, best_seconds

from tarnwick.evaluators import evaluate_trajectory

TOOLS = [f"tool_{index}" for index in range(40)]


def trajectories(generator: random.Random, length: int) -> tuple[list[str], list[str]]:
    expected = [generator.choice(TOOLS) for _ in range(length)]
    actual = list(expected)
    for _ in range(length // 10):
        actual[generator.randrange(length)] = generator.choice(TOOLS)
    return actual, expected


def measure(length: int) -> Result:
    generator = random.Random(length)
    actual, expected = trajectories(generator, length)
    code_of = {name: chr(0x4E00 + index) for index, name in enumerate(TOOLS)}
    actual_text = "".join(code_of[name] for name in actual)
    expected_text = "".join(code_of[name] for name in expected)
    ours_score = evaluate_trajectory(actual, expected, "subsequence")
    theirs_score = LCSseq.similarity(actual_text, expected_text) / len(expected)
    assert ours_score == theirs_score, (ours_score, theirs_score)

    ours_best, theirs_best = float("inf"), float("inf")
    for _ in range(5):  # taking turns, so that a change of load falls on both
        ours_best = min(ours_best, best_seconds(lambda: evaluate_trajectory(actual, expected, "subsequence"), 1))
        theirs_best = min(theirs_best, best_seconds(lambda: LCSseq.similarity(actual_text, expected_text), 1))
    return Result(f"evaluate_trajectory subsequence, {length} calls", "ms/call", ours_best * 1e3,
                  "rapidfuzz LCSseq.similarity", theirs_best * 1e3)


def measure_levenshtein(length: int) -> list[Result]:
    generator = random.Random(length)
    actual, expected = trajectories(generator, length)

    def theirs() -> float:
        actual_text, expected_text = "\x1f".join(actual), "\x1f".join(expected)
        longer = max(len(actual_text), len(expected_text))
        return 1.0 - Levenshtein.distance(actual_text, expected_text) / longer

    code_of = {name: chr(0x4E00 + index) for index, name in enumerate(TOOLS)}
    actual_names = "".join(code_of[name] for name in actual)
    expected_names = "".join(code_of[name] for name in expected)
    assert evaluate_trajectory(actual, expected, "levenshtein") == theirs()

    ours_best, joined_best, names_best = float("inf"), float("inf"), float("inf")
    for _ in range(3):  # taking turns, so that a change of load falls on all
        ours_best = min(ours_best, best_seconds(lambda: evaluate_trajectory(actual, expected, "levenshtein"), 1))
        joined_best = min(joined_best, best_seconds(theirs, 1))
        names_best = min(names_best, best_seconds(lambda: Levenshtein.distance(actual_names, expected_names), 1))
    name = f"evaluate_trajectory levenshtein, {length} calls"
    return [Result(name, "ms/call", ours_best * 1e3, "rapidfuzz Levenshtein, joined names", joined_best * 1e3),
            Result(name, "ms/call", ours_best * 1e3, "rapidfuzz Levenshtein, names as code points", names_best * 1e3)]


def run() -> list[Result]:
    return [measure(10_000), measure(30_000), *measure_levenshtein(30_000)]
