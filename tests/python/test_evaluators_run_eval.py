"""run_eval of tarnwick.evaluators: the report's exact shape, every argument
error before the target is first called, target failures recorded per case,
the string scorers against independent oracles (rapidfuzz, numpy float32),
and the llm_judge scorer against the judge fake: the bound on cases in
progress, the target's thread, the order of rows, fork and Ctrl-C."""
import json
import os
import random
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from chat_fakes import service_fixtures
from tarnwick.evaluators import run_eval
from tarnwick.providers import OpenAIChat

f32 = np.float32
MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
              "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
              "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")
ALL_STRING_SCORERS = [{"name": "exact_match"}, {"name": "jaccard"}, {"name": "levenshtein"},
                      {"name": "contains_all", "required": ["a"]}, {"name": "regex", "pattern": "[0-9]+"}]


def echo(text):
    return text


def entry(score, explanation=None):
    return {"explanation": explanation, "score": score}


def test_the_function_surface():
    assert run_eval.__module__ == "tarnwick.evaluators"
    assert run_eval.__text_signature__ == "(cases, target, scorers, max_parallel=4)"
    assert run_eval.__doc__.startswith("Run a golden-dataset eval against a target callable.\n")


def test_empty_runs():
    assert run_eval([], echo, []) == {"per_case": [], "aggregate": {"n_cases": 0, "n_errors": 0, "means": {}}}
    report = run_eval([{"input": "a"}, {"input": "b", "expected": "b"}], echo, [])
    assert [case["scores"] for case in report["per_case"]] == [{}, {}]
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 0, "means": {}}


def test_the_report_of_every_string_scorer():
    cases = [
        {"input": "  Paris\n", "expected": "paris", "metadata": {"b": 1, "a": [1, 2]}},
        {"input": "abc", "expected": "abd", "metadata": None},
        {"input": "order 66 a", "expected": None, "ignored": True},
        {"input": "", "expected": ""},
    ]
    report = run_eval(cases, echo, ALL_STRING_SCORERS)
    assert list(report) == ["per_case", "aggregate"]
    first, second, third, fourth = report["per_case"]
    assert list(first) == ["input", "expected", "output", "scores", "metadata"]
    assert first == {"input": "  Paris\n", "expected": "paris", "output": "  Paris\n", "scores": {
        "contains_all": entry(1.0), "exact_match": entry(1.0), "jaccard": entry(1.0),
        "levenshtein": entry(0.5), "regex": entry(0.0)},
        "metadata": {"a": [1, 2], "b": 1}}
    assert list(first["scores"]) == sorted(first["scores"]) and list(first["metadata"]) == ["a", "b"]
    assert second["scores"]["levenshtein"] == entry(0.6666666865348816) and second["metadata"] is None
    missing = "scorer error: invalid input: {} requires `expected`"
    assert third["expected"] is None and third["scores"] == {
        "contains_all": entry(1.0), "exact_match": entry(0.0, missing.format("ExactMatchScorer")),
        "jaccard": entry(0.0, missing.format("JaccardScorer")),
        "levenshtein": entry(0.0, missing.format("LevenshteinScorer")), "regex": entry(1.0)}
    assert fourth["scores"]["levenshtein"] == entry(1.0) and fourth["scores"]["jaccard"] == entry(1.0)
    means = report["aggregate"]["means"]
    assert means["exact_match"] == (1.0 + 0.0 + 0.0 + 1.0) / 4 and means["regex"] == 0.25
    assert all(type(value) is float for value in means.values())
    assert all(type(e["score"]) is float for case in report["per_case"] for e in case["scores"].values())
    assert json.loads(json.dumps(report, allow_nan=False)) == report  # what the report's JSON reads back as


