"""Awaited calls as a server uses them: thousands at once against a server that
answers slowly (an asyncio fake in a child process that holds every request
and counts them), and cancellation that reaches the work whatever still
references the stream or the task. Every case is bounded in time: a run that
would deadlock fails its timeout instead of hanging the suite."""
from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import os
import resource
import subprocess
import sys
import threading
import time

import pytest

from tarnwick import agents, embeddings, evaluators, graph, mcp, middleware, providers, tools
from fake_servers import FakeServer
from test_asyncio import graph_asking, ran_in_child_with_stackful_tasks
from test_interrupt_table import SilentServer, children, wait_until

HELLO = [{"role": "user", "content": "Hello"}]
RUN_TIMEOUT_S = 50
# Under ThreadSanitizer (its runtime preloaded) every thread costs tens of
# megabytes of shadow state: the runs there stay past the runtime's thread
# cap (the workers and 512 spares), which is what they check, and no further.
SANITIZED = "tsan" in os.environ.get("LD_PRELOAD", "")
RUNS = 600 if SANITIZED else 1500
STREAMS = 600 if SANITIZED else 2000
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
def held():
    """The fake answering each chat request after 5 s: a call that reached it
    keeps its producer busy for the whole of a test's cancellations."""
    server = FakeServer("slow_chat_server.py", arguments=("5000",))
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


def agent_with_asking_tool(model):
    @tools.tool
    async def ask(x: int) -> str:
        """Asks the model."""
        return (await model.ainvoke(HELLO))["text"]

    return agents.ReactAgent(model, [ask])


def graph_asking_twice_at_once(url):
    """Two coroutine nodes in one superstep, each asking the model: the run's
    loop waits for the runners that run them."""
    model = chat(url)

    def asking(key):
        async def ask(state):
            return {key: (await model.ainvoke(HELLO))["text"]}
        return ask

    definition = graph.StateGraph()
    definition.add_node("start", lambda state: {})
    definition.add_node("left", asking("left"))
    definition.add_node("right", asking("right"))
    definition.set_entry("start")
    definition.add_edge("start", "left")
    definition.add_edge("start", "right")
    return definition.compile()


GRAPHS = {
    "one node": (graph_asking, ["reply"]),
    "two nodes at once": (graph_asking_twice_at_once, ["left", "right"]),
}


@pytest.mark.parametrize("shape", list(GRAPHS))
def test_graph_runs_whose_coroutine_nodes_await_a_model_all_finish_far_past_the_thread_cap(slow, shape):
    """Each run waits for its nodes' coroutines on the loop while their
    awaited calls need threads of the runtime: past the cap of spare threads
    (a few hundred) no run finished before."""
    make, keys = GRAPHS[shape]
    compiled = make(slow.url)

    async def main():
        return await asyncio.gather(*[compiled.ainvoke({"n": index}) for index in range(RUNS)])

    finals = bounded(main)
    assert len(finals) == RUNS
    assert all(final[key] == "Hello from the slow fake" for final in finals for key in keys)
    assert sorted(final["n"] for final in finals) == list(range(RUNS))


def test_agent_runs_whose_coroutine_tools_await_a_model_all_finish_far_past_the_thread_cap(slow):
    agent = agent_with_asking_tool(chat(slow.url))

    async def main():
        return await asyncio.gather(*[agent.ainvoke("use the tool") for _ in range(RUNS)])

    results = bounded(main)
    assert len(results) == RUNS
    for result in results:
        tool_results = [message["content"] for message in result["messages"] if message["role"] == "tool"]
        assert tool_results == ["Hello from the slow fake"]


@pytest.mark.parametrize("cases", [1, 3])
def test_eval_runs_whose_coroutine_targets_await_a_model_all_finish_far_past_the_thread_cap(slow, cases):
    """With several cases a run also waits for the cases it fans out."""
    model = chat(slow.url)

    async def target(text):
        return (await model.ainvoke([{"role": "user", "content": text}]))["text"]

    dataset = [{"input": f"q{index}", "expected": "Hello from the slow fake"} for index in range(cases)]

    async def main():
        return await asyncio.gather(*[evaluators.arun_eval(dataset, target, [{"name": "exact_match"}],
                                                           max_parallel=cases) for _ in range(RUNS)])

    reports = bounded(main)
    assert len(reports) == RUNS
    assert all(report["aggregate"] == {"n_cases": cases, "n_errors": 0, "means": {"exact_match": 1.0}}
               for report in reports)


