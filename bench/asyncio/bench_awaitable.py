"""Awaitable calls in one asyncio loop, against a fast local server
(awaitable_bench_server, in a child process so that it never takes the
interpreter lock):

  - 1,000 concurrent OpenAIChat.ainvoke, beside the same 1,000 requests sent
    by httpx.AsyncClient and by aiohttp, each reply read with json.loads into
    the dict ainvoke gives (the target: at most half their time);
  - the lateness of a 1 ms timer (its 99th percentile) while 1,000 astream
    calls run, beside the same timer in an idle loop (the target with spare
    processors: 5 ms), beside the same streams read by aiohttp in the loop
    itself, and beside asyncio work that spends the processor time the
    streams spent, on the loop's thread and beside it, over the same time,
    evenly and then with the same thousand tasks started in one turn (the
    target, against the latter: at most 1.5x; on a loaded machine the
    scheduler, not the library, sets the absolute figure);
  - cancelling 1,000 calls in flight: the time until every connection they
    held is closed (the target: one second);
  - the same at server scale: 10,000 concurrent ainvoke against a server that
    answers after 500 ms, beside aiohttp doing the same (the targets: at most
    half its time, at most 1.4x its peak memory), and cancelling 10,000 in
    flight.
    A waiting call holds no runtime thread (its task is stackful and switches
    out while it waits): the calls are all in flight at once, as many as the
    HTTP reactor has sent. With TARNWICK_STACKFUL_TASKS=0 they go out in waves
    of the runtime's thread cap (about 520)."""
from __future__ import annotations

import asyncio
import gc
import json
import math
import os
import pathlib
import resource
import subprocess
import sys
import time
import typing

from harness import Result, with_local_server

import aiohttp
import httpx
import tarnwick
from tarnwick.providers import OpenAIChat

CALLS = 1000
CALLS_AT_SCALE = 10_000
SCALE_DELAY_MS = 500
ROUNDS = 3
MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hello, who are you?"}]
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "awaitable_bench_server"
HEADERS = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}


def run() -> list[Result]:
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # ten thousand connections at once
    return (with_local_server([str(SERVER), "reply", "0"], concurrent_calls)
            + with_local_server([str(SERVER), "stream", "5"], timer_lateness)
            + with_local_server([str(SERVER), "reply", "600000"], cancelling)
            + with_local_server([str(SERVER), "reply", str(SCALE_DELAY_MS)], calls_at_scale)
            + with_local_server([str(SERVER), "reply", "600000"],
                                lambda port: cancelling(port, CALLS_AT_SCALE, rounds=1)))


def reply_dict(reply: dict) -> dict:
    choice = reply["choices"][0]
    usage = reply["usage"]
    return {"text": choice["message"]["content"], "finish_reason": choice["finish_reason"],
            "usage": {"prompt": usage["prompt_tokens"], "completion": usage["completion_tokens"],
                      "total": usage["total_tokens"], "cache_creation": 0, "cache_read": 0},
            "model": reply["model"]}


async def aiohttp_calls(url: str, body: str, calls: int) -> list[dict]:
    """The baseline: `calls` requests at once through aiohttp, each reply read
    with json.loads into the dict ainvoke gives."""
    # Its whole five minutes, without the default's 30 s cap on a connect:
    # ten thousand connects on a loaded machine took longer.
    timeout = aiohttp.ClientTimeout(total=300)
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=calls), timeout=timeout) as session:
        async def one():
            async with session.post(url, data=body, headers=HEADERS) as response:
                return reply_dict(json.loads(await response.read()))
        return await asyncio.gather(*[one() for _ in range(calls)])


def best_of(rounds: int, make) -> float:
    """The least disturbed of `rounds` timed runs of `make()` in one loop (after a warm-up), in ms."""
    async def timed() -> float:
        await make()
        best = float("inf")
        for _ in range(rounds):
            started = time.perf_counter()
            await make()
            best = min(best, time.perf_counter() - started)
        return best * 1e3
    return asyncio.run(timed())


