"""Awaited calls as a server uses them: thousands at once against a server that
answers slowly (an asyncio fake in a child process that holds every request
and counts them), and cancellation that reaches the work whatever still
references the stream or the task. Every case is bounded in time: a run that
would deadlock fails its timeout instead of hanging the suite."""
from __future__ import annotations

import asyncio
import contextlib
import gc
import resource
import sys
import threading
import time

import pytest

from tarnwick import agents, embeddings, graph, mcp, middleware, providers, tools
from fake_servers import FakeServer
from test_interrupt_table import SilentServer, children, wait_until

HELLO = [{"role": "user", "content": "Hello"}]
RUN_TIMEOUT_S = 50
CLOSE_BOUND_S = 0.1


@pytest.fixture(scope="module", autouse=True)
def enough_descriptors():
    """Thousands of connections at once: the soft limit raised to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture(scope="module")
def slow():
    """The fake answering each chat request after 200 ms."""
    server = FakeServer("slow_chat_server.py", arguments=("200",))
    yield server
    server.close()


@pytest.fixture(scope="module")
def silent():
    server = SilentServer()
    yield server
    server.close()


def chat(url):
    return providers.OpenAIChat("sk", "gpt-4o-mini", url + "/v1")


def bounded(main):
    async def within():
        return await asyncio.wait_for(main(), RUN_TIMEOUT_S)
    return asyncio.run(within())


# ---- no deadlock at any count ---------------------------------------------------


def graph_asking(model):
    async def ask(state):
        return {"reply": (await model.ainvoke(HELLO))["text"]}

    definition = graph.StateGraph()
    definition.add_node("ask", ask)
    definition.set_entry("ask")
    return definition.compile()


def agent_with_asking_tool(model):
    @tools.tool
    async def ask(x: int) -> str:
        """Asks the model."""
        return (await model.ainvoke(HELLO))["text"]

    return agents.ReactAgent(model, [ask])


def test_graph_runs_whose_coroutine_nodes_await_a_model_all_finish_far_past_the_thread_cap(slow):
    """Each run waits for its node's coroutine on the loop while the node's
    awaited call needs a thread of the runtime: past the cap of spare threads
    (a few hundred) no run finished before."""
    compiled = graph_asking(chat(slow.url))

    async def main():
        return await asyncio.gather(*[compiled.ainvoke({"n": index}) for index in range(1500)])

    finals = bounded(main)
    assert len(finals) == 1500
    assert all(final["reply"] == "Hello from the slow fake" for final in finals)
    assert sorted(final["n"] for final in finals) == list(range(1500))


def test_agent_runs_whose_coroutine_tools_await_a_model_all_finish_far_past_the_thread_cap(slow):
    agent = agent_with_asking_tool(chat(slow.url))

    async def main():
        return await asyncio.gather(*[agent.ainvoke("use the tool") for _ in range(1500)])

    results = bounded(main)
    assert len(results) == 1500
    for result in results:
        tool_results = [message["content"] for message in result["messages"] if message["role"] == "tool"]
        assert tool_results == ["Hello from the slow fake"]


def test_many_streams_read_at_once_all_finish(slow):
    model = chat(slow.url)

    async def read():
        return "".join([item["text"] async for item in model.astream(HELLO) if item["type"] == "delta"])

    async def main():
        return await asyncio.gather(*[read() for _ in range(2000)])

    texts = bounded(main)
    assert texts == ["Hello from the slow fake"] * 2000
