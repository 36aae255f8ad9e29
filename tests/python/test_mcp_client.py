"""tarnwick.mcp.McpClient and McpTool against real peers: the official SDK's
server over standard streams and over Streamable HTTP, and a hand-written
server that misbehaves on purpose (tests/fakes/mcp/hostile_server.py)."""
import gc
import json
import os
import pathlib
import pickle
import socket
import subprocess
import sys
import threading
import time

import pytest

from chat_fakes import service_fixtures
from tarnwick.mcp import McpClient, McpTool
from tarnwick.providers import OpenAIChat
from tool_runs import ToolError, run_call

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "mcp"
SDK_SERVER = str(FAKES / "sdk_server.py")
HOSTILE = str(FAKES / "hostile_server.py")

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture(scope="module")
def sdk():
    return McpClient.connect_stdio(sys.executable, [SDK_SERVER])


def hostile(mode, timeout_s=30):
    return McpClient.connect_stdio(sys.executable, [HOSTILE, mode], timeout_s=timeout_s)


def text_of(result):
    return result["content"][0]["text"]


def test_lists_and_calls_the_sdk_server_tools(sdk):
    listed = {tool["name"]: tool for tool in sdk.list_tools()}
    assert set(listed) == {"echo", "add", "fail", "environment"}
    assert listed["echo"]["description"] == "Returns its text."
    assert listed["add"]["input_schema"]["properties"]["a"]["type"] == "integer"
    result = sdk.call_tool("echo", {"text": "héllo"})
    assert text_of(result) == "héllo" and result["isError"] is False
    assert text_of(sdk.call_tool("add", {"a": 2, "b": 40})) == "42"


def test_a_failing_tool_is_a_result_of_call_tool_and_an_error_of_the_tool(sdk, chat):
    assert sdk.call_tool("fail", {"reason": "no"})["isError"] is True
    [fail] = [tool for tool in sdk.tools() if tool.name == "fail"]
    with pytest.raises(ToolError, match="^tool `fail` failed: other: mcp tool 'fail' failed: Error executing tool fail$|mcp tool 'fail' failed"):
        run_call(chat, fail, {"reason": "no"})


def test_unknown_tool_is_a_server_or_tool_error(sdk):
    result = sdk.call_tool("nope", {})
    assert result["isError"] is True


def test_tools_are_objects_agents_take(sdk, chat):
    tools = {tool.name: tool for tool in sdk.tools()}
    echo = tools["echo"]
    assert isinstance(echo, McpTool)
    assert (echo.name, echo.description, repr(echo)) == ("echo", "Returns its text.", "McpTool(name='echo')")
    assert tools["add"].description == ""
    assert repr(sdk) == "McpClient()"
    assert text_of(run_call(chat, echo, {"text": "through the agent"})) == "through the agent"


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def test_classes_have_no_constructor():
    for cls in (McpClient, McpTool):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


@pytest.mark.parametrize("call, error", [
    (lambda: McpClient.connect_stdio(sys.executable, "abc"), TypeError),
    (lambda: McpClient.connect_stdio(sys.executable, None), TypeError),
    (lambda: McpClient.connect_stdio(sys.executable, [1]), TypeError),
    (lambda: McpClient.connect_stdio(sys.executable, timeout_s=1.5), TypeError),
    (lambda: McpClient.connect_stdio(sys.executable, timeout_s=-1), OverflowError),
    (lambda: McpClient.connect_http("http://127.0.0.1:9/", headers=[]), TypeError),
    (lambda: McpClient.connect_http("http://127.0.0.1:9/", headers={"x": 1}), TypeError),
    (lambda: McpClient.connect_stdio(sys.executable, env={"": "x"}), ValueError),
    (lambda: McpClient.connect_stdio(sys.executable, env={"PATH=/tmp:X": "y"}), ValueError),
])
def test_bad_arguments_raise_before_anything_starts(call, error):
    with pytest.raises(error):
        call()


def test_env_names_are_checked(tmp_path):
    with pytest.raises(ValueError, match="^env: 'A=B' is not a variable name$"):
        McpClient.connect_stdio(sys.executable, env={"A=B": "1"})


def test_call_tool_wants_a_dict(sdk):
    with pytest.raises(TypeError, match="argument 'args'"):
        sdk.call_tool("echo", ["x"])


def test_a_missing_program_fails_to_spawn():
    with pytest.raises(RuntimeError, match=r"^other: transport: spawn: No such file or directory"):
        McpClient.connect_stdio("no-such-mcp-server-program")


def test_the_child_sees_only_a_minimal_environment(monkeypatch):
    monkeypatch.setenv("TARNWICK_SECRET_TOKEN", "s3cret")
    client = McpClient.connect_stdio(sys.executable, [SDK_SERVER], env={"EXTRA_GIVEN": "yes"})
    assert text_of(client.call_tool("environment", {"name": "TARNWICK_SECRET_TOKEN"})) == "<unset>"
    assert text_of(client.call_tool("environment", {"name": "EXTRA_GIVEN"})) == "yes"
    assert text_of(client.call_tool("environment", {"name": "HOME"})) == os.environ["HOME"]


