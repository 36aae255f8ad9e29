"""The metric functions of tarnwick.evaluators: the edge cases of their rules,
non-ASCII traps (White_Space, full lower-casing, code points), and oracles:
rapidfuzz for edit distances, python-stdnum for Luhn, numpy float32 for the
single-precision formulas, Python's json with strict hooks for validity."""
import json
import math
import os
import random
import resource
import signal
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from rapidfuzz.distance import Levenshtein as RapidLevenshtein
from stdnum import luhn as stdnum_luhn

import tarnwick
from tarnwick import evaluators as ev

from thread_ticks import ticks_while

METRICS = ["exact_match", "exact_match_strict", "levenshtein", "levenshtein_ratio", "jaccard_similarity",
           "regex_match", "json_validity", "embedding_cosine", "contains_all", "contains_any"]
# Characters of several scripts and widths: ASCII, Latin-1, Greek, CJK, emoji (outside the BMP).
ALPHABET = "abcde" + "éßü" + "αβγ" + "中文字" + "😀🎉"


def test_submodule_entries():
    assert sys.modules["tarnwick.evaluators"] is tarnwick.evaluators
    assert ev.__name__ == "evaluators"
    assert "evaluators" in tarnwick.__all__
    assert ev.__all__[:10] == METRICS
    assert ev.__all__.index("PiiScrubber") == ev.__all__.index("luhn_valid") - 1
    for name in METRICS + ["luhn_valid", "evaluate_trajectory"]:
        function = getattr(ev, name)
        assert function.__module__ == "tarnwick.evaluators"  # the module's own rule: pickle finds them
        assert function.__doc__.splitlines()[0] and function.__text_signature__
    assert ev.PiiScrubber.__module__ == "tarnwick.evaluators"


@pytest.mark.parametrize("name, first_line", [
    ("exact_match", "Exact match (trim + case-fold)."),
    ("exact_match_strict", "Strict byte-equal match."),
    ("levenshtein", "Raw Levenshtein edit distance (number of single-char edits)."),
    ("levenshtein_ratio", "Levenshtein ratio in `[0.0, 1.0]`."),
    ("jaccard_similarity", "Jaccard token-set similarity in `[0.0, 1.0]`."),
    ("regex_match", "Returns True if the regex pattern matches anywhere in `text`."),
    ("json_validity", "True if `text` parses as valid JSON."),
    ("embedding_cosine", "Cosine similarity of two equal-length embedding vectors."),
    ("contains_all", "True if every substring in `needles` appears in `text`."),
    ("contains_any", "True if at least one substring in `needles` appears in `text`."),
])
def test_docstrings_begin_with_their_rule(name, first_line):
    assert getattr(ev, name).__doc__.startswith(first_line)


@pytest.mark.parametrize("a, b, distance", [
    ("flaw", "lawn", 2), ("", "abc", 3), ("abc", "", 3), ("", "", 0), ("naïve", "naive", 1),
    ("😀", "😁", 1), ("😀a", "a", 1), ("kitten", "sitting", 3),
    ("\u00e9", "e\u0301", 2),  # composed against decomposed: no normalisation
])
def test_levenshtein_counts_code_points(a, b, distance):
    assert ev.levenshtein(a, b) == distance
    assert ev.levenshtein(a=a, b=b) == distance


def random_text(generator: random.Random, length: int, alphabet: str = ALPHABET) -> str:
    return "".join(generator.choice(alphabet) for _ in range(length))


def edited(generator: random.Random, text: str, edits: int, alphabet: str = ALPHABET) -> str:
    characters = list(text)
    for _ in range(edits):
        position = generator.randrange(len(characters) + 1)
        kind = generator.randrange(3)
        if kind == 0 or not characters or position == len(characters):
            characters.insert(position, generator.choice(alphabet))
        elif kind == 1:
            del characters[position]
        else:
            characters[position] = generator.choice(alphabet)
    return "".join(characters)


@pytest.mark.parametrize("lengths", [(63, 65), (64, 64), (65, 63), (127, 129), (128, 128), (129, 1), (1, 200)])
def test_levenshtein_against_rapidfuzz_at_word_edges(lengths):
    generator = random.Random(hash(lengths))
    for alphabet in (ALPHABET, "ab", "a中😀"):
        for _ in range(40):
            a = random_text(generator, lengths[0] + generator.randrange(-1, 2), alphabet)
            b = random_text(generator, lengths[1] + generator.randrange(-1, 2), alphabet)
            assert ev.levenshtein(a, b) == RapidLevenshtein.distance(a, b), (a, b)


