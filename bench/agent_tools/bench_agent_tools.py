"""10,000 calls of a trivial FunctionTool through the agents' tool-call path
(the ReAct "tools" node's calls: arguments to keyword arguments, the call
under the interpreter lock on the path's thread, the result to the text the
model reads), one call per reply and 64 per reply, beside a plain Python
loop that does the same for each call: json.loads of the model's arguments,
the call with them as keyword arguments, json.dumps of the result."""
import json

from harness import Result, best_seconds

import tarnwick_testing as probes

CALLS = 10_000
ARGUMENTS = '{"a": 1, "b": 2}'


def add(a: int, b: int) -> int:
    return a + b


def run() -> list[Result]:
    subject = add
    assert probes.run_tool_path(subject, ARGUMENTS, 10, 1) == "3"

    def baseline() -> str:
        text = ""
        for _ in range(CALLS):
            text = json.dumps(add(**json.loads(ARGUMENTS)))
        return text

    def plain_calls() -> None:
        arguments = {"a": 1, "b": 2}
        for _ in range(CALLS):
            add(**arguments)

    assert baseline() == "3"
    results = []
    baseline_us = best_seconds(baseline, repeats=5) * 1e6 / CALLS
    plain_us = best_seconds(plain_calls, repeats=5) * 1e6 / CALLS
    for batch in (1, 64):
        ours_us = best_seconds(lambda: probes.run_tool_path(subject, ARGUMENTS, CALLS, batch), repeats=5) * 1e6 / CALLS
        name = f"FunctionTool through the tool path, {batch} per reply"
        results.append(Result(name, "us/call", ours_us, "Python loop: json.loads, call, json.dumps", baseline_us))
        results.append(Result(name, "us/call", ours_us, "Python loop: the call alone", plain_us))
    return results