def test_an_awaited_connect_takes_the_environment_of_its_call(monkeypatch):
    # The loop's thread may write os.environ while the server starts on a worker
    # thread; the server gets what the environment was when it was asked for,
    # and nothing walks the environment while Python moves it.
    import asyncio

    monkeypatch.setenv("LANG", "C.before")

    async def connect():
        pending = asyncio.ensure_future(McpClient.aconnect_stdio(sys.executable, [SDK_SERVER]))
        for turn in range(200):
            os.environ["LANG"] = f"C.after{turn}"
            await asyncio.sleep(0)
        return await pending

    client = asyncio.run(connect())
    assert text_of(client.call_tool("environment", {"name": "LANG"})) == "C.before"


def test_a_banner_line_is_skipped():
    assert text_of(hostile("banner").call_tool("echo", {"text": "after"})) == "after"


def test_a_server_request_reusing_our_id_is_answered_not_taken_as_the_reply():
    result = hostile("request-first").call_tool("echo", {"text": "x"})
    answers = {answer["id"] == "s-1": answer for answer in json.loads(text_of(result))}
    ping, other = answers[False], answers[True]
    assert ping["result"] == {} and "error" not in ping
    assert other == {"error": {"code": -32601, "message": "Method not found"}, "id": "s-1", "jsonrpc": "2.0"}


def test_replies_out_of_order_reach_their_own_callers():
    client = hostile("out-of-order")
    results = {}

    def call(text):
        results[text] = text_of(client.call_tool("echo", {"text": text}))

    threads = [threading.Thread(target=call, args=(text,)) for text in ("first", "second")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {"first": "first", "second": "second"}


@pytest.mark.parametrize("mode", ["huge-line", "flood"])
def test_oversized_lines_and_floods_do_not_lose_the_reply(mode):
    client = hostile(mode)
    assert text_of(client.call_tool("echo", {"text": "still here"})) == "still here"


def test_a_server_that_never_answers_times_out_and_leaves_the_client_usable():
    client = hostile("silent", timeout_s=1)
    with pytest.raises(RuntimeError, match="^other: timeout after 1s$"):
        client.call_tool("echo", {"text": "x"})
    assert [tool["name"] for tool in client.list_tools()] == ["echo"]


def test_a_server_that_exits_fails_waiting_requests():
    client = hostile("exit")
    with pytest.raises(RuntimeError, match="^other: transport: (server closed stdout|write: .*)$"):
        client.call_tool("echo", {"text": "x"})


def test_listing_follows_every_page():
    client = hostile("paged")
    assert [tool["name"] for tool in client.list_tools()] == ["echo", "second", "third"]
    assert [tool.name for tool in client.tools()] == ["echo", "second", "third"]


def children_of(pid):
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return {int(line.split()[0]) for line in out.splitlines() if line.split()[1] != "ps"}


def wait_until(condition, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def test_the_server_lives_as_long_as_its_tools_and_ends_after():
    before = children_of(os.getpid())
    client = McpClient.connect_stdio(sys.executable, [SDK_SERVER])
    [server_pid] = children_of(os.getpid()) - before
    tools = client.tools()
    del client
    gc.collect()
    time.sleep(0.2)
    assert server_pid in children_of(os.getpid())
    del tools
    gc.collect()
    assert wait_until(lambda: server_pid not in children_of(os.getpid()))


# ---- Streamable HTTP ------------------------------------------------------

def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture(scope="module")
def http_url():
    port = free_port()
    process = subprocess.Popen([sys.executable, SDK_SERVER, "http", str(port)], stderr=subprocess.DEVNULL)
    try:
        def accepting():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        assert wait_until(accepting)
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        process.terminate()
        process.wait()


def test_the_sdk_server_over_streamable_http(http_url, chat):
    client = McpClient.connect_http(http_url, headers={"Authorization": "Bearer t"})
    assert {tool["name"] for tool in client.list_tools()} == {"echo", "add", "fail", "environment"}
    assert text_of(client.call_tool("add", {"a": 1, "b": 2})) == "3"
    [echo] = [tool for tool in client.tools() if tool.name == "echo"]
    assert text_of(run_call(chat, echo, {"text": "over http"})) == "over http"
    assert repr(client) == "McpClient()"
    # It holds a connection to the endpoint (a client over stdio, a process).
    with pytest.raises(TypeError, match=r"^cannot pickle 'McpClient': it holds a live connection; "):
        pickle.dumps(client)


def test_an_http_endpoint_that_refuses_fails_the_connect(http_url):
    with pytest.raises(RuntimeError, match=r"^other: transport: http 404 Not Found: "):
        McpClient.connect_http(http_url.replace("/mcp", "/nowhere"))
    with pytest.raises(RuntimeError, match=r"^other: transport: http: "):
        McpClient.connect_http("not a url")


# ---- Ctrl-C -----------------------------------------------------------------

INTERRUPTED = """
import sys
from tarnwick.mcp import McpClient, McpServer
call = {call}
print("ready", flush=True)
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

INTERRUPT_CASES = {
    "a call waiting for a reply": f"lambda: McpClient.connect_stdio(sys.executable, [{HOSTILE!r}, 'silent'], "
                                  "timeout_s=600).call_tool('echo', {'text': 'x'})",
    "a server waiting for input": "lambda: McpServer([]).serve_stdio()",
}


@pytest.mark.parametrize("name", list(INTERRUPT_CASES))
def test_ctrl_c_ends_a_blocking_call(name):
    import signal
    build_python = str(pathlib.Path(sys.modules["tarnwick"].__file__).parent)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED.format(call=INTERRUPT_CASES[name])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": build_python})
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
    finally:
        child.kill()
        child.wait()
