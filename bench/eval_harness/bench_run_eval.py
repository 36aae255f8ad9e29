"""run_eval from Python, each beside a plain Python harness computing the
same report:

  - 20,000 cases through an identity target with the five string scorers,
    beside a loop over the cases (rapidfuzz for the edit distance, a compiled
    `re` pattern, sets for the word overlap; the target: at most half its time);
  - 2,000 cases with an llm_judge scorer at max_parallel 8 against the chat
    benchmarks' fixed-reply server, beside a ThreadPoolExecutor(8) whose
    workers send the same judge requests with http.client over a connection
    each and read the verdicts (the target: at most half its time)."""
import concurrent.futures
import http.client
import json
import math
import pathlib
import random
import re
import threading

from harness import Result, best_seconds, with_local_server

import tarnwick
from tarnwick.evaluators import run_eval
from tarnwick.providers import OpenAIChat

STRING_CASES = 20_000
JUDGE_CASES = 2_000
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "chat_bench_server"
VERDICT = '{"score": 0.8, "reasoning": "Close enough."}'
WORDS = "the a cat dog sat on mat ran 42 7 quickly Paris capital answer is of".split()
SCORERS = [{"name": "exact_match"}, {"name": "jaccard"}, {"name": "levenshtein"},
           {"name": "contains_all", "required": ["the", "a"]}, {"name": "regex", "pattern": "[0-9]+"}]


def string_cases() -> list[dict]:
    rng = random.Random(7)
    sentence = lambda: " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12)))  # noqa: E731
    return [{"input": sentence(), "expected": sentence()} for _ in range(STRING_CASES)]


def python_string_report(cases: list[dict], target) -> dict:
    from rapidfuzz.distance import Levenshtein
    pattern = re.compile("[0-9]+")
    per_case, sums = [], {}
    for case in cases:
        output, expected = target(case["input"]), case["expected"]
        left, right = set(output.lower().split()), set(expected.lower().split())
        longer = max(len(output), len(expected))
        scores = {
            "contains_all": 1.0 if all(needle in output for needle in ("the", "a")) else 0.0,
            "exact_match": 1.0 if output.strip().lower() == expected.strip().lower() else 0.0,
            "jaccard": len(left & right) / len(left | right) if left or right else 1.0,
            "levenshtein": (longer - Levenshtein.distance(output, expected)) / longer if longer else 1.0,
            "regex": 1.0 if pattern.search(output) else 0.0,
        }
        for name, score in scores.items():
            sums[name] = sums.get(name, 0.0) + score
        per_case.append({"input": case["input"], "expected": expected, "output": output,
                         "scores": {name: {"explanation": None, "score": score} for name, score in scores.items()},
                         "metadata": None})
    means = {name: total / len(cases) for name, total in sums.items()}
    return {"per_case": per_case, "aggregate": {"n_cases": len(cases), "n_errors": 0, "means": means}}


def same_report(ours: dict, theirs: dict) -> bool:
    """Equal up to single-precision rounding of the ratios."""
    if len(ours["per_case"]) != len(theirs["per_case"]):
        return False
    for mine, other in zip(ours["per_case"], theirs["per_case"]):
        if mine["output"] != other["output"] or list(mine["scores"]) != list(other["scores"]):
            return False
        if any(not math.isclose(mine["scores"][name]["score"], other["scores"][name]["score"], abs_tol=1e-6)
               for name in mine["scores"]):
            return False
    return all(math.isclose(value, theirs["aggregate"]["means"][name], abs_tol=1e-6)
               for name, value in ours["aggregate"]["means"].items())


def measure_strings() -> list[Result]:
    cases = string_cases()
    target = lambda text: text  # noqa: E731
    assert same_report(run_eval(cases, target, SCORERS), python_string_report(cases, target))
    ours = best_seconds(lambda: run_eval(cases, target, SCORERS), repeats=5)
    baseline = best_seconds(lambda: python_string_report(cases, target), repeats=5)
    return [Result("run_eval, 20000 cases x 5 string scorers", "us/case", ours * 1e6 / STRING_CASES,
                   "plain Python loop (rapidfuzz, compiled re)", baseline * 1e6 / STRING_CASES)]


SYSTEM_PROMPT = ("You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 "
                 "scale based on the given criteria. Return ONLY the JSON object specified by the schema. Keep "
                 "reasoning short (\u22642 sentences).")
CRITERIA = ("Does the prediction match the reference answer in meaning and factual content? Paraphrases count as "
            "correct. Missing key facts, factual errors, or off-topic content should lower the score.")
SCHEMA = {"properties": {"reasoning": {"description": "\u22642 sentences explaining the score", "type": "string"},
                         "score": {"description": "0.0 = wrong, 1.0 = fully correct", "maximum": 1.0,
                                   "minimum": 0.0, "type": "number"}},
          "required": ["score", "reasoning"], "type": "object"}


def thread_pool_report(cases: list[dict], port: int) -> dict:
    local = threading.local()
    headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}

    def judge(case: dict) -> dict:
        if not hasattr(local, "connection"):
            local.connection = http.client.HTTPConnection("127.0.0.1", port)
        output = case["input"]
        user = (f"Criteria:\n{CRITERIA}\n\n---\n\nReference answer:\n{case['expected']}\n\n---\n\n"
                f"Prediction:\n{output}\n\nScore the prediction.")
        messages = [{"role": "system", "content": SYSTEM_PROMPT}, {"role": "user", "content": user}]
        body = json.dumps({"model": "gpt-4o-mini", "messages": messages,
                           "response_format": {"json_schema": {"name": "JudgeScore", "schema": SCHEMA, "strict": True},
                                               "type": "json_schema"}})
        local.connection.request("POST", "/v1/chat/completions", body, headers)
        reply = json.loads(local.connection.getresponse().read())
        verdict = json.loads(reply["choices"][0]["message"]["content"])
        score = float(verdict["score"])
        if not 0.0 <= score <= 1.0:
            raise ValueError("score out of range")
        return {"input": case["input"], "expected": case["expected"], "output": output,
                "scores": {"llm_judge": {"explanation": verdict["reasoning"], "score": score}}, "metadata": None}

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        per_case = list(pool.map(judge, cases))
    mean = sum(case["scores"]["llm_judge"]["score"] for case in per_case) / len(per_case)
    return {"per_case": per_case, "aggregate": {"n_cases": len(cases), "n_errors": 0, "means": {"llm_judge": mean}}}


def measure_judge(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    cases = [{"input": f"answer {index}", "expected": f"reference {index}"} for index in range(JUDGE_CASES)]
    scorers = [{"name": "llm_judge", "model": chat}]
    target = lambda text: text  # noqa: E731
    ours_report = run_eval(cases, target, scorers, 8)
    theirs_report = thread_pool_report(cases, port)
    assert same_report(ours_report, theirs_report)
    assert ours_report["per_case"][0]["scores"]["llm_judge"]["explanation"] == "Close enough."
    ours = best_seconds(lambda: run_eval(cases, target, scorers, 8), repeats=5)
    baseline = best_seconds(lambda: thread_pool_report(cases, port), repeats=5)
    return [Result("run_eval, 2000 cases x llm_judge, max_parallel 8", "us/case", ours * 1e6 / JUDGE_CASES,
                   "ThreadPoolExecutor(8) over http.client", baseline * 1e6 / JUDGE_CASES)]


def run() -> list[Result]:
    results = measure_strings()
    results.extend(with_local_server([str(SERVER), "serve", VERDICT], measure_judge))
    return results