@pytest.mark.parametrize("output, expected, scorer, score", [
    ("É", "é", {"name": "exact_match"}, 0.0),
    ("foo", "", {"name": "contains_all", "required": ["Foo"]}, 0.0),
    ("foo", "", {"name": "contains_all", "required": []}, 1.0),
    ("foo", "", {"name": "contains_all", "required": ("f", "")}, 1.0),
    ("abc", "", {"name": "levenshtein"}, 0.0),
    ("the cat sat", "The cat", {"name": "jaccard"}, 0.6666666865348816),
    ("cat.", "cat", {"name": "jaccard"}, 0.0),
    ("ABC", "", {"name": "regex", "pattern": "(?i)^abc$"}, 1.0),
])
def test_string_scorer_edge_cases(output, expected, scorer, score):
    [case] = run_eval([{"input": output, "expected": expected}], echo, [scorer])["per_case"]
    [(name, value)] = case["scores"].items()
    assert value == entry(score)


def test_a_pattern_that_does_not_compile_fails_each_case_on_its_own():
    report = run_eval([{"input": "a"}, {"input": "b"}], echo, [{"name": "regex", "pattern": "("}])
    for case in report["per_case"]:
        score = case["scores"]["regex"]
        assert score["score"] == 0.0
        assert score["explanation"].startswith("scorer error: invalid input: RegexScorer pattern: parse error: "
                                               "invalid regex `(`: ")
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 0, "means": {"regex": 0.0}}


class Recorder:
    def __init__(self, behave=echo):
        self.inputs = []
        self.threads = []
        self.behave = behave

    def __call__(self, text):
        self.inputs.append(text)
        self.threads.append(threading.get_ident())
        return self.behave(text)


def cyclic_metadata():
    value = []
    value.append(value)
    return value