def concurrent_calls(port: int) -> list[Result]:
    base = f"http://127.0.0.1:{port}/v1"
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=base)
    body = json.dumps({"model": "gpt-4o-mini", "messages": MESSAGES, "stream": False})
    url = base + "/chat/completions"

    async def ours():
        return await asyncio.gather(*[chat.ainvoke(MESSAGES) for _ in range(CALLS)])

    async def by_httpx():
        limits = httpx.Limits(max_connections=CALLS, max_keepalive_connections=CALLS)
        async with httpx.AsyncClient(limits=limits, timeout=60) as client:
            async def one():
                return reply_dict(json.loads((await client.post(url, content=body, headers=HEADERS)).content))
            return await asyncio.gather(*[one() for _ in range(CALLS)])

    def by_aiohttp():
        return aiohttp_calls(url, body, CALLS)

    first = asyncio.run(ours())
    assert first == asyncio.run(by_httpx()) == asyncio.run(by_aiohttp())
    assert first[0]["text"] == "Hi there, how can I help?"
    ours_ms, httpx_ms, aiohttp_ms = best_of(ROUNDS, ours), best_of(ROUNDS, by_httpx), best_of(ROUNDS, by_aiohttp)
    name = f"{CALLS} concurrent OpenAIChat.ainvoke, one loop"
    return [Result(name, "ms", ours_ms, "httpx.AsyncClient + json", httpx_ms),
            Result(name, "ms", ours_ms, "aiohttp + json", aiohttp_ms)]


async def tick_lateness(until: asyncio.Event) -> list[float]:
    """How late each 1 ms sleep wakes, in ms, until `until` is set."""
    loop = asyncio.get_running_loop()
    lateness = []
    while not until.is_set():
        started = loop.time()
        await asyncio.sleep(0.001)
        lateness.append((loop.time() - started - 0.001) * 1e3)
    return lateness


def p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def timer_lateness(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")

    async def read(stream) -> int:
        return sum([1 async for _ in stream])

    async def during_streams() -> tuple[list[float], ProcessorSpend]:
        done = asyncio.Event()
        spend = ProcessorSpend.start()
        ticker = asyncio.ensure_future(tick_lateness(done))
        counts = await asyncio.gather(*[read(chat.astream(MESSAGES)) for _ in range(CALLS)])
        done.set()
        assert set(counts) == {21}, set(counts)
        return await ticker, spend.stop()

    async def idle() -> list[float]:
        done = asyncio.Event()
        ticker = asyncio.ensure_future(tick_lateness(done))
        await asyncio.sleep(0.5)
        done.set()
        return await ticker

    async def aiohttp_streams() -> list[float]:
        """The asyncio-only baseline: the same streams read by aiohttp, each
        event decoded with json.loads, beside the same timer."""
        url = f"http://127.0.0.1:{port}/v1/chat/completions"
        body = json.dumps({"model": "gpt-4o-mini", "messages": MESSAGES, "stream": True})
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=CALLS)) as session:
            async def one() -> int:
                async with session.post(url, data=body, headers=HEADERS) as response:
                    return sum([1 async for line in response.content
                                if line.startswith(b"data: {") and json.loads(line[6:])])
            done = asyncio.Event()
            ticker = asyncio.ensure_future(tick_lateness(done))
            counts = await asyncio.gather(*[one() for _ in range(CALLS)])
            done.set()
            assert set(counts) == {21}, set(counts)
            return await ticker

    collected_run(during_streams())  # warm: the runtime's threads and connections exist
    collected_run(aiohttp_streams())
    # Each round's streams, then asyncio work of the same spend: they meet
    # the same moments of the machine's load.
    loaded, same_spend, same_starts = float("inf"), float("inf"), float("inf")
    for _ in range(ROUNDS):
        lateness, spend = collected_run(during_streams())
        loaded = min(loaded, p99(lateness))
        same_spend = min(same_spend, p99(collected_run(paced_asyncio_work(spend))))
        same_starts = min(same_starts, p99(collected_run(paced_asyncio_work(spend, tasks=CALLS))))
    by_aiohttp = min((p99(collected_run(aiohttp_streams())) for _ in range(ROUNDS)))
    quiet = min((p99(collected_run(idle())) for _ in range(ROUNDS)))
    name = f"1 ms timer p99 lateness during {CALLS} concurrent astream"
    return [Result(name, "ms", loaded, "idle loop", quiet), Result(name, "ms", loaded, "aiohttp streams + json", by_aiohttp),
            Result(name, "ms", loaded, "asyncio work of the same processor time", same_spend),
            Result(name, "ms", loaded, f"the same, its {CALLS} tasks started at once", same_starts)]


def collected_run(coroutine: typing.Coroutine) -> object:
    """asyncio.run(coroutine) after a full collection: the collector's pass
    over the whole heap (20 ms quiet, 200 ms loaded, when the objects that
    earlier runs left reach its threshold) then falls in none of the runs
    compared, rather than in whichever crosses the threshold."""
    gc.collect()
    return asyncio.run(coroutine)


