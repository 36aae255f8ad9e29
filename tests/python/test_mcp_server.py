"""tarnwick.mcp.McpServer as a host sees it: the official SDK's ClientSession
and our own McpClient talk to tests/fakes/mcp/tarnwick_server.py over its
standard streams; a raw driver sends what no client would."""
import asyncio
import json
import os
import pathlib
import subprocess
import sys

import pytest

from tarnwick.mcp import McpClient, McpServer
from tarnwick.tools import tool

SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "mcp" / "tarnwick_server.py")
BUILD_PYTHON = str(pathlib.Path(sys.modules["tarnwick"].__file__).parent)


def server_env():
    return {**os.environ, "PYTHONPATH": BUILD_PYTHON}


def test_the_sdk_client_session_talks_to_our_server():
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def session():
        parameters = StdioServerParameters(command=sys.executable, args=[SERVER], env=server_env())
        async with stdio_client(parameters) as (read, write):
            async with ClientSession(read, write) as client:
                init = await client.initialize()
                assert init.server_info.name == "tarnwick-test-server"
                tools = await client.list_tools()
                assert [t.name for t in tools.tools] == ["echo", "noisy", "meet", "fail"]
                echoed = await client.call_tool("echo", {"text": "hi"})
                assert (echoed.content[0].text, echoed.is_error) == ("hi", False)
                noisy = await client.call_tool("noisy", {"text": "clean"})
                assert noisy.content[0].text == "clean"
                failed = await client.call_tool("fail", {"reason": "boom"})
                assert failed.is_error and failed.content[0].text.startswith("tool error: ")
                both = await asyncio.gather(client.call_tool("meet", {"name": "a"}), client.call_tool("meet", {"name": "b"}))
                assert [(r.content[0].text, r.is_error) for r in both] == [("a", False), ("b", False)]
                prompt = await client.get_prompt("about", {"topic": "owls"})
                assert [(m.role, m.content.text) for m in prompt.messages] == [
                    ("user", "tell me about owls"), ("assistant", "ok")]
                read = await client.read_resource("mem://greeting")
                assert read.contents[0].text == "hello"

    asyncio.run(session())


def test_our_client_talks_to_our_server():
    # The child gets only the environment named here; an instrumented build
    # needs its sanitizer runtime preloaded there too.
    passed_on = {name: os.environ[name] for name in ("LD_PRELOAD", "TSAN_OPTIONS") if name in os.environ}
    client = McpClient.connect_stdio(sys.executable, [SERVER], env={"PYTHONPATH": BUILD_PYTHON, **passed_on})
    assert [t["name"] for t in client.list_tools()] == ["echo", "noisy", "meet", "fail"]
    assert client.call_tool("echo", {"text": "x"}) == {"content": [{"text": "x", "type": "text"}], "isError": False}


def raw_exchange(lines):
    """Every reply line of the server for `lines`, parsed."""
    done = subprocess.run([sys.executable, SERVER], input="".join(lines).encode(), capture_output=True,
                          env=server_env(), timeout=60)
    assert b"served" in done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


def test_malformed_and_odd_input_is_answered_and_serving_goes_on():
    replies = raw_exchange([
        "{oops\n",
        "\n",
        "   \n",
        '{"jsonrpc":"2.0","id":"a7","method":"ping"}\n',
        '{"jsonrpc":"2.0","id":null,"method":"ping"}\n',
        '{"jsonrpc":"2.0","method":"ping"}\n',
        '{"id":3,"method":"nope"}\n',
        '{"id":4}\n',
        '[{"id":5,"method":"ping"},{"method":"notifications/initialized"}]\n',
        "[1,2]\n",
        '{"id":6,"method":"tools/call","params":{"tool":"x"}}\n',
        '{"id":7,"method":"prompts/get","params":{"name":"about","arguments":{"topic":null}}}\n',
        '{"id":8,"method":"resources/read","params":{"uri":"u"}}\n',
        '{"id":9,"method":"initialize","params":{"protocolVersion":"2099-01-01"}}\n',
    ])
    parse_error, *rest = replies
    assert parse_error["id"] is None and parse_error["error"]["code"] == -32700
    assert parse_error["error"]["message"].startswith("parse error: ")
    # A tool call and a batch run beside the messages after them: their
    # replies may come later.
    [call] = [reply for reply in rest if isinstance(reply, dict) and reply["id"] == 6]
    rest.remove(call)
    assert call == {"error": {"code": -32602, "message": "missing `name`"}, "id": 6, "jsonrpc": "2.0"}
    batches = [reply for reply in rest if isinstance(reply, list)]
    rest = [reply for reply in rest if not isinstance(reply, list)]
    assert batches == [[{"id": 5, "jsonrpc": "2.0", "result": {}}]]  # "[1,2]" asks for no reply
    assert rest[:5] == [
        {"id": "a7", "jsonrpc": "2.0", "result": {}},
        {"id": None, "jsonrpc": "2.0", "result": {}},
        {"error": {"code": -32601, "message": "method not found: nope"}, "id": 3, "jsonrpc": "2.0"},
        {"error": {"code": -32601, "message": "method not found: "}, "id": 4, "jsonrpc": "2.0"},
        {"error": {"code": -32602, "message": "missing required argument `topic`"}, "id": 7, "jsonrpc": "2.0"},
    ]
    assert rest[5] == {"error": {"code": -32602, "message": "unknown resource `u`"}, "id": 8, "jsonrpc": "2.0"}
    assert rest[6]["result"]["protocolVersion"] == "2024-11-05"
    assert rest[6]["result"]["capabilities"] == {
        "prompts": {"listChanged": False}, "resources": {"listChanged": False, "subscribe": False},
        "tools": {"listChanged": False}}