def test_many_streams_read_at_once_all_finish(slow):
    model = chat(slow.url)

    async def read():
        return "".join([item["text"] async for item in model.astream(HELLO) if item["type"] == "delta"])

    async def main():
        return await asyncio.gather(*[read() for _ in range(STREAMS)])

    texts = bounded(main)
    assert texts == ["Hello from the slow fake"] * STREAMS


# ---- a call in flight holds no thread --------------------------------------------
# With stackful tasks, thousands of calls wait for a slow server at once while
# the process keeps about one thread per processor. Without them each call in
# flight holds a runtime thread, and the runtime's cap (the workers and 512
# spares) lets only about 520 reach the server at a time.

CALLS_IN_FLIGHT = 1500 if SANITIZED else 5000
IN_FLIGHT_TIMEOUT_S = 90
# The runtime's workers (one per processor), the reactor, the deadline
# timer, the loop's own and a few the interpreter or libraries start.
THREAD_ALLOWANCE = (os.cpu_count() or 1) + 24
# The most calls the server held at once before: one thread each.
OLD_CAP = (os.cpu_count() or 1) + 512


@pytest.fixture(scope="module")
def half_second():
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


async def streamed(model) -> str:
    return "".join([item["text"] async for item in model.astream(HELLO) if item["type"] == "delta"])


async def invoked(model) -> str:
    return (await model.ainvoke(HELLO))["text"]


@pytest.mark.parametrize("call, count", [(invoked, CALLS_IN_FLIGHT), (streamed, STREAMS)], ids=["ainvoke", "astream"])
def test_thousands_of_awaited_calls_wait_at_the_server_at_once_on_a_few_threads(request, call, count):
    if ran_in_child_with_stackful_tasks(request, "1", IN_FLIGHT_TIMEOUT_S + 60):
        return
    half_second = request.getfixturevalue("half_second")
    # Idle threads left by earlier work in this process end after ten idle
    # seconds; they are not the calls' to count.
    assert wait_until(lambda: thread_count() < THREAD_ALLOWANCE, 30), thread_count()
    model = chat(half_second.url)

    async def main():
        return await asyncio.wait_for(most_threads_while(asyncio.gather(*[call(model) for _ in range(count)])),
                                      IN_FLIGHT_TIMEOUT_S)

    # The fake answers none until it holds every call at once: with a thread
    # per call in flight (a cap of a few hundred) it would never answer, and
    # the run would fail its timeout. How fast a busy machine lets the fake
    # accept them does not matter.
    half_second.control("POST", "/_stats", {"hold_until": count})
    texts, most = asyncio.run(main())
    assert texts == ["Hello from the slow fake"] * count
    stats = half_second.control("GET", "/_stats")
    assert (stats["requests"], stats["peak"]) == (count, count)
    assert most <= THREAD_ALLOWANCE, f"{most} threads for {count} calls in flight"


def agent_runs(url):
    agent = agent_with_asking_tool(chat(url))

    async def run():
        result = await agent.ainvoke("use the tool")
        return [message["content"] for message in result["messages"] if message["role"] == "tool"]
    return run, ["Hello from the slow fake"]


def graph_runs(make, keys):
    def runs(url):
        compiled = make(url)

        async def run():
            final = await compiled.ainvoke({})
            return [final[key] for key in keys]
        return run, ["Hello from the slow fake"] * len(keys)
    return runs


# Runs whose coroutines (a node, a tool) await a model call on the loop: the
# run's wait for its coroutine, and its tool calls' and runners' waits, hold
# no thread either.
AWAITED_RUNS = {
    "graph runs with a coroutine node": graph_runs(*GRAPHS["one node"]),
    "graph runs with two coroutine nodes at once": graph_runs(*GRAPHS["two nodes at once"]),
    "agent runs with a coroutine tool": agent_runs,
}


@pytest.mark.parametrize("runs", list(AWAITED_RUNS))
def test_thousands_of_awaited_runs_whose_coroutines_await_a_model_finish_on_a_few_threads(request, runs):
    if ran_in_child_with_stackful_tasks(request, "1", IN_FLIGHT_TIMEOUT_S + 60):
        return
    slow = request.getfixturevalue("slow")
    assert wait_until(lambda: thread_count() < THREAD_ALLOWANCE, 30), thread_count()
    run, expected = AWAITED_RUNS[runs](slow.url)

    async def main():
        return await asyncio.wait_for(most_threads_while(asyncio.gather(*[run() for _ in range(RUNS)])),
                                      IN_FLIGHT_TIMEOUT_S)

    answers, most = asyncio.run(main())
    assert answers == [expected] * RUNS
    assert most <= THREAD_ALLOWANCE, f"{most} threads for {RUNS} runs in flight"