@pytest.mark.parametrize("length, edits", [(300, 5), (2000, 100), (2000, 600), (5000, 40), (700, 1500)])
def test_levenshtein_of_long_near_texts_against_rapidfuzz(length, edits):
    # Near texts take the banded path, which must stay exact however far the
    # edits push the distance.
    generator = random.Random(length * 7919 + edits)
    for alphabet in (ALPHABET, "ab"):
        for _ in range(5):
            a = random_text(generator, length, alphabet)
            b = edited(generator, a, edits, alphabet)
            assert ev.levenshtein(a, b) == RapidLevenshtein.distance(a, b)
            assert ev.levenshtein(b, a + "x" * 70) == RapidLevenshtein.distance(b, a + "x" * 70)


def with_region(generator: random.Random, middle: str, region: int, alphabet: str = ALPHABET) -> str:
    """`middle` with `region` random characters inserted halfway and five
    random ones at each end (so that no equal ends can be dropped)."""
    half = len(middle) // 2
    return (random_text(generator, 5, alphabet) + middle[:half] + random_text(generator, region, alphabet)
            + middle[half:] + random_text(generator, 5, alphabet))


def edge_pair(name: str) -> tuple[str, str]:
    generator = random.Random(name)
    if name == "equal":
        text = random_text(generator, 3000)
        return text, text
    if name == "one character":
        return "😀", "a"
    if name == "all different":
        return "a" * 700, "b" * 1300
    if name == "astral only":
        return random_text(generator, 900, "😀🎉🐍𝄞"), random_text(generator, 1000, "😀🎉🐍𝄞")
    if name.startswith("region"):  # e.g. "region 3000 900 100": middle, one region, the other
        middle, first, second = (int(part) for part in name.split()[1:])
        shared = random_text(generator, middle)
        return with_region(generator, shared, first), with_region(generator, shared, second)
    # "lengths A B": random texts across the edges of words and of groups of strips
    first, second = (int(part) for part in name.split()[1:])
    return random_text(generator, first, "ab中😀"), random_text(generator, second, "ab中😀")


EDGE_PAIRS = ["equal", "one character", "all different", "astral only",
              "region 3000 900 100", "region 3000 100 900", "region 600 40 0", "region 20000 5000 3000",
              *(f"lengths {length} {length + extra}" for length in (63, 64, 65, 255, 256, 257, 511, 512, 513, 1023,
                                                                   1024, 1025) for extra in (0, 1, 70))]


@pytest.mark.parametrize("name", EDGE_PAIRS)
def test_levenshtein_edge_cases_against_rapidfuzz(name):
    a, b = edge_pair(name)
    assert ev.levenshtein(a, b) == RapidLevenshtein.distance(a, b)
    assert ev.levenshtein(b, a) == RapidLevenshtein.distance(b, a)


@settings(max_examples=300, deadline=None)
@given(seed=st.integers(0, 2**32), length=st.integers(0, 3000), edits=st.integers(0, 400),
       alphabet=st.sampled_from(["ab", "abcdefghijklmnopqrstuvwxyz", ALPHABET, "".join(map(chr, range(0x4E00, 0x5600)))]),
       shape=st.sampled_from(["random", "edited", "region"]))