def test_an_oversized_line_is_refused_and_serving_goes_on():
    replies = raw_exchange(["[" + "1," * (40 << 20) + "1]\n", '{"id":1,"method":"ping"}\n'])
    assert replies[0]["id"] is None and replies[0]["error"]["code"] == -32600
    assert replies[1] == {"id": 1, "jsonrpc": "2.0", "result": {}}


def test_construction():
    @tool
    def add(a: int, b: int) -> int:
        """Add two integers."""
        return a + b

    assert repr(McpServer([])) == "McpServer(tools=0, resources=0, prompts=0, name='tarnwick-mcp-server')"
    assert repr(McpServer([add], resources=[], prompts=None, server_name="x")) == \
        "McpServer(tools=1, resources=0, prompts=0, name='x')"
    with pytest.raises(ValueError, match=r"^expected a tarnwick.tools tool"):
        McpServer([object()])
    with pytest.raises(TypeError, match=r"^argument 'tools'"):
        McpServer((add,))
    with pytest.raises(ValueError, match="^resource missing `uri`$"):
        McpServer([], resources=[{"reader": print}])
    with pytest.raises(ValueError, match="^prompt missing `name`$"):
        McpServer([], prompts=[{}])
    with pytest.raises(TypeError):
        McpServer([], prompts=[{"name": "p", "arguments": [{"name": "a", "required": 1}], "renderer": print}])


ENDING_SERVER = """
import signal, sys, time
from tarnwick.mcp import McpServer
from tarnwick.tools import tool

@tool
def quit_now(code: int) -> str:
    '''Ends the process once the host's input has ended.'''
    time.sleep(0.3)
    sys.exit(code)

@tool
def linger(seconds: float) -> str:
    '''Runs past the end of the host's input.'''
    print("lingering", file=sys.stderr, flush=True)
    time.sleep(seconds)
    return "done"

try:
    McpServer([quit_now, linger]).serve_stdio()
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr)
    time.sleep(1.5)  # the process lives on after serving ended
    sys.exit(0)
"""


def wait_for_word(stream, word: bytes, timeout_s: float = 60) -> None:
    """Reads the child's `stream` until `word` arrives: the child has reached
    the point the test interrupts (a slow start, under the sanitizer on two
    cores, can take longer than any fixed sleep)."""
    import select
    import time

    seen = b""
    deadline = time.monotonic() + timeout_s
    while word not in seen:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, f"no {word!r} within {timeout_s} s: {seen!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"the child ended before {word!r}: {seen!r}"
        seen += chunk


def call_line(name, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}) + "\n"


@pytest.mark.parametrize("run", range(3))
def test_a_tool_ending_the_process_after_the_input_ended_ends_it_cleanly(tmp_path, run):
    script = tmp_path / "server.py"
    script.write_text(ENDING_SERVER)
    done = subprocess.run([sys.executable, str(script)], input=call_line("quit_now", {"code": 3}).encode(),
                          capture_output=True, env=server_env(), timeout=60)
    assert done.returncode == 3, done.stderr.decode()


@pytest.mark.parametrize("run", range(3))
def test_ctrl_c_after_the_input_ended_interrupts_serving_cleanly(tmp_path, run):
    import signal

    script = tmp_path / "server.py"
    script.write_text(ENDING_SERVER)
    server = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=server_env())
    server.stdin.write(call_line("linger", {"seconds": 2}).encode())
    server.stdin.close()
    server.stdin = None
    wait_for_word(server.stderr, b"lingering")
    server.send_signal(signal.SIGINT)
    out, err = server.communicate(timeout=60)
    assert server.returncode == 0, err.decode()
    assert b"interrupted" in err


