"""Memory of one large MCP reply: the peak growth of a process that calls a
tool whose result is 62 MB of small text parts through McpClient, beside the
growth of json.loads of the same reply line in a process of its own (what a
Python client pays). Both read the same line, written by a small server
script; the figure is MB of peak growth, smaller is better."""
import json
import pathlib
import subprocess
import sys
import tempfile
import textwrap

from harness import Result

import tarnwick

PARTS = 2_000_000  # {"type": "text", "text": "ab"} each: about 62 MB of reply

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

BASELINE = textwrap.dedent("""
    import json, resource, sys
    line = json.dumps({"jsonrpc": "2.0", "id": 1,
                       "result": {"content": [{"type": "text", "text": "ab"} for _ in range(int(sys.argv[1]))]}})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = json.loads(line)["result"]
    assert len(result["content"]) == int(sys.argv[1])
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
""")


def peak_growth(code, *arguments):
    env_path = str(pathlib.Path(sys.modules["tarnwick"].__file__).parent)
    done = subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True, check=True,
                          env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"})
    return float(done.stdout.split()[-1])


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as folder:
        server = pathlib.Path(folder) / "server.py"
        server.write_text(SERVER)
        ours = peak_growth(CLIENT, str(server), str(PARTS))
    baseline = peak_growth(BASELINE, str(PARTS))
    return [Result("McpClient.call_tool, 62 MB reply of small parts (peak growth)", "MB", ours,
                   "json.loads of the same reply", baseline)]