ARGUMENT_ERRORS = [
    (dict(cases="abc"), TypeError, "argument 'cases': 'str' object cannot be converted to 'PyList'"),
    (dict(cases=({"input": "a"},)), TypeError, "argument 'cases': 'tuple' object cannot be converted to 'PyList'"),
    (dict(scorers={"name": "jaccard"}), TypeError, "argument 'scorers': 'dict' object cannot be converted to 'PyList'"),
    (dict(max_parallel="4"), TypeError, "argument 'max_parallel': "),
    (dict(max_parallel=1.0), TypeError, "argument 'max_parallel': "),
    (dict(max_parallel=-1), OverflowError, ""),
    (dict(max_parallel=2 ** 64), OverflowError, ""),
    (dict(cases=[{"input": "a"}, 5]), ValueError, "each case must be a dict"),
    (dict(cases=[{"expected": "a"}]), ValueError, "case missing `input`"),
    (dict(cases=[{"input": None}]), TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    (dict(cases=[{"input": b"a"}]), TypeError, "'bytes' object cannot be converted to 'PyString'"),
    (dict(cases=[{"input": "a", "expected": 1}]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (dict(cases=[{"input": "\ud800"}]), UnicodeEncodeError, ""),
    (dict(cases=[{"input": "a", "metadata": cyclic_metadata()}]), RecursionError, ""),
    (dict(scorers=[5]), ValueError, "each scorer must be a dict"),
    (dict(scorers=[{"required": []}]), ValueError, "scorer missing `name`"),
    (dict(scorers=[{"name": 1}]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (dict(scorers=[{"name": "Exact_Match"}]), ValueError,
     "unknown scorer `Exact_Match` (valid: exact_match, jaccard, levenshtein, contains_all, regex, llm_judge)"),
    (dict(scorers=[{"name": "regex"}]), ValueError, "regex scorer needs `pattern`"),
    (dict(scorers=[{"name": "regex", "pattern": None}]), TypeError, "'NoneType' object cannot be converted"),
    (dict(scorers=[{"name": "contains_all"}]), ValueError, "contains_all scorer needs `required`"),
    (dict(scorers=[{"name": "contains_all", "required": "abc"}]), TypeError, "Can't extract `str` to `Vec`"),
    (dict(scorers=[{"name": "contains_all", "required": [1]}]), TypeError, "'int' object cannot be converted"),
    (dict(scorers=[{"name": "contains_all", "required": {"a"}}]), TypeError, "'set' object cannot be converted"),
    (dict(scorers=[{"name": "llm_judge"}]), ValueError, "llm_judge scorer needs `model`"),
    (dict(scorers=[{"name": "llm_judge", "model": None}]), ValueError, MODEL_TEXT),
    (dict(scorers=[{"name": "llm_judge", "model": "judge", "criteria": 5}]), TypeError, "'int' object cannot"),
    (dict(scorers=[{"name": "llm_judge", "model": "judge", "scorer_name": 5}]), TypeError, "'int' object cannot"),
    (dict(scorers=[{"name": "jaccard"}, {"name": "levenshtein"}, {"name": "nope"}]), ValueError,
     "unknown scorer `nope`"),
]


@pytest.mark.parametrize("arguments, error, message", ARGUMENT_ERRORS)
def test_every_argument_error_raises_before_the_target_is_called(arguments, error, message):
    chat = OpenAIChat(api_key="k", model="m", base_url="http://127.0.0.1:9")
    for scorer in arguments.get("scorers", []):
        if isinstance(scorer, dict) and scorer.get("model") == "judge":
            scorer["model"] = chat
    target = Recorder()
    call = {"cases": [{"input": "a", "expected": "a"}], "target": target, "scorers": [], **arguments}
    with pytest.raises(error) as raised:
        run_eval(**call)
    assert str(raised.value).startswith(message)
    assert target.inputs == []


def test_max_parallel_reads_any_index():
    assert run_eval([{"input": "a"}], echo, [], max_parallel=True)["aggregate"]["n_cases"] == 1
    assert run_eval([{"input": "a"}], echo, [], np.uint8(2))["aggregate"]["n_cases"] == 1


class Text(str):
    pass


def boom(text):
    raise ValueError("boom")


@pytest.mark.parametrize("target, error", [
    (boom, "other: target threw: ValueError: boom"),
    (lambda text: 42, "other: target return type: TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda text: None, "other: target return type: TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    (None, "other: target threw: TypeError: 'NoneType' object is not callable"),
    (lambda text: "\ud800", "other: target return type: UnicodeEncodeError: 'utf-8' codec can't encode character "
                            "'\\ud800' in position 0: surrogates not allowed"),
    (lambda: "no parameter", "other: target threw: TypeError: "),
])
def test_target_failures_are_recorded_per_case(target, error):
    report = run_eval([{"input": "a", "expected": "a", "metadata": 7}, {"input": "b", "expected": "b"}], target,
                      [{"name": "exact_match"}])
    for case in report["per_case"]:
        assert list(case) == ["input", "expected", "output", "scores", "error", "metadata"]
        assert case["output"] is None and case["scores"] == {} and case["error"].startswith(error)
    assert report["per_case"][0]["metadata"] == 7
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 2, "means": {}}


def test_a_failed_case_stays_out_of_the_means():
    report = run_eval([{"input": "ok", "expected": "ok"}, {"input": "fail", "expected": "x"}],
                      lambda text: boom(text) if text == "fail" else text, [{"name": "exact_match"}])
    assert report["per_case"][0]["scores"] == {"exact_match": entry(1.0)}
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 1, "means": {"exact_match": 1.0}}
    assert run_eval([{"input": "x"}], Text, [{"name": "regex", "pattern": "x"}])["per_case"][0]["output"] == "x"


@pytest.mark.parametrize("escape", [KeyboardInterrupt, SystemExit])
def test_keyboard_interrupt_and_system_exit_end_the_run(escape):
    def target(text):
        if text == "second":
            raise escape("stop")
        return text

    recorder = Recorder(target)
    with pytest.raises(escape):
        run_eval([{"input": "first"}, {"input": "second"}, {"input": "third"}], recorder, [{"name": "jaccard"}])
    assert recorder.inputs == ["first", "second"]


# ---- the string scorers against independent oracles --------------------------

ALPHABET = "aAbBcé É0 19\t\nßΣσς.-"


def words(text):
    return {word.lower() for word in text.split()}


def oracle_scores(output, expected, required, pattern):
    from rapidfuzz.distance import Levenshtein
    fold = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
    longer = max(len(output), len(expected))
    distance = Levenshtein.distance(output, expected)
    left, right = words(output), words(expected)
    jaccard = 1.0 if not left and not right else float(f32(len(left & right)) / f32(len(left | right)))
    return {
        "contains_all": float(all(needle in output for needle in required)),
        "exact_match": float(output.strip().translate(fold) == expected.strip().translate(fold)),
        "jaccard": jaccard,
        "levenshtein": 1.0 if longer == 0 else float((f32(longer) - f32(distance)) / f32(longer)),
        "regex": float(pattern.search(output) is not None),
    }


def test_300_random_cases_equal_the_oracles():
    pytest.importorskip("rapidfuzz")
    rng = random.Random(2024)
    texts = ["".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 12))) for _ in range(600)]
    cases = [{"input": texts[2 * index], "expected": texts[2 * index + 1]} for index in range(300)]
    required = ["a", "9"]
    pattern = "a.b|[0-9]{2}"
    report = run_eval(cases, echo, [{"name": "exact_match"}, {"name": "jaccard"}, {"name": "levenshtein"},
                                    {"name": "contains_all", "required": required},
                                    {"name": "regex", "pattern": pattern}], max_parallel=3)
    compiled = re.compile(pattern)
    expected_rows = [oracle_scores(case["input"], case["expected"], required, compiled) for case in cases]
    assert [{name: value["score"] for name, value in case["scores"].items()} for case in report["per_case"]] == \
        expected_rows
    for name in expected_rows[0]:
        assert report["aggregate"]["means"][name] == sum(row[name] for row in expected_rows) / 300


# ---- the llm_judge scorer against the judge fake -------------------------------

service, fake = service_fixtures("judge_server.py")  # the judge fake


@pytest.fixture
def judge(fake):
    return OpenAIChat(api_key="sk-test", model="judge-model", base_url=fake.url + "/v1")


def directive(score=1.0, reasoning="ok", delay_ms=0, fail=False) -> str:
    reply = {"verdict": json.dumps({"score": score, "reasoning": reasoning}), "delay_ms": delay_ms}
    if fail:
        reply["fail"] = ["verdict"]
    return "#judge" + json.dumps(reply) + "#"


def test_judged_cases_in_input_order_when_later_ones_finish_first(judge, fake):
    delays = [800, 600, 400, 200]
    cases = [{"input": directive(0.25 * index, f"case {index}", delay), "expected": "ref"}
             for index, delay in enumerate(delays)]
    cases.append({"input": "no reference"})
    target = Recorder()
    report = run_eval(cases, target, [{"name": "llm_judge", "model": judge}, {"name": "exact_match"}])
    assert fake.peak_overlap() == 4  # the four judgements overlapped
    assert [case["input"] for case in report["per_case"]] == [case["input"] for case in cases]
    assert [case["scores"]["llm_judge"] for case in report["per_case"]] == [
        entry(0.0, "case 0"), entry(0.25, "case 1"), entry(0.5, "case 2"), entry(0.75, "case 3"),
        entry(0.0, "scorer error: invalid input: LlmJudgeScorer requires `expected`")]
    assert len(fake.requests()) == 4
    assert target.threads == [threading.get_ident()] * 5
    assert report["aggregate"]["means"]["llm_judge"] == 1.5 / 5


@pytest.mark.parametrize("max_parallel, peak", [(4, 4), (1, 1), (0, 1), (True, 1), (2 ** 64 - 1, 8)])
def test_requests_in_flight_equal_the_bound(judge, fake, max_parallel, peak):
    cases = [{"input": directive(delay_ms=250) + str(index), "expected": "r"} for index in range(8)]
    report = run_eval(cases, echo, [{"name": "llm_judge", "model": judge}], max_parallel)
    assert report["aggregate"]["means"] == {"llm_judge": 1.0}
    assert fake.peak_overlap() == peak


def test_judge_names_failures_and_criteria(judge, fake):
    first = "#judge" + json.dumps({"verdict": json.dumps({"score": 0.25, "reasoning": "first"})}) + "#"
    second = "#judge" + json.dumps({"verdict": json.dumps({"score": 0.75, "reasoning": "second"})}) + "#"
    cases = [{"input": "plain", "expected": "r"}, {"input": directive(fail=True), "expected": "r"}]
    scorers = [{"name": "llm_judge", "model": judge, "criteria": first},
               {"name": "llm_judge", "model": judge, "criteria": second, "scorer_name": None},
               {"name": "llm_judge", "model": judge, "scorer_name": "tone"}]
    report = run_eval(cases, echo, scorers)
    plain, failing = report["per_case"]
    assert plain["scores"] == {"llm_judge": entry(0.75, "second"), "tone": entry(1.0, "ok")}
    assert failing["scores"]["tone"]["score"] == 0.0
    assert failing["scores"]["tone"]["explanation"].startswith("scorer error: provider error: 500")
    assert "error" not in failing
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 0, "means": {"llm_judge": 0.75, "tone": 0.5}}
    assert len(fake.requests()) == 6  # both unnamed scorers ran on both cases