POWER_SERVER = '''
from tarnwick.mcp import McpServer
from tarnwick.tools import tool

@tool
def power(exponent: int) -> int:
    """Two to a power."""
    return 2 ** exponent

McpServer([power]).serve_stdio()
'''


def test_a_served_tool_returns_exact_integers(tmp_path):
    script = tmp_path / "server.py"
    script.write_text(POWER_SERVER)
    done = subprocess.run([sys.executable, str(script)], input=call_line("power", {"exponent": 100}).encode(),
                          capture_output=True, env=server_env(), timeout=60)
    [reply] = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert reply["result"]["content"][0]["text"] == str(2**100)


BLOCKING_SERVER = """
import sys, threading, time
from tarnwick.mcp import McpServer
from tarnwick.tools import tool

never = threading.Event()

@tool
def stuck(seconds: float) -> str:
    '''Blocks in Python, where nothing can cancel it.'''
    print("stuck", file=sys.stderr, flush=True)
    never.wait(seconds)
    return "late"

@tool
def quick() -> str:
    '''Answers at once.'''
    return "quick"

try:
    McpServer([stuck, quick]).serve_stdio()
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr, flush=True)
"""


def start_blocking_server(tmp_path):
    script = tmp_path / "server.py"
    script.write_text(BLOCKING_SERVER)
    return subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=server_env())


def request(id_, method, params=None):
    return {"jsonrpc": "2.0", "id": id_, "method": method, **({"params": params} if params is not None else {})}


def stuck_call(id_):
    return request(id_, "tools/call", {"name": "stuck", "arguments": {"seconds": 60}})


def first_reply(server):
    import select
    ready, _, _ = select.select([server.stdout], [], [], 30)
    assert ready, "no reply within 30 s"
    return json.loads(server.stdout.readline())


def test_blocked_python_tools_do_not_starve_other_calls(tmp_path):
    server = start_blocking_server(tmp_path)
    try:
        # More blocked Python calls than there are cores, then a quick one.
        lines = [stuck_call(index) for index in range((os.cpu_count() or 2) + 2)]
        lines.append(request(999, "tools/call", {"name": "quick", "arguments": {}}))
        server.stdin.write("".join(json.dumps(line) + "\n" for line in lines).encode())
        server.stdin.flush()
        reply = first_reply(server)
        assert reply["id"] == 999 and reply["result"]["content"][0]["text"] == "quick"
    finally:
        server.kill()
        server.communicate()


def test_a_slow_batch_entry_holds_up_only_its_batch(tmp_path):
    server = start_blocking_server(tmp_path)
    try:
        batch = [request(1, "ping"), stuck_call(2)]
        server.stdin.write((json.dumps(batch) + "\n" + json.dumps(request(3, "ping")) + "\n").encode())
        server.stdin.flush()
        assert first_reply(server) == {"jsonrpc": "2.0", "id": 3, "result": {}}
    finally:
        server.kill()
        server.communicate()


def test_ctrl_c_ends_serving_while_a_python_tool_blocks(tmp_path):
    import signal

    server = start_blocking_server(tmp_path)
    server.stdin.write((json.dumps(stuck_call(1)) + "\n").encode())
    server.stdin.flush()
    wait_for_word(server.stderr, b"stuck")
    server.send_signal(signal.SIGINT)
    try:
        out, err = server.communicate(timeout=30)
    finally:
        server.kill()
    assert b"interrupted" in err, err.decode()
    assert out == b""  # the abandoned call's late result is dropped


HANDLER_ERROR_SERVER = """
from tarnwick.mcp import McpServer

def fail(*arguments):
    raise ValueError("before\\0after")

McpServer([], resources=[{"uri": "mem://x", "reader": fail}],
          prompts=[{"name": "p", "renderer": fail}]).serve_stdio()
"""


def test_a_reader_or_renderer_error_reaches_the_host_whole(tmp_path):
    # A NUL in the exception's text does not end it.
    script = tmp_path / "server.py"
    script.write_text(HANDLER_ERROR_SERVER)
    lines = [json.dumps(request(1, "resources/read", {"uri": "mem://x"})) + "\n",
             json.dumps(request(2, "prompts/get", {"name": "p"})) + "\n"]
    done = subprocess.run([sys.executable, str(script)], input="".join(lines).encode(), capture_output=True,
                          env=server_env(), timeout=60)
    errors = [json.loads(line)["error"] for line in done.stdout.decode().splitlines()]
    assert errors == [{"code": -32603, "message": "read failed: ValueError: before\0after"},
                      {"code": -32603, "message": "prompt render failed: ValueError: before\0after"}]
