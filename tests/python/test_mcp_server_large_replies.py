"""Large replies through tarnwick.mcp.McpServer: HttpRequestTool calls
against a local server of large bodies, and a Python tool of large texts,
many at once. Every reply arrives whole and matches its own call, whatever
order they finish in; a host that stops reading makes the replies wait (the
reply queue holds a bounded number of bytes), never fail; and Ctrl-C ends
serving while they wait. The memory this bounds is measured in
bench/mcp/bench_mcp_server_memory.py."""
import asyncio
import http.server
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest

import tarnwick

BUILD_PYTHON = str(pathlib.Path(tarnwick.__file__).parent)
MIB = 1 << 20

SERVER = '''
import sys
from tarnwick.mcp import McpServer
from tarnwick.tools import HttpRequestTool, tool

def body_of(index, size):
    unit = f"<{index}> \\"quoted\\"\\tand\\n"
    return (unit * (size // len(unit) + 1))[:size]

@tool
def big(index: int, size: int) -> str:
    """A large text of its own."""
    text = body_of(index, size)
    print(f"made {index}", file=sys.stderr, flush=True)
    return text

try:
    McpServer([HttpRequestTool(allow_private=["127.0.0.1"]), big]).serve_stdio()
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr, flush=True)
'''


def body_of(index: int, size: int) -> str:
    unit = f'<{index}> "quoted"\tand\n'
    return (unit * (size // len(unit) + 1))[:size]


class BodyHandler(http.server.BaseHTTPRequestHandler):
    """GET /body/{index}/{size}: that body, as text."""
    # Head and body go in two writes: without this, the client's delayed
    # acknowledgement holds each reply of a kept-alive connection ~40 ms.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def do_GET(self):
        _, _, index, size = self.path.split("/")
        payload = body_of(int(index), int(size)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


@pytest.fixture(scope="module")
def bodies():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BodyHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "server.py"
    path.write_text(SERVER)
    return str(path)


def server_env():
    # An instrumented build needs its sanitizer runtime in the child too.
    return {**os.environ, "PYTHONPATH": BUILD_PYTHON}


def fetch(bodies: str, index: int, size: int) -> tuple[str, dict]:
    return "http_request", {"method": "GET", "url": f"{bodies}/body/{index}/{size}"}


def make(index: int, size: int) -> tuple[str, dict]:
    return "big", {"index": index, "size": size}


def check(name: str, arguments: dict, text: str) -> None:
    """The reply's text is the very result of that call."""
    if name == "big":
        assert text == body_of(arguments["index"], arguments["size"])
        return
    result = json.loads(text)
    index, size = map(int, arguments["url"].rsplit("/", 2)[1:])
    assert (result["status"], result["body"] == body_of(index, size)) == (200, True)


def test_many_large_replies_at_once_all_arrive_whole(bodies, script):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    calls = [fetch(bodies, index, 3 * MIB + index) for index in range(16)]
    calls += [make(index, 3 * MIB - index) for index in range(8)]

    async def session():
        parameters = StdioServerParameters(command=sys.executable, args=[script], env=server_env())
        async with stdio_client(parameters) as (read, write):
            async with ClientSession(read, write) as client:
                await client.initialize()
                results = await asyncio.gather(*(client.call_tool(name, arguments) for name, arguments in calls))
        for (name, arguments), result in zip(calls, results):
            assert not result.is_error, result.content[0].text[:200]
            check(name, arguments, result.content[0].text)

    asyncio.run(session())


def start(script: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=server_env())


def send_calls(server: subprocess.Popen, calls) -> None:
    lines = (json.dumps({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                         "params": {"name": name, "arguments": arguments}}) + "\n"
             for number, (name, arguments) in enumerate(calls))
    server.stdin.write("".join(lines).encode())
    server.stdin.flush()


def wait_for_words(stream, word: bytes, count: int, timeout_s: float = 120) -> None:
    """Reads the child's `stream` until `word` came `count` times."""
    import select
    import time

    seen = b""
    deadline = time.monotonic() + timeout_s
    while seen.count(word) < count:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, f"{seen.count(word)} of {count} {word!r} within {timeout_s} s: {seen[-200:]!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"the child ended first: {seen[-200:]!r}"
        seen += chunk


# More than the reply queue holds (64 MiB) and than the HTTP tool lets be
# in flight (64 MiB), all made while the host reads nothing.
def stalled_calls(bodies: str):
    return [make(index, 4 * MIB + index) for index in range(20)] + [fetch(bodies, index, 4 * MIB) for index in range(6)]


def test_replies_wait_for_a_host_that_does_not_read_and_then_all_arrive(bodies, script):
    calls = stalled_calls(bodies)
    server = start(script)
    try:
        send_calls(server, calls)
        wait_for_words(server.stderr, b"made ", 20)
        replies = [json.loads(server.stdout.readline()) for _ in calls]
        assert sorted(reply["id"] for reply in replies) == list(range(len(calls)))
        for reply in replies:
            name, arguments = calls[reply["id"]]
            assert reply["result"]["isError"] is False
            check(name, arguments, reply["result"]["content"][0]["text"])
        server.stdin.close()
        server.stdin = None
        assert server.wait(timeout=60) == 0
    finally:
        server.kill()
        server.communicate()


def test_ctrl_c_ends_serving_while_replies_wait_for_the_host(bodies, script):
    server = start(script)
    try:
        send_calls(server, stalled_calls(bodies))
        wait_for_words(server.stderr, b"made ", 20)
        server.send_signal(signal.SIGINT)
        # Still reading nothing of its output: each writer waits on a full pipe.
        wait_for_words(server.stderr, b"interrupted", 1, timeout_s=30)
        assert server.wait(timeout=30) == 0
    finally:
        server.kill()
        server.communicate()