def test_a_target_may_call_the_module_and_threads_may_run_at_once(judge, fake):
    def target(text):
        return judge.invoke([{"role": "user", "content": text}])["text"]

    results = []

    def one_run():
        cases = [{"input": directive(delay_ms=50), "expected": "r"} for _ in range(6)]
        results.append(run_eval(cases, target, [{"name": "llm_judge", "model": judge}])["aggregate"])

    threads = [threading.Thread(target=one_run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == [{"n_cases": 6, "n_errors": 0, "means": {"llm_judge": 1.0}}] * 4


def run_child(script: str, *arguments: str) -> subprocess.Popen:
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environment)


def test_a_forked_child_runs_evaluations(fake):
    child = run_child("""
        import os, sys
        from tarnwick.evaluators import run_eval
        from tarnwick.providers import OpenAIChat
        judge = OpenAIChat("sk-test", "judge-model", sys.argv[1] + "/v1")
        cases = [{"input": "a", "expected": "a"}] * 6
        scorers = [{"name": "llm_judge", "model": judge}, {"name": "exact_match"}]
        means = {"exact_match": 1.0, "llm_judge": 1.0}
        assert run_eval(cases, str.upper, scorers)["aggregate"]["means"] == means  # exact match folds case
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if run_eval(cases, str, scorers)["aggregate"]["means"] == means else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        print("ok")
    """, fake.url)
    out, err = child.communicate(timeout=60)
    assert out.strip() == "ok", err


INTERRUPTED = """
    import sys, time
    from tarnwick.evaluators import run_eval
    from tarnwick.providers import OpenAIChat
    judge = OpenAIChat("sk-test", "judge-model", sys.argv[1] + "/v1")
    slow = '#judge{"delay_ms": 600000}#'
    calls = []

    def target(text):
        calls.append(text)
        print("called", flush=True)
        if text == "sleep":
            time.sleep(600)
        return text

    cases = [{"input": text, "expected": "r"} for text in sys.argv[2].split(",")]
    started = time.monotonic()
    try:
        run_eval(cases, target, [{"name": "llm_judge", "model": judge}])
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - started, 1), len(calls), flush=True)
"""


@pytest.mark.parametrize("inputs, calls", [
    ("a,sleep,b", 2),                                          # Ctrl-C inside the Python target
    (",".join(['#judge{"delay_ms": 600000}#'] * 3), 3),         # Ctrl-C while the judges wait
])
def test_ctrl_c_ends_the_run(fake, inputs, calls):
    child = run_child(INTERRUPTED, fake.url, inputs)
    for _ in range(calls):
        assert child.stdout.readline().strip() == "called"
    time.sleep(0.3)
    started = time.monotonic()
    child.send_signal(2)
    out, err = child.communicate(timeout=20)
    assert time.monotonic() - started < 2, (out, err)
    assert out.startswith("interrupted") and out.split()[2] == str(calls), (out, err)
