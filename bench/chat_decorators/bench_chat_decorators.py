"""The decorator chat classes from Python: 2,000 sequential invokes through
each of CostCappedChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat
and SelfConsistencyChat (one sample) around an OpenAIChat on a fast local
server (bench/http_common's fixed-reply server, in a child process), beside
the same OpenAIChat's invoke called directly in the same run. The ratio is
what one decorator layer costs on a whole call."""
import pathlib

from harness import Result, best_seconds, with_local_server

import tarnwick
from tarnwick.providers import (CostCappedChat, OpenAIChat, PiiScrubbingChat, PromptCachingChat,
                                SelfConsistencyChat, TokenBudgetChat)

CALLS = 2000
MESSAGES = [{"role": "system", "content": "You are terse. Contact ops@example.com for access."},
            {"role": "user", "content": "Hello, who are you? My number is 555-123-4567."}]
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "chat_bench_server"


def run() -> list[Result]:
    return with_local_server([str(SERVER), "serve"], measure)


def measure(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    decorators = {
        "CostCappedChat": CostCappedChat(chat, float("inf")),
        "TokenBudgetChat": TokenBudgetChat(chat, 100_000),
        "PiiScrubbingChat(scrub_system, scrub_outputs)": PiiScrubbingChat(chat, None, True, True),
        "PromptCachingChat": PromptCachingChat(chat, cache_last_user_if_over=10),
        "SelfConsistencyChat(samples=1)": SelfConsistencyChat(chat, samples=1),
    }
    expected = chat.invoke(MESSAGES)["text"]
    for decorated in decorators.values():
        assert decorated.invoke(MESSAGES)["text"] == expected

    def loop(model) -> None:
        for _ in range(CALLS):
            model.invoke(MESSAGES)

    baseline_us = best_seconds(lambda: loop(chat), repeats=5) * 1e6 / CALLS
    results = []
    for name, decorated in decorators.items():
        figure_us = best_seconds(lambda: loop(decorated), repeats=5) * 1e6 / CALLS
        results.append(Result(f"{name}.invoke from Python, {CALLS} sequential", "us/call", figure_us,
                              "OpenAIChat.invoke alone", baseline_us))
    return results
