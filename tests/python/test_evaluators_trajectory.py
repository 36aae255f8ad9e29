"""evaluate_trajectory: the four policies against oracles of their rules (a
set count, equality, a longest common subsequence, rapidfuzz over the joined
names), the entry forms, and the order of the checks."""
import os
import random
import signal
import threading
import time

import pytest
from rapidfuzz.distance import Levenshtein as RapidLevenshtein

from tarnwick.evaluators import evaluate_trajectory
from thread_ticks import ticks_while

POLICIES = ["contains_all", "exact_order", "subsequence", "levenshtein"]


def lcs(a, b):
    previous = [0] * (len(b) + 1)
    for x in a:
        current = [0]
        for j, y in enumerate(b, 1):
            current.append(previous[j - 1] + 1 if x == y else max(previous[j], current[j - 1]))
        previous = current
    return previous[-1]


def oracle(actual, expected, policy):
    if policy == "contains_all":
        return 1.0 if not expected else sum(name in set(actual) for name in expected) / len(expected)
    if policy == "exact_order":
        return 1.0 if actual == expected else 0.0
    if policy == "subsequence":
        return 1.0 if not expected else lcs(actual, expected) / len(expected)
    if not actual and not expected:
        return 1.0
    joined_actual, joined_expected = "\x1f".join(actual), "\x1f".join(expected)
    longest = max(len(joined_actual), len(joined_expected))
    return 1.0 if longest == 0 else 1.0 - RapidLevenshtein.distance(joined_actual, joined_expected) / longest


def test_surface():
    assert evaluate_trajectory.__text_signature__ == '(actual, expected, policy="subsequence")'
    assert evaluate_trajectory.__doc__.startswith("Score an agent trajectory against an expected one.")
    for policy in POLICIES:
        assert f'"{policy}"' in evaluate_trajectory.__doc__


@pytest.mark.parametrize("actual, expected, policy, score", [
    (["search", "fetch"], ["fetch", "search", "write"], "contains_all", 0.6666666666666666),
    (["search"], ["search", "search"], "contains_all", 1.0),
    (["x"], [], "contains_all", 1.0),
    ([], ["x"], "contains_all", 0.0),
    (["fetch", "search"], ["search", "fetch"], "exact_order", 0.0),
    ([], [], "exact_order", 1.0),
    ([], ["x"], "exact_order", 0.0),
    (["plan", "search", "fetch", "answer"], ["search", "answer"], "subsequence", 1.0),
    (["plan", "search", "fetch", "answer"], ["answer", "search"], "subsequence", 0.5),
    (["x"], [], "subsequence", 1.0),
    ([], ["x"], "subsequence", 0.0),
    (["search", "fetch"], ["search"], "levenshtein", 0.5),
    ([], [], "levenshtein", 1.0),
    ([""], [], "levenshtein", 1.0),
    (["", ""], [], "levenshtein", 0.0),
    (["é"], ["e"], "levenshtein", 0.0),
    (["Search"], ["search"], "contains_all", 0.0),
    ([" search"], ["search"], "subsequence", 0.0),
])
def test_policies(actual, expected, policy, score):
    assert evaluate_trajectory(actual, expected, policy) == score


def test_default_policy_is_subsequence():
    assert evaluate_trajectory(["a", "b"], ["b", "a"]) == 0.5


@pytest.mark.parametrize("policy", POLICIES)
def test_random_trajectories_against_oracles(policy):
    generator = random.Random(policy)
    names = ["search", "fetch", "write", "ölç", "検索", "🔧", ""]
    for _ in range(300):
        actual = [generator.choice(names) for _ in range(generator.randrange(0, 8))]
        expected = [generator.choice(names) for _ in range(generator.randrange(0, 8))]
        score = evaluate_trajectory(actual, expected, policy)
        assert score == pytest.approx(oracle(actual, expected, policy), abs=0, rel=1e-15)
        assert 0.0 <= score <= 1.0


def test_entry_forms_give_the_same_steps():
    forms = ["search", {"tool": "search"}, {"tool": "search", "input": {"q": [1, None]}}, {"tool": "search", "input": None},
             {"tool": "search", "other": 1}]
    for form in forms:
        assert evaluate_trajectory([form, "fetch"], ["search", "fetch"], "exact_order") == 1.0

    class Entry(dict):
        pass

    class Entries(list):
        pass

    assert evaluate_trajectory(Entries([Entry(tool="a")]), ["a"], "exact_order") == 1.0


@pytest.mark.parametrize("call, error, message", [
    (lambda: evaluate_trajectory(("a",), []), TypeError, "argument 'actual': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: evaluate_trajectory([], "a"), TypeError, "argument 'expected': 'str' object cannot be converted to 'PyList'"),
    (lambda: evaluate_trajectory([], [], None), TypeError,
     "argument 'policy': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: evaluate_trajectory([], [], 1), TypeError, "argument 'policy': 'int' object cannot be converted to 'PyString'"),
    (lambda: evaluate_trajectory([1], [], "nope"), ValueError, "trajectory entries must be str or dict"),
    (lambda: evaluate_trajectory(["a"], [("a",)], "nope"), ValueError, "trajectory entries must be str or dict"),
    (lambda: evaluate_trajectory([{"name": "a"}], []), ValueError, "trajectory dict missing `tool` key"),
    (lambda: evaluate_trajectory([{"tool": 1}], []), TypeError, "'int' object cannot be converted to 'PyString'"),
    (lambda: evaluate_trajectory([], [], "Subsequence"), ValueError,
     "unknown policy `Subsequence`; expected one of contains_all, exact_order, subsequence, levenshtein"),
    (lambda: evaluate_trajectory([], [], "contains-all"), ValueError,
     "unknown policy `contains-all`; expected one of contains_all, exact_order, subsequence, levenshtein"),
    (lambda: evaluate_trajectory([], []), None, None),
])
def test_errors_in_check_order(call, error, message):
    if error is None:
        assert call() == 1.0
        return
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_input_conversion_errors_pass_unchanged():
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        evaluate_trajectory([{"tool": "a", "input": cyclic}], [])

    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        evaluate_trajectory([{"tool": "a", "input": Unprintable()}], [])


def long_trajectories(length):
    generator = random.Random(7)
    names = [f"tool_{index}" for index in range(50)]
    return [generator.choice(names) for _ in range(length)], [generator.choice(names) for _ in range(length)]


def test_long_trajectories_let_other_threads_run():
    # Long enough that the bit-parallel subsequence still takes a few tenths
    # of a second, over which a thread that never got the lock shows no tick.
    actual, expected = long_trajectories(100_000)
    score, ticks = ticks_while(lambda: evaluate_trajectory(actual, expected))
    assert 0.0 < score <= 1.0
    assert ticks > 0


def test_ctrl_c_stops_a_score_of_long_trajectories():
    # Minutes of work for the subsequence's table of 200,000 by 200,000.
    actual, expected = long_trajectories(200_000)
    started = time.monotonic()

    def interrupt():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        try:
            evaluate_trajectory(actual, expected, "subsequence")
        finally:
            ended = time.monotonic()
            sender.join()
    assert ended - started < 0.3 + 1.0
