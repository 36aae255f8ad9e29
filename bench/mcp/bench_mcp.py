"""MCP over standard streams, both roles, each beside the official SDK in the
same run.

Client: 2,000 sequential calls of an echo tool through McpClient and through
the SDK's ClientSession against the same SDK server, each shown above a bare
pipe loop that sends the same lines to that server and reads its replies
(the server's own share); then 64 calls at once.
Server: our McpServer and the SDK's high-level server exposing the same echo
tool, each driven by one pipelined raw client (all requests written, then
every reply read)."""
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from harness import Result

from tarnwick.mcp import McpClient

ROOT = pathlib.Path(__file__).resolve().parents[2]
SDK_SERVER = str(ROOT / "tests" / "fakes" / "mcp" / "sdk_server.py")
OUR_SERVER = str(ROOT / "tests" / "fakes" / "mcp" / "tarnwick_server.py")
CALLS = 2_000
CONCURRENT = 64
PIPELINED = 5_000


def line(message_id, method, params):
    return (json.dumps({"jsonrpc": "2.0", "id": message_id, "method": method, "params": params}) + "\n").encode()


def handshake(process):
    process.stdin.write(line(0, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                               "clientInfo": {"name": "bench", "version": "0"}}))
    process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}\n')
    process.stdin.flush()
    process.stdout.readline()


def start(script):
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(sys.modules["tarnwick"].__file__).parent)}
    process = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    handshake(process)
    return process


def stop(process):
    process.stdin.close()
    process.wait()


def bare_loop_seconds():
    process = start(SDK_SERVER)
    try:
        started = time.perf_counter()
        for index in range(CALLS):
            process.stdin.write(line(index + 1, "tools/call", {"name": "echo", "arguments": {"text": "x"}}))
            process.stdin.flush()
            process.stdout.readline()
        return time.perf_counter() - started
    finally:
        stop(process)


def ours_seconds():
    client = McpClient.connect_stdio(sys.executable, [SDK_SERVER])
    started = time.perf_counter()
    for _ in range(CALLS):
        client.call_tool("echo", {"text": "x"})
    sequential = time.perf_counter() - started
    # Threads started beforehand, as the SDK's event loop is: the figure is
    # the calls, not the start of 64 threads.
    with ThreadPoolExecutor(CONCURRENT) as pool:
        list(pool.map(lambda _: client.call_tool("echo", {"text": "x"}), range(CONCURRENT)))
        started = time.perf_counter()
        list(pool.map(lambda _: client.call_tool("echo", {"text": "x"}), range(CONCURRENT)))
        return sequential, time.perf_counter() - started


def sdk_seconds():
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def session():
        parameters = StdioServerParameters(command=sys.executable, args=[SDK_SERVER])
        async with stdio_client(parameters) as (read, write):
            async with ClientSession(read, write) as client:
                await client.initialize()
                started = time.perf_counter()
                for _ in range(CALLS):
                    await client.call_tool("echo", {"text": "x"})
                sequential = time.perf_counter() - started
                started = time.perf_counter()
                await asyncio.gather(*(client.call_tool("echo", {"text": "x"}) for _ in range(CONCURRENT)))
                return sequential, time.perf_counter() - started

    return asyncio.run(session())


def pipelined_calls_per_second(script):
    process = start(script)
    try:
        requests = b"".join(line(index + 1, "tools/call", {"name": "echo", "arguments": {"text": "x"}})
                            for index in range(PIPELINED))
        started = time.perf_counter()
        writer = threading.Thread(target=lambda: (process.stdin.write(requests), process.stdin.flush()))
        writer.start()
        for _ in range(PIPELINED):
            process.stdout.readline()
        writer.join()
        return PIPELINED / (time.perf_counter() - started)
    finally:
        stop(process)


def run() -> list[Result]:
    bare = min(bare_loop_seconds() for _ in range(3))
    ours = min(ours_seconds() for _ in range(3))
    sdk = min(sdk_seconds() for _ in range(3))
    per_call = lambda seconds: max(seconds - bare, 0.0) * 1e6 / CALLS  # noqa: E731
    return [
        Result("McpClient.call_tool above a bare pipe loop (SDK stdio server)", "us/call", per_call(ours[0]),
               "SDK ClientSession above the same loop", per_call(sdk[0])),
        Result(f"McpClient {CONCURRENT} concurrent call_tool", "us/batch", ours[1] * 1e6,
               f"SDK ClientSession {CONCURRENT} gathered call_tool", sdk[1] * 1e6),
        Result("McpServer echo, pipelined raw client", "calls/s", max(pipelined_calls_per_second(OUR_SERVER)
                                                                       for _ in range(3)),
               "SDK MCPServer echo, same client", max(pipelined_calls_per_second(SDK_SERVER) for _ in range(3))),
    ]


if __name__ == "__main__":
    for result in run():
        print(result)