# A native tool's program is waited for on its pipes and its process
# descriptor: in an awaited run that wait parks the run's task, as its other
# waits do, so runs whose tool is a program all wait for their programs at
# once on a few threads (each such wait held its thread before: the runs
# went through a worker at a time).
PROGRAM_RUNS = 300 if SANITIZED else 1500


@pytest.fixture(scope="module")
def tools_service():
    """The fake that plays a tool-calling turn, then answers."""
    server = FakeServer("openai_tools_server.py")
    yield server
    server.close()


def test_thousands_of_awaited_agent_runs_whose_tool_runs_a_program_finish_on_a_few_threads(request, tmp_path):
    if ran_in_child_with_stackful_tasks(request, "1", IN_FLIGHT_TIMEOUT_S + 60):
        return
    service = request.getfixturevalue("tools_service")
    assert wait_until(lambda: thread_count() < THREAD_ALLOWANCE, 30), thread_count()
    shell = tools.ShellTool(str(tmp_path), ["sleep"], timeout_s=IN_FLIGHT_TIMEOUT_S)
    agent = agents.ReactAgent(providers.OpenAIChat("sk", "m", service.url + "/v1"), [shell])
    script = json.dumps({"plan": [[{"name": shell.name, "arguments": {"command": "sleep", "args": ["1"]}}]],
                         "answer": "done"})

    async def run():
        result = await agent.ainvoke(script)
        reply, _, outcome = result["messages"][-1]["content"].partition(" | ")
        return reply, json.loads(outcome)["exit_code"]

    async def main():
        return await asyncio.wait_for(most_threads_while(asyncio.gather(*[run() for _ in range(PROGRAM_RUNS)])),
                                      IN_FLIGHT_TIMEOUT_S)

    answers, most = asyncio.run(main())
    assert answers == [("done", 0)] * PROGRAM_RUNS
    assert most <= THREAD_ALLOWANCE, f"{most} threads for {PROGRAM_RUNS} runs in flight"


# ---- Python code on a stackful task's stack ----------------------------------------
# A run's nodes run on its task's own stack (a mapping of its own, not the
# thread's): the interpreter's guard against runaway recursion still stops
# each kind of it with RecursionError, before and after the run's wait for a
# coroutine has switched away from the thread and back.


def recurse(depth):
    return recurse(depth + 1)


def recurse_through_c(depth):
    return list(map(recurse_through_c, [depth + 1]))


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


RECURSIONS = {
    "of Python calls": lambda: recurse(0),
    "of Python calls through C calls": lambda: recurse_through_c(0),
    "of json.dumps": lambda: json.dumps(nested_lists(100_000)),
    "of repr": lambda: repr(nested_lists(100_000)),
}


@pytest.mark.parametrize("recursion", list(RECURSIONS))
def test_a_runaway_recursion_in_a_node_of_an_awaited_run_raises_recursion_error(request, recursion):
    if ran_in_child_with_stackful_tasks(request, "1", IN_FLIGHT_TIMEOUT_S + 60):
        return

    def deep(state):
        try:
            RECURSIONS[recursion]()
        except RecursionError:
            return {"stopped": [True]}
        return {"stopped": [False]}

    async def pause(state):
        await asyncio.sleep(0.01)
        return {}

    definition = graph.StateGraph()
    definition.add_node("before", deep)
    definition.add_node("pause", pause)
    definition.add_node("after", deep)
    definition.set_entry("before")
    definition.add_edge("before", "pause")
    definition.add_edge("pause", "after")
    compiled = definition.compile()
    assert bounded(lambda: compiled.ainvoke({}))["stopped"] == [True, True]


def after_a_pause(name: str, node):
    """A graph whose run first awaits a pause on the loop (its task switched
    out meanwhile, on a stack of its own), then runs `node`."""
    async def pause(state):
        await asyncio.sleep(0.01)
        return {}

    definition = graph.StateGraph()
    definition.add_node("pause", pause)
    definition.add_node(name, node)
    definition.set_entry("pause")
    definition.add_edge("pause", name)
    return definition.compile()


