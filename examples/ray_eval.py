"""Run an evaluation over a large case set on a Ray cluster, with one
merged report equal to the one a single run_eval call makes.

The cases are cut into shards, in order; each shard is one Ray task that
builds the target and the scorers from plain settings on its worker and
calls run_eval. merge_reports puts the shards' reports back together: the
per-case rows in input order, and the aggregates computed from them as
run_eval computes them (a mean sums its scores in case order, so the
merged means are the single run's to the last bit).

    python3 examples/ray_eval.py --cases cases.jsonl --chat-url https://api.openai.com/v1 \\
        --model gpt-4o-mini [--shards 16] [--address ray://head:10001] [--report report.json]

The cases file is JSON Lines: each line one case, a JSON object with
"input" (a string), and optionally "expected" (a string) and "metadata"
(any JSON value); blank lines are skipped. The aggregate is printed;
--report writes the whole merged report as JSON (the per-case rows in case
order and the aggregate, as run_eval gives them; "-" prints it instead).
The API key is read from OPENAI_API_KEY and travels to the workers inside
the settings."""
from __future__ import annotations

import argparse
import json
import math
import os
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # the shapes of the module's dicts exist in its stubs only
    from tarnwick import CaseResult, EvalReport

SCORERS = [{"name": "exact_match"}, {"name": "jaccard"}, {"name": "levenshtein"}]


def evaluate_shard(cases: list[dict[str, Any]], settings: dict[str, Any]) -> EvalReport:
    """run_eval over `cases` with a chat model answering each input."""
    from tarnwick.evaluators import run_eval
    from tarnwick.providers import OpenAIChat

    chat = OpenAIChat(settings["api_key"], settings["model"], settings["chat_url"])

    def answer(question: str) -> str:
        return chat.invoke([{"role": "user", "content": question}])["text"]

    return run_eval(cases, answer, settings.get("scorers", SCORERS), settings.get("max_parallel", 4))


def merge_reports(reports: list[EvalReport]) -> EvalReport:
    """One report of the shards' reports, in shard order."""
    per_case: list[CaseResult] = [row for report in reports for row in report["per_case"]]
    totals: dict[str, list[float]] = {}
    for row in per_case:
        if row.get("error") is not None:
            continue
        for name, entry in row["scores"].items():
            total = totals.setdefault(name, [0.0, 0.0])
            # A score written None (not finite) counts as 0.0, as in run_eval.
            total[0] += entry["score"] if entry["score"] is not None else 0.0
            total[1] += 1
    means: dict[str, float | None] = {
        name: totals[name][0] / totals[name][1] for name in sorted(totals, key=lambda key: key.encode())}
    return {"per_case": per_case,
            "aggregate": {"n_cases": len(per_case), "n_errors": sum(report["aggregate"]["n_errors"] for report in reports),
                          "means": means}}


def evaluate(cases: list[dict[str, Any]], settings: dict[str, Any], shards: int = 16,
             use_ray: bool = True) -> EvalReport:
    size = max(1, math.ceil(len(cases) / max(1, shards)))
    parts = [cases[start:start + size] for start in range(0, len(cases), size)]
    if not use_ray:
        return merge_reports([evaluate_shard(part, settings) for part in parts])
    import ray

    task = ray.remote(evaluate_shard)
    return merge_reports(ray.get([task.remote(part, settings) for part in parts]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", required=True,
                        help="a JSON Lines file: one case per line, {\"input\": ..., \"expected\": ..., "
                             "\"metadata\": ...}, \"expected\" and \"metadata\" optional")
    parser.add_argument("--chat-url", required=True)
    parser.add_argument("--model", default="gpt-4o-mini")
    parser.add_argument("--shards", type=int, default=16)
    parser.add_argument("--address", default=None, help="a Ray cluster's address; a local one when absent")
    parser.add_argument("--report", default=None,
                        help="write the whole merged report (per-case rows and aggregate) as JSON to this file; "
                             "\"-\" prints it")
    options = parser.parse_args()
    with open(options.cases, encoding="utf-8") as lines:
        cases = [json.loads(line) for line in lines if line.strip()]
    settings = {"chat_url": options.chat_url, "model": options.model, "api_key": os.environ.get("OPENAI_API_KEY", "")}
    import ray

    ray.init(address=options.address)
    report = evaluate(cases, settings, options.shards)
    if options.report == "-":
        print(json.dumps(report, indent=2))
        return
    if options.report is not None:
        with open(options.report, "w", encoding="utf-8") as written:
            json.dump(report, written, indent=2)
    print(json.dumps(report["aggregate"], indent=2))


if __name__ == "__main__":
    main()
