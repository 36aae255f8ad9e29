"""The concurrent functions of tarnwick.agents against Python thread pools:
tool_dispatch_concurrent of 10,000 trivial FunctionTool calls beside
ThreadPoolExecutor(8) mapping the same function, and batch_chat of 1,000
conversations against a fast local server (bench/react_python's) beside
ThreadPoolExecutor(16) over OpenAIChat.invoke of the same model."""
import pathlib
from concurrent.futures import ThreadPoolExecutor

from harness import Result, best_seconds, with_local_server

import tarnwick
from tarnwick.agents import batch_chat, tool_dispatch_concurrent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import FunctionTool

CALLS = 10_000
CONVERSATIONS = 1_000
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "react_bench_server"


def add(a: int, b: int) -> int:
    return a + b


def dispatch_results() -> list[Result]:
    adder = FunctionTool("add", "adds", {}, add)
    calls = [("add", {"a": index, "b": 1}) for index in range(CALLS)]

    def ours() -> list:
        return tool_dispatch_concurrent([adder], calls, max_concurrency=8)

    def theirs() -> list:
        with ThreadPoolExecutor(8) as pool:
            return list(pool.map(lambda call: add(**call[1]), calls))

    assert ours() == theirs()
    return [Result("tool_dispatch_concurrent, 10,000 FunctionTool calls", "us/call",
                   best_seconds(ours, repeats=5) * 1e6 / CALLS, "ThreadPoolExecutor(8).map",
                   best_seconds(theirs, repeats=5) * 1e6 / CALLS)]


def batch_results(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    inputs = [[{"role": "user", "content": f"question {index}"}] for index in range(CONVERSATIONS)]

    def ours() -> list:
        return batch_chat(chat, inputs, max_concurrency=16)

    def theirs() -> list:
        with ThreadPoolExecutor(16) as pool:
            return list(pool.map(chat.invoke, inputs))

    assert [result["finish_reason"] for result in ours()] == [result["finish_reason"] for result in theirs()]
    return [Result("batch_chat, 1,000 conversations, 16 in flight", "us/call",
                   best_seconds(ours, repeats=5) * 1e6 / CONVERSATIONS, "ThreadPoolExecutor(16) over invoke",
                   best_seconds(theirs, repeats=5) * 1e6 / CONVERSATIONS)]


def run() -> list[Result]:
    return dispatch_results() + with_local_server([str(SERVER)], batch_results)