# A child process that runs `runs` awaited graph runs at once, each pausing
# on the loop (so that every run's task holds a stack of its own) and then
# recursing `depth` levels through C calls in a node: twice shallow, once a
# lone deep run, then all deep. It prints, in MiB: what the lone deep
# node's recursion added to the resident memory at its deepest (alone, so
# that no other stack is given back meanwhile), the resident memory before
# the deep burst (what the runs keep: threads, the stacks' top pages, the
# interpreter's heap) and after it.
DEEP_BURST = """
import asyncio, os, sys
from test_asyncio_scale import after_a_pause

depth, runs = int(sys.argv[1]), int(sys.argv[2])
sys.setrecursionlimit(depth + 1000)

def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

def down(levels):
    return resident_mib() if levels == 0 else sum(map(down, [levels - 1]))

def burst(levels, runs):
    def deep(state):
        before = resident_mib()
        return {"growth": down(levels) - before}

    compiled = after_a_pause("deep", deep)

    async def main():
        return await asyncio.gather(*[compiled.ainvoke({}) for _ in range(runs)])
    return min(final["growth"] for final in asyncio.run(main()))

burst(10, runs)
burst(10, runs)
growth = burst(depth, 1)
before = resident_mib()
burst(depth, runs)
print(growth, before, resident_mib())
"""
DEEP_LEVELS = 5000
DEEP_RUNS = 100


