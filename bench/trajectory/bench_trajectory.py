"""evaluate_trajectory "subsequence" against rapidfuzz's LCSseq over the same
sequences, the tool names mapped to code points beforehand (outside the
baseline's timing; our figure includes reading the Python lists of names).
Both are bit-parallel: one word operation per 64 expected steps and actual
step. Trajectories of 10,000 and 30,000 calls over 40 tool names, the second
a copy of the first with a tenth of its calls changed. Scores are compared
first. Milliseconds per call."""
import random

from rapidfuzz.distance import LCSseq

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


def run() -> list[Result]:
    return [measure(10_000), measure(30_000)]