def test_levenshtein_equals_rapidfuzz(seed, length, edits, alphabet, shape):
    # Random texts (large distances: the whole table), edited copies (near:
    # narrow bands, some failing and widening) and one differing region in a
    # shared middle (a band that fails in one place).
    generator = random.Random(seed)
    a = random_text(generator, length, alphabet)
    if shape == "random":
        b = random_text(generator, generator.randrange(length + 100), alphabet)
    elif shape == "edited":
        b = edited(generator, a, edits, alphabet)
    else:
        a, b = with_region(generator, a, edits, alphabet), with_region(generator, a, edits // 3, alphabet)
    assert ev.levenshtein(a, b) == RapidLevenshtein.distance(a, b)


@settings(max_examples=300, deadline=None)
@given(st.text(max_size=150), st.text(max_size=150))
def test_levenshtein_of_any_short_texts_equals_rapidfuzz(a, b):
    assert ev.levenshtein(a, b) == RapidLevenshtein.distance(a, b)


def test_levenshtein_of_texts_of_many_distinct_characters():
    # 100,000 distinct characters: a table of one word per character and
    # block would take 1.25 GB; the distance is still exact and memory small.
    distinct = "".join(chr(0x10000 + index) for index in range(100_000))
    generator = random.Random(9)
    near = edited(generator, distinct, 200, distinct[:1000])
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert ev.levenshtein(distinct, near) == RapidLevenshtein.distance(distinct, near)
    shuffled = list(distinct[:20_000])
    generator.shuffle(shuffled)
    assert ev.levenshtein(distinct[:20_000], "".join(shuffled)) == RapidLevenshtein.distance(
        distinct[:20_000], "".join(shuffled))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 200_000  # KiB


def test_levenshtein_of_long_texts_lets_other_threads_run():
    a = random_text(random.Random(1), 30_000, "abcd")
    b = random_text(random.Random(2), 30_000, "abcd")
    distance, ticks = ticks_while(lambda: ev.levenshtein(a, b))
    assert distance == RapidLevenshtein.distance(a, b)
    assert ticks > 0


def test_ctrl_c_stops_a_long_levenshtein():
    a = random_text(random.Random(3), 300_000, "abcd")
    b = random_text(random.Random(4), 300_000, "abcd")
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        try:
            ev.levenshtein(a, b)
        finally:
            ended = time.monotonic()
            sender.join()
    assert ended - sent[0] < 1.0


@pytest.mark.parametrize("a, b, ratio", [
    ("", "", 1.0), ("abc", "", 0.0), ("", "abc", 0.0), ("flaw", "lawn", 0.5), ("abc", "abd", 0.6666666865348816),
    ("😀😀😀", "😀😀", 0.6666666865348816),
])
def test_levenshtein_ratio(a, b, ratio):
    assert ev.levenshtein_ratio(a, b) == ratio


def test_levenshtein_ratio_is_single_precision():
    generator = random.Random(5)
    for _ in range(200):
        a = random_text(generator, generator.randrange(0, 40))
        b = random_text(generator, generator.randrange(1, 40))
        longer = np.float32(max(len(a), len(b)))
        expected = float((longer - np.float32(RapidLevenshtein.distance(a, b))) / longer)
        assert ev.levenshtein_ratio(a, b) == expected


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2007\u200a\u2028\u2029\u202f\u205f\u3000"
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\u200b\u180e\ufeff"


@pytest.mark.parametrize("a, b, similarity", [
    ("", "  ", 1.0), ("the cat sat", "The cat", 0.6666666865348816), ("a a b", "B A", 1.0), ("cat.", "cat", 0.0),
    ("x", "", 0.0), ("", "x", 0.0),
    ("İ", "i̇", 1.0),  # full mapping: capital I with dot above lowers to i + combining dot
    ("İ", "i", 0.0),  # not the Turkish locale's rule
    ("ΟΔΟΣ", "οδος", 1.0), ("ΟΔΟΣ", "οδοσ", 0.0),  # final sigma within the word
    ("ΣΑ ΟΔΟΣ", "σα οδος", 1.0),
    ("STRASSE", "strasse", 1.0), ("ß", "SS", 0.0), ("\u212a", "k", 1.0),  # the Kelvin sign lowers to k
])
def test_jaccard_similarity(a, b, similarity):
    assert ev.jaccard_similarity(a, b) == similarity


@pytest.mark.parametrize("separator", list(WHITE_SPACE))
def test_jaccard_splits_at_every_white_space(separator):
    assert ev.jaccard_similarity(f"a{separator}b", "b a") == 1.0


@pytest.mark.parametrize("joiner", list(NOT_WHITE_SPACE))
def test_jaccard_does_not_split_at_other_controls(joiner):
    assert ev.jaccard_similarity(f"a{joiner}b", "a b") == 0.0


@pytest.mark.parametrize("actual, expected, matches", [
    ("  Hello\n", "hello", True), ("É", "é", False), ("\u3000ok\xa0", "OK", True), ("\u200bok", "ok", False),
    ("\u212a", "k", False), ("ß", "SS", False), ("STRAßE", "straße", True), ("", " \t", True), ("a b", "a  b", False),
])
def test_exact_match(actual, expected, matches):
    assert ev.exact_match(actual, expected) is matches
    assert ev.exact_match_strict(actual, expected) is (actual == expected)


@pytest.mark.parametrize("space", list(WHITE_SPACE))
def test_exact_match_trims_every_white_space_at_both_ends(space):
    assert ev.exact_match(f"{space}{space}ok{space}", f"OK{space}{space}")
    assert ev.exact_match(space * 1000, "")
    assert not ev.exact_match(f"o{space}k", "ok")


@pytest.mark.parametrize("other", list(NOT_WHITE_SPACE))
def test_exact_match_keeps_other_characters_at_the_ends(other):
    assert not ev.exact_match(f"{other}ok", "ok")
    assert not ev.exact_match(f"ok{other}", "ok")


@pytest.mark.parametrize("text, pattern, matches", [
    ("order 66", r"\d+", True), ("abc", "^b", False), ("", "", True), ("ABC", "(?i)abc", True),
    ("a\nb", "^b", False), ("a\nb", "(?m)^b$", True), ("ab\n", "b$", False), ("a\nb", "a.b", False),
    ("a\nb", "(?s)a.b", True), ("٣", r"\d", True), ("naïve", r"^\w+$", True),
])
def test_regex_match(text, pattern, matches):
    assert ev.regex_match(text, pattern) is matches


@pytest.mark.parametrize("pattern", ["(", "a(?=b)", "(a)\\1", "[z-a]"])
def test_regex_match_refuses_bad_patterns(pattern):
    with pytest.raises(ValueError, match=r"^parse error: invalid regex `" + __import__("re").escape(pattern) + "`: .+"):
        ev.regex_match("ab", pattern)


def test_regex_match_is_linear_on_hostile_patterns():
    started = time.perf_counter()
    assert ev.regex_match("a" * 30 + "!", "^(a+)+$") is False
    assert time.perf_counter() - started < 1.0


def strict_json(text: str) -> bool:
    """Python's json, made as strict as the rule: no NaN or infinities, finite
    numbers, no lone surrogates in strings or keys, depth at most 127, only
    the four JSON white-space characters around the value."""
    def finite(number: str) -> float:
        value = float(number)
        if math.isinf(value):
            raise ValueError(number)
        return value

    def integer(number: str) -> int:
        finite(number)
        return int(number)

    def reject(name: str):
        raise ValueError(name)

    def no_surrogates(value):
        if isinstance(value, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
                raise ValueError("surrogate")
        elif isinstance(value, list):
            for item in value:
                no_surrogates(item)
        elif isinstance(value, dict):
            for key, item in value.items():
                no_surrogates(key)
                no_surrogates(item)

    def depth(value) -> int:
        if isinstance(value, list):
            return 1 + max((depth(item) for item in value), default=0)
        if isinstance(value, dict):
            return 1 + max((depth(item) for item in value.values()), default=0)
        return 0

    if text != text.strip(" \t\n\r") and text.strip(" \t\n\r") != text.strip():
        return False
    try:
        value = json.loads(text, parse_float=finite, parse_int=integer, parse_constant=reject)
        no_surrogates(value)
        return depth(value) <= 127
    except (ValueError, RecursionError):
        return False


JSON_TEXTS = [
    "{}", "[]", "1", " 1 ", "\n{\"a\": [1, 2]}\r\n", "\"x\"", "true", "null", "-0", "1.5e3", "", "  ", "{}x", "[1,]",
    "{\"a\":1,}", "NaN", "Infinity", "-Infinity", "1e400", "-1e400", "1e-400", "1" * 400, "1.7976931348623157e308",
    "1.7976931348623159e308", "'x'", "// c\n1", "\"\\ud800\"", "{\"\\udc00\": 1}", "\"\\ud83d\\ude00\"", "\"😀\"",
    "01", "1.", ".5", "+1", "\"\\x41\"", "\"a\tb\"", "\u00a01", "1\u3000", "\ufeff1", "[1] [2]", "{\"a\" 1}",
    "[" * 127 + "]" * 127, "[" * 128 + "]" * 128, "{\"a\":" * 127 + "1" + "}" * 127, "{\"a\":" * 128 + "1" + "}" * 128,
    "[" * 1_000_000,
]


@pytest.mark.parametrize("text", JSON_TEXTS, ids=range(len(JSON_TEXTS)))
def test_json_validity_against_strict_python_json(text):
    assert ev.json_validity(text) is strict_json(text)


def test_json_validity_edges_of_the_rule():
    assert ev.json_validity("[" * 127 + "]" * 127) and not ev.json_validity("[" * 128 + "]" * 128)
    assert not ev.json_validity("1e400") and ev.json_validity("1e-400")
    assert not ev.json_validity("\"\\ud800\"") and not ev.json_validity("[" * 1_000_000)


def cosine_oracle(a, b) -> float:
    """Index-order single-precision accumulation, each product rounded."""
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)
    dot, squares_a, squares_b = np.float32(0), np.float32(0), np.float32(0)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        for x, y in zip(a, b):
            dot = np.float32(dot + np.float32(x * y))
            squares_a = np.float32(squares_a + np.float32(x * x))
            squares_b = np.float32(squares_b + np.float32(y * y))
        if len(a) == 0 or squares_a == 0 or squares_b == 0:
            return 0.0
        return float(np.float32(dot / np.float32(np.sqrt(squares_a) * np.sqrt(squares_b))))


@pytest.mark.parametrize("size", [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 384, 768, 1024, 1535, 1536])
def test_embedding_cosine_bit_for_bit(size):
    generator = np.random.default_rng(size)
    for _ in range(5):
        a = generator.normal(size=size).astype(np.float64).tolist()
        b = generator.normal(size=size).astype(np.float64).tolist()
        ours = ev.embedding_cosine(a, b)
        assert ours == cosine_oracle(a, b)
        assert struct_bits(ours) == struct_bits(cosine_oracle(a, b))


def struct_bits(value: float) -> bytes:
    return np.float64(value).tobytes()


@pytest.mark.parametrize("a, b, expected", [
    ([], [], 0.0), ([0, 0], [1, 2], 0.0), ([1, 2, 3], [4, 5, 6], 0.9746317863464355), ((1.0,), (2.0,), 1.0),
    ([1e-30, 1e-30], [1e-30, 1e-30], 0.0),  # the squares underflow to zero
])
def test_embedding_cosine_cases(a, b, expected):
    assert ev.embedding_cosine(a, b) == expected


def test_embedding_cosine_overflow_and_nan():
    assert math.isnan(ev.embedding_cosine([1e30, 1.0], [1e30, 1.0]))  # squares overflow: inf / inf
    assert math.isnan(ev.embedding_cosine([float("nan")], [1.0]))


def test_embedding_cosine_rounds_items_to_single_precision():
    class Index:
        def __index__(self):
            return 3

    assert ev.embedding_cosine([0.1, Index()], [0.1, 3]) == cosine_oracle([0.1, 3], [0.1, 3])


def test_embedding_cosine_length_mismatch():
    with pytest.raises(ValueError, match=r"^invalid input: embedding_cosine: length mismatch 2 vs 3$"):
        ev.embedding_cosine([1, 2], [1, 2, 3])


@pytest.mark.parametrize("text, needles, all_, any_", [
    ("hello world", ["world", "hello"], True, True), ("Hello", ["hello"], False, False), ("x", [], True, False),
    ("", [""], True, True), ("abc", ("z", "b"), False, True), ("中文", ["文"], True, True),
])
def test_contains(text, needles, all_, any_):
    assert ev.contains_all(text, needles) is all_
    assert ev.contains_any(text, needles) is any_


@pytest.mark.parametrize("digits, valid", [
    ("4111 1111 1111 1111", True), ("4111-1111-1111-1111", True), ("4111 1111 1111 1112", False),
    ("79927398713", False), ("", False), ("no digits", False), ("4" + "0" * 18, False), ("٤١١١١١١١١١١١١١١١", False),
])
def test_luhn_valid(digits, valid):
    assert ev.luhn_valid(digits) is valid


def test_luhn_valid_against_stdnum():
    generator = random.Random(11)
    for _ in range(2000):
        digits = "".join(generator.choice("0123456789") for _ in range(generator.randrange(10, 22)))
        expected = 13 <= len(digits) <= 19 and stdnum_luhn.is_valid(digits)
        assert ev.luhn_valid(digits) is expected, digits
        assert ev.luhn_valid(" - ".join(digits)) is expected


@pytest.mark.parametrize("call, error, message", [
    (lambda: ev.exact_match(b"a", "a"), TypeError, "argument 'actual': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: ev.levenshtein("a", None), TypeError, "argument 'b': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: ev.contains_all("a", "a"), TypeError, "argument 'needles': Can't extract `str` to `Vec`"),
    (lambda: ev.contains_any("a", {"a"}), TypeError, "argument 'needles': 'set' object cannot be converted to 'Sequence'"),
    (lambda: ev.contains_any("a", iter(["a"])), TypeError,
     "argument 'needles': 'list_iterator' object cannot be converted to 'Sequence'"),
    (lambda: ev.contains_all("a", ["a", 1]), TypeError,
     "argument 'needles': 'int' object cannot be converted to 'PyString'"),
    (lambda: ev.embedding_cosine([1, "x"], [1, 2]), TypeError, None),
    (lambda: ev.embedding_cosine("ab", [1, 2]), TypeError, "argument 'a': Can't extract `str` to `Vec`"),
    (lambda: ev.levenshtein("a"), TypeError, "levenshtein() missing 1 required positional argument: 'b'"),
    (lambda: ev.json_validity(text="x", other=1), TypeError, "json_validity() got an unexpected keyword argument 'other'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message
