"""Memory in flight: 64 concurrent HttpRequestTool calls of a 15 MiB body.

McpServer: the peak growth of the server process's resident memory (its
high-water mark, reset once the server is idle after the handshake) while a
raw client sends the 64 calls at once and reads the replies, beside the bound
the server keeps to: three bodies of 16 MiB plus the 64 MiB reply queue.

tool_dispatch_concurrent: the same calls in a process of its own, its peak
growth beside what the returned list must hold in any case, the 64 bodies as
Python str. The figures are MiB, smaller is better."""
import http.server
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

from harness import Result

import tarnwick

MIB = 1 << 20
CALLS = 64
BODY_BYTES = 15 * MIB
BOUND_MIB = 3 * 16 + 64

SERVER = textwrap.dedent("""
    from tarnwick.mcp import McpServer
    from tarnwick.tools import HttpRequestTool
    McpServer([HttpRequestTool(allow_private=["127.0.0.1"])]).serve_stdio()
""")

DISPATCH = textwrap.dedent("""
    import sys
    from tarnwick.agents import tool_dispatch_concurrent
    from tarnwick.tools import HttpRequestTool

    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024

    tool = HttpRequestTool(allow_private=["127.0.0.1"])
    calls = [("http_request", {"method": "GET", "url": sys.argv[1]}) for _ in range(int(sys.argv[2]))]
    idle = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the high-water mark starts again from here
    results = tool_dispatch_concurrent([tool], calls, max_concurrency=len(calls))
    assert all(len(result["body"]) == int(sys.argv[3]) for result in results)
    print(status("VmHWM") - idle)
""")


def body() -> bytes:
    unit = b'<body> "quoted"\tand\n'
    return (unit * (BODY_BYTES // len(unit) + 1))[:BODY_BYTES]


def serve_body(payload: bytes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *arguments):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def status_mib(pid: int, field: str) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise LookupError(field)


def request(message_id: int, method: str, params: dict) -> bytes:
    return (json.dumps({"jsonrpc": "2.0", "id": message_id, "method": method, "params": params}) + "\n").encode()


def environment() -> dict:
    return {**os.environ, "PYTHONPATH": str(pathlib.Path(tarnwick.__file__).parent)}


def server_peak_growth(url: str, expected: str) -> float:
    with open(os.devnull, "wb") as quiet:
        server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=quiet, env=environment())
    try:
        server.stdin.write(request(0, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                                     "clientInfo": {"name": "bench", "version": "0"}}))
        server.stdin.flush()
        server.stdout.readline()
        idle = status_mib(server.pid, "VmRSS")
        pathlib.Path(f"/proc/{server.pid}/clear_refs").write_text("5")
        server.stdin.write(b"".join(request(index + 1, "tools/call", {"name": "http_request", "arguments": {
            "method": "GET", "url": url}}) for index in range(CALLS)))
        server.stdin.flush()
        sizes = {}
        for _ in range(CALLS):
            line = server.stdout.readline()
            message_id = json.loads(line[:line.index(b",")] + b"}")["id"]  # '{"id":N,' leads the reply
            sizes[message_id] = len(line) - len(str(message_id))
        peak = status_mib(server.pid, "VmHWM")
        # Check before counting: every call answered, each reply as long as
        # the last one, which holds the whole body.
        assert sorted(sizes) == list(range(1, CALLS + 1)) and len(set(sizes.values())) == 1
        result = json.loads(json.loads(line)["result"]["content"][0]["text"])
        assert result["status"] == 200 and result["body"] == expected
        return peak - idle
    finally:
        server.stdin.close()
        server.wait(timeout=60)


def dispatch_peak_growth(url: str) -> float:
    done = subprocess.run([sys.executable, "-c", DISPATCH, url, str(CALLS), str(BODY_BYTES)], capture_output=True,
                          text=True, check=True, env=environment())
    return float(done.stdout)


def run() -> list[Result]:
    payload = body()
    http_server = serve_body(payload)
    try:
        url = f"http://127.0.0.1:{http_server.server_address[1]}/body"
        expected = payload.decode()
        server = min(server_peak_growth(url, expected) for _ in range(3))
        dispatch = min(dispatch_peak_growth(url) for _ in range(2))
    finally:
        http_server.shutdown()
        http_server.server_close()
    name = f"{CALLS} concurrent 15 MiB http_request calls, peak RSS growth"
    return [
        Result(f"McpServer: {name}", "MiB", server, "bound: 3 bodies of 16 MiB + 64 MiB of replies", BOUND_MIB),
        Result(f"tool_dispatch_concurrent: {name}", "MiB", dispatch, "the 64 bodies as Python str",
               CALLS * BODY_BYTES / MIB),
    ]


if __name__ == "__main__":
    for result in run():
        print(result)