class ProcessorSpend(typing.NamedTuple):
    """What a stretch of work spent: wall time, the loop's thread's processor
    time and the rest of the process's (its other threads), in seconds."""
    wall_s: float
    loop_s: float
    beside_s: float

    @classmethod
    def start(cls) -> "ProcessorSpend":
        return cls(time.perf_counter(), time.thread_time(), time.process_time())

    def stop(self) -> "ProcessorSpend":
        """Called on the thread that started it (the loop's)."""
        loop_s = time.thread_time() - self.loop_s
        return ProcessorSpend(time.perf_counter() - self.wall_s, loop_s, time.process_time() - self.beside_s - loop_s)


# Spends `cpu_s` of processor time over `wall_s` seconds, evenly: a slice of
# 0.2 ms whenever it is behind, else a 1 ms pause. Run in processes of their
# own, beside the loop's, so that they never take the loop's interpreter lock.
PACED_SPENDER = """
import sys, time
cpu_s, wall_s = float(sys.argv[1]), float(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
started, spent = time.perf_counter(), time.process_time()
while (elapsed := time.perf_counter() - started) < wall_s:
    if time.process_time() - spent < cpu_s * elapsed / wall_s:
        until = time.process_time() + 0.0002
        while time.process_time() < until:
            pass
    else:
        time.sleep(0.001)
"""


async def answer_of(future: asyncio.Future) -> object:
    return await future


async def paced_asyncio_work(spend: ProcessorSpend, tasks: int = 0) -> list[float]:
    """The 1 ms timer's lateness while the loop's thread spends what the
    streams' did (in slices of 0.2 ms between the loop's other work) and
    processes beside it spend what the runtime's threads did, one processor
    at most each, over the streams' time: a pure-asyncio workload of the
    same processor time, which the scheduler treats as it treats ours.
    With `tasks`, it starts that many tasks in one turn, as the streams'
    gather does, each waiting on a plain future: the turn that takes their
    first steps (4 ms for a thousand, on a quiet machine) is asyncio's,
    whoever answers the tasks, and it is part of the spend."""
    processes = max(1, math.ceil(spend.beside_s / spend.wall_s))
    spenders = [subprocess.Popen([sys.executable, "-c", PACED_SPENDER, str(spend.beside_s / processes),
                                  str(spend.wall_s)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(processes)]
    for spender in spenders:  # started before the timing begins
        spender.stdout.readline()
    for spender in spenders:
        spender.stdin.write("go\n")
        spender.stdin.flush()
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    ticker = asyncio.ensure_future(tick_lateness(done))
    started, spent = loop.time(), time.thread_time()
    futures = [loop.create_future() for _ in range(tasks)]
    waiting = [asyncio.ensure_future(answer_of(future)) for future in futures]
    while (elapsed := loop.time() - started) < spend.wall_s:
        if time.thread_time() - spent < spend.loop_s * elapsed / spend.wall_s:
            until = time.thread_time() + 0.0002
            while time.thread_time() < until:
                pass
            await asyncio.sleep(0)
        else:
            await asyncio.sleep(0.001)
    done.set()
    for spender in spenders:
        spender.communicate()
    lateness = await ticker
    for future in futures:
        future.set_result(None)
    await asyncio.gather(*waiting)
    return lateness


def open_sockets() -> int:
    count = 0
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{descriptor}").startswith("socket:")
        except OSError:  # closed meanwhile
            continue
    return count


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def connections_to(port: int) -> int:
    """This process's open TCP connections to the local server on `port`:
    not the HTTP client's own sockets (the wake-up pair its first use opens)."""
    ours = set()
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{descriptor}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            ours.add(target[len("socket:["):-1])
    remote = f":{port:04X}"
    with open("/proc/self/net/tcp") as table:
        next(table)  # the heading
        # Fields: number, local and remote address:port (hex), state, ..., inode (the tenth).
        return sum(1 for line in table if (fields := line.split())[2].endswith(remote) and fields[9] in ours)


def resident_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def with_peak_memory(work, base: float | None = None) -> tuple[object, float]:
    """`work`'s result and how far the resident memory rose above `base` (by
    default where it stood when the work began), sampled every 5 ms, in MiB."""
    peak = resident_mib()
    base = peak if base is None else base
    done = asyncio.Event()

    async def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, resident_mib())
            await asyncio.sleep(0.005)

    sampler = asyncio.ensure_future(sample())
    try:
        return await work(), peak - base
    finally:
        done.set()
        await sampler


def calls_at_scale(port: int) -> list[Result]:
    base = f"http://127.0.0.1:{port}/v1"
    ours = lambda: our_calls_at_scale(base)  # noqa: E731
    by_aiohttp = lambda: aiohttp_calls_at_scale(base)  # noqa: E731
    measured_at_scale(ours)  # warm: the runtime's threads exist
    ours_ms, _ = measured_at_scale(ours)
    aiohttp_ms, _ = measured_at_scale(by_aiohttp)
    ours_mib, aiohttp_mib = peak_in_child("ours", port), peak_in_child("aiohttp", port)
    name = f"{CALLS_AT_SCALE} concurrent OpenAIChat.ainvoke, replies after {SCALE_DELAY_MS} ms"
    return [Result(name, "ms", ours_ms, "aiohttp + json", aiohttp_ms),
            Result(name + ": peak memory rise", "MiB", ours_mib, "aiohttp + json", aiohttp_mib)]


async def our_calls_at_scale(base: str) -> list[dict]:
    # A client of its own each time: with every call in flight at once its
    # pool keeps ten thousand idle connections, which it closes once the
    # client is dropped, before aiohttp opens as many again.
    sockets = open_sockets()
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=base)
    replies = await asyncio.gather(*[chat.ainvoke(MESSAGES) for _ in range(CALLS_AT_SCALE)])
    del chat
    deadline = time.monotonic() + 10
    while open_sockets() > sockets + 100 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return replies


