"""Memory of one large MCP reply: the peak growth of a process that calls a
tool whose result is 64 MB of small text parts through McpClient, beside the
growth of json.loads of the same reply line in a process of its own (what a
Python client pays once it holds the line), and beside the bound a client
should keep to: three times the reply plus what json.loads of it costs. The
figures are MB of peak growth, smaller is better.

The baseline's line is joined from text, never dumped from objects: objects
built and freed first would raise the high-water mark before the measure
starts and hide most of what json.loads costs."""
import pathlib
import subprocess
import sys
import tempfile
import textwrap

from harness import Result

import tarnwick

PARTS = 2_000_000  # {"type": "text", "text": "ab"} each: 64 MB (61 MiB) of reply

SERVER = textwrap.dedent(f"""
    import json, sys
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message:
            continue
        method = message.get("method")
        if method == "initialize":
            result = {{"protocolVersion": "2024-11-05", "capabilities": {{"tools": {{}}}},
                       "serverInfo": {{"name": "big", "version": "1"}}}}
        elif method == "tools/call":
            result = {{"content": [{{"type": "text", "text": "ab"}} for _ in range({PARTS})]}}
        else:
            result = {{}}
        sys.stdout.write(json.dumps({{"jsonrpc": "2.0", "id": message["id"], "result": result}}) + "\\n")
        sys.stdout.flush()
""")

CLIENT = textwrap.dedent("""
    import resource, sys
    from tarnwick.mcp import McpClient
    client = McpClient.connect_stdio(sys.executable, [sys.argv[1]], timeout_s=300)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = client.call_tool("big", {})
    assert len(result["content"]) == int(sys.argv[2])
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
""")

# The reply exactly as the server's json.dumps writes it.
BASELINE = textwrap.dedent("""
    import json, resource, sys
    parts = int(sys.argv[1])
    line = ('{"jsonrpc": "2.0", "id": 1, "result": {"content": ['
            + ", ".join(['{"type": "text", "text": "ab"}'] * parts) + ']}}')
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = json.loads(line)["result"]
    assert len(result["content"]) == parts
    print(len(line) / 2**20, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
""")


def peak_growth(code, *arguments):
    env_path = str(pathlib.Path(sys.modules["tarnwick"].__file__).parent)
    done = subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True, check=True,
                          env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"})
    return [float(figure) for figure in done.stdout.split()]


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as folder:
        server = pathlib.Path(folder) / "server.py"
        server.write_text(SERVER)
        [ours] = peak_growth(CLIENT, str(server), str(PARTS))
    reply, baseline = peak_growth(BASELINE, str(PARTS))
    name = "McpClient.call_tool, 64 MB reply of small parts (peak growth)"
    return [Result(name, "MB", ours, "json.loads of the same reply", baseline),
            Result(name, "MB", ours, "3x the reply + json.loads of it", 3 * reply + baseline)]
