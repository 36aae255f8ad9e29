"""Awaited calls in flight hold no thread: thousands of them wait for a slow
server at once (an asyncio fake in a child process that counts the requests
it holds) while the process keeps about one thread per processor. Before,
each call in flight held a runtime thread and the runtime's cap (the workers
and 512 spares) let only about 520 reach the server at a time."""
from __future__ import annotations

import asyncio
import os
import resource

import pytest

from tarnwick import providers
from fake_servers import FakeServer

HELLO = [{"role": "user", "content": "Hello"}]
SANITIZED = "tsan" in os.environ.get("LD_PRELOAD", "")
CALLS = 1500 if SANITIZED else 5000
STREAMS = 600 if SANITIZED else 2000
# Bounded, never timed: a run that deadlocks fails here instead of hanging.
RUN_TIMEOUT_S = 90
# The most calls the server held at once before: one thread each, capped at
# the workers and 512 spares. Held at once now: all of them but those the
# HTTP reactor had not sent yet when the first answers came (its one
# libcurl handle walks every transfer at each event, so thousands take it a
# few hundred milliseconds to send); several times the old cap whatever
# the machine.
OLD_CAP = (os.cpu_count() or 1) + 512
# The runtime's workers (one per processor), the reactor, the deadline
# timer, the loop's own and a few the interpreter or libraries start.
THREAD_ALLOWANCE = (os.cpu_count() or 1) + 24


@pytest.fixture(scope="module", autouse=True)
def enough_descriptors():
    """Thousands of connections at once: the soft limit raised to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture(scope="module")
def slow():
    """The fake answering each chat request after 500 ms."""
    server = FakeServer("slow_chat_server.py", arguments=("500",))
    yield server
    server.close()


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


async def most_threads_while(work) -> tuple[list, int]:
    """Runs `work` (an awaitable) to its end, counting this process's threads
    every few milliseconds meanwhile; returns its result and the most seen."""
    most = thread_count()
    task = asyncio.ensure_future(work)
    while not task.done():
        most = max(most, thread_count())
        await asyncio.wait([task], timeout=0.005)
    return task.result(), most


def chat(url):
    return providers.OpenAIChat("sk", "gpt-4o-mini", url + "/v1")


async def streamed(model) -> str:
    return "".join([item["text"] async for item in model.astream(HELLO) if item["type"] == "delta"])


async def invoked(model) -> str:
    return (await model.ainvoke(HELLO))["text"]


@pytest.mark.parametrize("call, count", [(invoked, CALLS), (streamed, STREAMS)], ids=["ainvoke", "astream"])
def test_thousands_of_awaited_calls_wait_at_the_server_at_once_on_a_few_threads(slow, call, count):
    slow.control("POST", "/_stats")
    model = chat(slow.url)

    async def main():
        return await asyncio.wait_for(most_threads_while(asyncio.gather(*[call(model) for _ in range(count)])),
                                      RUN_TIMEOUT_S)

    texts, most = asyncio.run(main())
    assert texts == ["Hello from the slow fake"] * count
    stats = slow.control("GET", "/_stats")
    assert stats["requests"] == count
    # None waited for a thread: the server held far more at once than the
    # threads the calls could have held.
    assert stats["peak"] >= min(count * 9 // 10, 2 * OLD_CAP), stats
    assert most <= THREAD_ALLOWANCE, f"{most} threads for {count} calls in flight"