async def aiohttp_calls_at_scale(base: str) -> list[dict]:
    body = json.dumps({"model": "gpt-4o-mini", "messages": MESSAGES, "stream": False})
    return await aiohttp_calls(base + "/chat/completions", body, CALLS_AT_SCALE)


def measured_at_scale(work, base: float | None = None) -> tuple[float, float]:
    """The time of `work()` (ten thousand calls) in ms and its peak memory rise in MiB."""
    async def timed():
        started = time.perf_counter()
        replies, peak = await with_peak_memory(work, base)
        assert len(replies) == CALLS_AT_SCALE
        return (time.perf_counter() - started) * 1e3, peak
    return asyncio.run(timed())


def peak_in_child(side: str, port: int) -> float:
    """`side`'s peak memory rise at scale, measured in a fresh process of its
    own: in this one each side would count on the heap that the other side's
    runs and the rows before freed (aiohttp rose 124 MiB after ours, 152 MiB
    alone)."""
    path = os.pathsep.join([str(pathlib.Path(tarnwick.__file__).resolve().parent),
                            str(pathlib.Path(__file__).resolve().parent.parent)])
    environment = dict(os.environ, PYTHONPATH=path)
    finished = subprocess.run([sys.executable, __file__, side, str(port)], env=environment, capture_output=True,
                              text=True, timeout=300)
    if finished.returncode != 0:
        raise RuntimeError(f"measuring {side} in a child failed:\n{finished.stderr[-2000:]}")
    return float(finished.stdout.split()[-1])


def peak_at_scale(side: str, port: int) -> float:
    base = f"http://127.0.0.1:{port}/v1"
    if side == "aiohttp":
        return measured_at_scale(lambda: aiohttp_calls_at_scale(base))[1]

    # Our rise counts from before the first run, the higher of two runs'
    # peaks: what the calls keep for the next ones (the stacks of their
    # tasks, the threads) is theirs too, as aiohttp's one run counts its own.
    before = resident_mib()
    ours = lambda: our_calls_at_scale(base)  # noqa: E731
    return max(measured_at_scale(ours, before)[1], measured_at_scale(ours, before)[1])


def cancelling(port: int, calls: int = CALLS, rounds: int = ROUNDS) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")

    async def cancel_all() -> float:
        tasks = [asyncio.ensure_future(chat.ainvoke(MESSAGES)) for _ in range(calls)]
        deadline = time.monotonic() + 10
        # Every call that the runtime runs at once holds its connection.
        while time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            held = connections_to(port)
            await asyncio.sleep(0.2)
            if held > 100 and connections_to(port) == held:
                break
        # While they close, only descriptors are counted: reading where each
        # of ten thousand leads costs the loop's thread 40 ms a look, on the
        # processors the closing needs. Every connection is closed once
        # `held` fewer are open than now.
        closed_at = open_descriptors() - held
        started = time.perf_counter()
        for task in tasks:
            task.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(result, asyncio.CancelledError) for result in results)
        while open_descriptors() > closed_at and time.perf_counter() - started < 10:
            await asyncio.sleep(0.001)
        return (time.perf_counter() - started) * 1e3

    closed_ms = min(asyncio.run(cancel_all()) for _ in range(rounds))
    return [Result(f"cancel {calls} in-flight ainvoke: every connection closed", "ms", closed_ms,
                   "the 1 s bound", 1000.0)]


if __name__ == "__main__":  # one side's peak memory at scale: peak_in_child
    _, hard_limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard_limit, hard_limit))
    print(peak_at_scale(sys.argv[1], int(sys.argv[2])))