def test_the_stacks_a_burst_of_deep_awaited_runs_left_give_their_memory_back():
    """Each run's node recursed megabytes deep on its task's stack; once the
    runs ended, the stacks kept for the next runs hold only their top pages:
    the process is back near what the same runs kept when shallow (it kept
    every page each deep node touched before: 300 MiB here)."""
    child = subprocess.run([sys.executable, "-c", DEEP_BURST, str(DEEP_LEVELS), str(DEEP_RUNS)],
                           env=dict(os.environ, TARNWICK_STACKFUL_TASKS="1", PYTHONPATH=os.pathsep.join(sys.path)),
                           capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    assert child.returncode == 0, child.stderr[-3000:]
    growth_mib, before_mib, after_mib = (float(field) for field in child.stdout.split())
    # A deep node does touch megabytes of its stack: the burst's hundred
    # would keep far more than the slack below.
    assert growth_mib > 1.5, child.stdout
    assert after_mib - before_mib < 40, child.stdout


@pytest.fixture(scope="module")
def quick():
    """The fake answering each chat request after 5 ms."""
    server = FakeServer("slow_chat_server.py", arguments=("5",))
    yield server
    server.close()


def test_nodes_of_awaited_runs_never_run_above_another_runs_python_code(request):
    """A node's synchronous call that waits in the runtime (for its turn at
    a rate limit) holds its thread with the node's frame on the thread's
    state; the thread's other runs made ready meanwhile are run from within
    that wait, and their Python code waits for the thread to be free rather
    than run above that frame (as its callee, where an interrupt aimed at
    that run would raise)."""
    if ran_in_child_with_stackful_tasks(request, "1", IN_FLIGHT_TIMEOUT_S + 60):
        return
    model = chat(request.getfixturevalue("quick").url)
    model.with_rate_limit(12000, burst=1)
    callers = []

    def ask(state):
        callers.append(sys._getframe().f_back)
        return {"reply": model.invoke(HELLO)["text"]}

    compiled = after_a_pause("ask", ask)

    async def main():
        return await asyncio.gather(*[compiled.ainvoke({}) for _ in range(200)])

    finals = bounded(main)
    assert [final["reply"] for final in finals] == ["Hello from the slow fake"] * 200
    assert callers == [None] * 200


# ---- cancellation reaches the work ------------------------------------------------


async def until_held(silent, accepted):
    for _ in range(2000):
        if silent.accepted_count() > accepted:
            return
        await asyncio.sleep(0.005)
    raise AssertionError("the call never reached the server")


async def closed_within(silent, seconds) -> bool:
    deadline = time.monotonic() + seconds
    while silent.open_count() > 0 and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    return silent.open_count() == 0


# How a cancelled reader of an `astream` keeps its stream referenced.
KEPT = {
    "by the reader's own frame": lambda stream, task: [stream],
    "by the CancelledError's traceback": lambda stream, task: [task],
    "by a list of the tasks": lambda stream, task: [[task], stream],
}


@pytest.mark.parametrize("kept", list(KEPT))
def test_a_cancelled_read_of_an_astream_closes_its_connection_while_the_stream_is_referenced(silent, kept):
    model = chat(silent.url)

    async def main():
        assert await closed_within(silent, 5)
        accepted = silent.accepted_count()
        stream = model.astream(HELLO)
        task = asyncio.ensure_future(stream.__anext__())
        await until_held(silent, accepted)
        holders = KEPT[kept](stream, task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gc.collect()
        closed = await closed_within(silent, CLOSE_BOUND_S * 5)
        return closed, holders

    closed, _ = asyncio.run(main())
    assert closed, "the cancelled stream kept its connection open"


def test_streams_whose_reads_were_cancelled_before_their_producers_started_never_send(request):
    """Far more streams than the runtime runs producers for at once: the
    readers are cancelled while most producers still wait for a thread, and
    none of those sends its request later, though every stream is kept. The
    server holds each request for seconds, so no producer frees its thread
    before the cancellations, however slowly a busy machine makes them, and
    the readers are cancelled last first: the waiting producers are all
    cancelled before a running one frees its thread, so every request the
    server ever sees came from a producer that ran before the cancellations.
    Producers wait for threads only with stackful tasks off (with them on,
    each starts at once and waits away from its thread): the case runs
    with them off."""
    if ran_in_child_with_stackful_tasks(request, "0", 120):
        return
    slow = request.getfixturevalue("held")
    model = chat(slow.url)

    async def main():
        slow.control("POST", "/_stats")
        streams = [model.astream(HELLO) for _ in range(2000)]
        readers = [asyncio.ensure_future(stream.__anext__()) for stream in streams]
        for _ in range(1000):
            await asyncio.sleep(0.005)
            if slow.control("GET", "/_stats")["open"] >= 100:
                break
        for reader in reversed(readers):
            reader.cancel()
        await asyncio.gather(*readers, return_exceptions=True)
        at_cancel = slow.control("GET", "/_stats")["requests"]
        # The cancelled calls freed their threads at once: a queued producer
        # that still ran would have sent by now.
        await asyncio.sleep(1.0)
        return at_cancel, slow.control("GET", "/_stats")["requests"], streams

    # Idle threads left by earlier work in this process (thousands after the
    # runs far past the cap above; a spare ends after ten idle seconds) would
    # take producers the cap would otherwise keep waiting.
    assert wait_until(lambda: thread_count() < OLD_CAP, 30), thread_count()
    at_cancel, later, _ = asyncio.run(main())
    assert at_cancel < 1500, "the producers were not waiting for threads"
    # Requests of producers that ran before the cancellations may still
    # reach a busy server after them: no more than the threads that ran them.
    assert later <= OLD_CAP, (at_cancel, later)


def test_aclose_ends_an_astream_and_its_connection(silent):
    model = chat(silent.url)

    async def main():
        assert await closed_within(silent, 5)
        accepted = silent.accepted_count()
        stream = model.astream(HELLO)
        async with contextlib.aclosing(stream):
            reader = asyncio.ensure_future(stream.__anext__())
            await until_held(silent, accepted)
            await asyncio.sleep(0.02)
        closed = await closed_within(silent, 1)
        reader.cancel()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        return closed

    assert asyncio.run(main())


def test_an_awaited_graph_run_cancelled_interrupts_its_plain_node_and_frees_its_thread(tmp_path):
    """The node is Python code running on a runtime thread: the cancel raises
    in it, as Ctrl-C does in `invoke`, and the thread of checkpoints is free
    for the next run at once (no "running elsewhere")."""
    ticks = []
    started = threading.Event()

    def busy(state):
        started.set()
        for _ in range(1000):
            ticks.append(time.monotonic())
            time.sleep(0.01)
        return {"done": True}

    definition = graph.StateGraph()
    definition.add_node("busy", busy)
    definition.set_entry("busy")
    compiled = definition.compile(checkpointer=graph.SqliteCheckpointer(str(tmp_path / "runs.db")))

    async def main():
        task = asyncio.ensure_future(compiled.ainvoke({}, thread_id="T"))
        while not started.is_set():
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        cancelled_at = time.monotonic()
        await asyncio.sleep(0.5)
        return cancelled_at

    cancelled_at = asyncio.run(main())
    assert ticks[-1] < cancelled_at + 0.2, "the node ran on after the cancel"
    started.clear()
    definition_quick = graph.StateGraph()
    definition_quick.add_node("quick", lambda state: {"done": True})
    definition_quick.set_entry("quick")
    quick = definition_quick.compile(checkpointer=graph.SqliteCheckpointer(str(tmp_path / "runs.db")))
    assert asyncio.run(quick.ainvoke({}, thread_id="T"))["done"] is True


def test_a_cancelled_awaited_graph_run_ends_after_its_node_tasks_are_cancelled(silent):
    compiled = graph_asking(silent.url)

    async def main():
        accepted = silent.accepted_count()
        task = asyncio.ensure_future(compiled.ainvoke({}))
        await until_held(silent, accepted)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        others = [other for other in asyncio.all_tasks() if other is not asyncio.current_task()]
        return [other.done() or other.cancelling() > 0 for other in others], await closed_within(silent, 1)

    settled, closed = asyncio.run(main())
    assert all(settled), "a node task was left running after the run's end"
    assert closed


def test_aconnect_stdio_cancelled_in_the_handshake_kills_the_child_at_once():
    """The child never reads its input and ignores SIGTERM: a graceful close
    takes two seconds of grace, the kill a few milliseconds. (Its input stays
    open, so that the handshake's request is written and its reply awaited.)"""
    before = children()

    async def main():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.3):
                await mcp.McpClient.aconnect_stdio("sh", ["-c", "trap '' TERM; sleep 60"])
        return time.monotonic()

    ended_at = asyncio.run(main())
    assert wait_until(lambda: not (children() - before), 5)
    # A graceful close waits out two seconds of grace; a kill, milliseconds
    # (the margin is for a busy two-core machine).
    assert time.monotonic() - ended_at < 1.5, "the child was closed gracefully, not killed"


# ---- the awaitable itself -------------------------------------------------------


def test_the_awaitable_is_named_after_its_method(slow):
    model = chat(slow.url)

    async def main():
        call = model.ainvoke(HELLO)
        names = (call.__name__, call.__qualname__)
        task = asyncio.ensure_future(call)
        text = repr(task)
        await task
        return names, text

    names, text = asyncio.run(main())
    assert names == ("ainvoke", "OpenAIChat.ainvoke")
    assert "OpenAIChat.ainvoke" in text and "without __name__" not in text


def test_a_second_await_from_another_loop_is_refused_and_leaves_the_first_alone(slow):
    model = chat(slow.url)
    refused = []

    def other_loop(call):
        async def second():
            await call
        try:
            asyncio.run(second())
        except RuntimeError as error:
            refused.append(str(error))

    async def main():
        call = model.ainvoke(HELLO)
        first = asyncio.ensure_future(call)
        await asyncio.sleep(0.05)  # the first task waits on the call now
        thread = threading.Thread(target=other_loop, args=(call,))
        thread.start()
        while thread.is_alive():
            await asyncio.sleep(0.01)
        return await first

    reply = asyncio.run(main())
    assert refused == ["coroutine is being awaited already"]
    assert reply["text"] == "Hello from the slow fake"


# ---- twins that were missing -------------------------------------------------------


def test_middleware_chat_ainvoke_runs_the_chain_around_the_model(slow):
    chain = middleware.MiddlewareChain()
    chain.append(middleware.SystemPromptMiddleware("Be brief."))
    wrapped = middleware.MiddlewareChat(chat(slow.url), chain)
    expected = providers.TimeoutChat(wrapped, 30000).invoke(HELLO)
    assert asyncio.run(wrapped.ainvoke(HELLO)) == expected


@pytest.mark.parametrize("asynchronous", [False, True])
def test_function_embeddings_twins_give_the_function_vectors(asynchronous):
    seen = []

    def plain(texts):
        seen.append(threading.get_ident())
        return [[float(len(text)), 1.0] for text in texts]

    async def coroutine(texts):
        seen.append(threading.get_ident())
        await asyncio.sleep(0.001)
        return plain(texts)

    embedder = embeddings.FunctionEmbeddings(coroutine if asynchronous else plain, 2)

    async def main():
        return await embedder.aembed_query("abc"), await embedder.aembed_documents(["a", "bb"])

    assert asyncio.run(main()) == ([3.0, 1.0], [[1.0, 1.0], [2.0, 1.0]])
    # A coroutine runs on the awaiting loop's thread; a plain function on a runtime thread.
    assert all((ident == threading.get_ident()) == asynchronous for ident in seen)


def test_function_embeddings_twin_raises_the_function_failure():
    def failing(texts):
        raise ValueError("no vectors today")

    embedder = embeddings.FunctionEmbeddings(failing, 2)
    with pytest.raises(ValueError, match="^no vectors today$"):
        asyncio.run(embedder.aembed_query("abc"))
