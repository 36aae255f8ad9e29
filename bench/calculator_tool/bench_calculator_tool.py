"""10,000 calculator evaluations: the native CalculatorTool through the
agents' tool-call path (calls 64 per reply, 8 at a time) beside a Python
evaluator of the same expressions over the `ast` module, run on a
ThreadPoolExecutor of 8 threads. Both produce the texts a model would read
and must agree before anything is timed.

Until `tool_dispatch_concurrent` exists, the native side is driven by the
test module's probe of the tool-call path (the ReAct "tools" node's calls),
which is what dispatch runs too."""
from __future__ import annotations

import ast
import json
import operator
import random
from concurrent.futures import ThreadPoolExecutor

from harness import Result, best_seconds

import tarnwick_testing as probes

COUNT = 10_000
THREADS = 8

OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul}


def evaluate(node: ast.AST) -> int:
    if isinstance(node, ast.Expression):
        return evaluate(node.body)
    if isinstance(node, ast.Constant) and type(node.value) is int:
        return node.value
    if isinstance(node, ast.BinOp) and type(node.op) in OPERATORS:
        return OPERATORS[type(node.op)](evaluate(node.left), evaluate(node.right))
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return -evaluate(node.operand)
    raise ValueError(f"unsupported: {ast.dump(node)}")


def python_tool(expression: str) -> str:
    return json.dumps({"result": evaluate(ast.parse(expression, mode="eval"))}, separators=(",", ":"))


def expression(rng: random.Random, depth: int) -> str:
    if depth == 0 or rng.random() < 0.25:
        return str(rng.randint(0, 99))
    op = rng.choice("+-*")
    return f"({expression(rng, depth - 1)} {op} {expression(rng, depth - 1)})"


def run() -> list[Result]:
    rng = random.Random(7)
    expressions = [expression(rng, 3) for _ in range(COUNT)]  # at most 99^8: no int64 overflow
    with ThreadPoolExecutor(THREADS) as pool:
        def baseline() -> list[str]:
            return list(pool.map(python_tool, expressions, chunksize=64))

        def ours() -> list[str]:
            return probes.run_calculator(expressions, THREADS)

        assert ours() == baseline()
        baseline_us = best_seconds(baseline, repeats=5) * 1e6 / COUNT
        ours_us = best_seconds(ours, repeats=5) * 1e6 / COUNT
    return [Result("CalculatorTool through the tool-call path, 8 at a time", "us/call", ours_us,
                   "ThreadPoolExecutor(8): ast evaluator, json.dumps", baseline_us)]
