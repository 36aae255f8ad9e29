"""tarnwick.tracing: the set-up functions' surface, and what reaches a real
OTLP collector (grpcio + the official protobuf definitions) over gRPC and
HTTP. The trace subscriber is process-wide and installed once, so each
scenario runs in a child interpreter; the collector runs here."""
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import tarnwick
import tarnwick.tracing as tracing

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from otlp_collector import Collector  # noqa: E402

# A graph whose node "outer" runs a sub-graph of two nodes, so that spans
# nest; RUST_LOG=debug adds the "superstep done" events inside "outer".
GRAPH_RUN = """
from tarnwick.graph import END, StateGraph
inner = StateGraph()
inner.add_node("first", lambda state: {"seen": ["first"]})
inner.add_node("second", lambda state: {"seen": ["second"]})
inner.set_entry("first")
inner.add_edge("first", "second")
inner.add_edge("second", END)
inner = inner.compile()
outer = StateGraph()
outer.add_node("outer", lambda state: inner.invoke({"seen": []}))
outer.set_entry("outer")
outer.add_edge("outer", END)
outer.compile().invoke({"seen": []})
"""

CLEAN_VARIABLES = ("RUST_LOG", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                   "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME")


def run_graph(setup, env=None, after="tracing.shutdown()\n"):
    """Runs `setup`, the nested graph, then `after`, in a child interpreter."""
    return run_child(setup + "\n" + GRAPH_RUN + after, env=env)


def run_child(body, env=None, timeout=60):
    """Runs `body` in a child interpreter that imports the module under test."""
    child_env = {key: value for key, value in os.environ.items() if key not in CLEAN_VARIABLES}
    child_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    child_env.update(env or {})
    script = "import tarnwick, tarnwick.tracing as tracing\n" + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], env=child_env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def collector():
    started = Collector().start()
    yield started
    started.stop()


def by_name(spans, name):
    return [span for span in spans if span["name"] == name]


# -- the surface ---------------------------------------------------------------

def test_functions_in_order_with_their_signatures():
    assert tracing.__all__ == ["init_otlp", "init_stdout", "init_langsmith", "init_otlp_http", "shutdown"]
    assert sys.modules["tarnwick.tracing"] is tracing
    signatures = {
        "init_otlp": 'init_otlp(endpoint="http://localhost:4317", service_name="tarnwick")',
        "init_stdout": 'init_stdout(service_name="tarnwick")',
        "init_langsmith": 'init_langsmith(api_key, project_name="tarnwick")',
        "init_otlp_http": "init_otlp_http(endpoint, service_name, headers)",
        "shutdown": "shutdown()",
    }
    for name, signature in signatures.items():
        assert getattr(tracing, name).__doc__ is not None
        assert f"{name}{getattr(tracing, name).__text_signature__}" == signature


def test_shutdown_without_set_up_and_twice():
    assert tracing.shutdown() is None
    assert tracing.shutdown() is None


@pytest.mark.parametrize("call, message", [
    (lambda: tracing.init_otlp_http("http://127.0.0.1:1/v1/traces", "s", [("a", "b")]),
     "argument 'headers': 'list' object cannot be converted to 'PyDict'"),
    (lambda: tracing.init_otlp_http("http://127.0.0.1:1/v1/traces", "s", {"a": 1}),
     "argument 'headers': 'int' object cannot be converted to 'PyString'"),
    (lambda: tracing.init_otlp(None), "argument 'endpoint': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: tracing.init_stdout(service_name=None),
     "argument 'service_name': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: tracing.init_langsmith(), "init_langsmith() missing 1 required positional argument: 'api_key'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_set_up_errors_name_the_exporter():
    result = run_child("""
        for endpoint in ("not a url", "ftp://127.0.0.1:4317", "http://"):
            try:
                tracing.init_otlp(endpoint)
            except RuntimeError as error:
                print(str(error))
        tracing.init_otlp("http://127.0.0.1:1")  # nothing listens: the set-up still succeeds
        print("ok")
    """)
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stderr
    assert all(line.startswith("otlp exporter build: ") for line in lines[:3])
    assert lines[3] == "ok"


# -- export to a real collector -----------------------------------------------

def test_otlp_grpc_exports_nested_node_spans_on_shutdown(collector):
    result = run_graph(f'tracing.init_otlp({collector.grpc_endpoint!r}, "svc-grpc")', after='tracing.shutdown()\n', env={"RUST_LOG": "debug"})
    assert result.returncode == 0, result.stderr
    # The batch's delay (5 s) has not passed: only shutdown sent them.
    exports = collector.exports
    assert exports and all(export.transport == "grpc" for export in exports)
    spans = collector.spans()
    assert sorted(span["name"] for span in spans) == ["node"] * 3
    outer, = [span for span in spans if span["attributes"]["name"] == "outer"]
    inner = [span for span in spans if span["attributes"]["name"] != "outer"]
    assert sorted(span["attributes"]["name"] for span in inner) == ["first", "second"]
    for span in inner:
        assert span["parent_span_id"] == outer["span_id"]
        assert span["trace_id"] == outer["trace_id"]
    assert outer["parent_span_id"] == ""
    assert [span["attributes"]["step"] for span in sorted(inner, key=lambda s: s["start"])] == [1, 2]
    attributes = outer["attributes"]
    assert attributes["code.namespace"] == "tarnwick_graph::scheduler"
    assert attributes["code.filepath"].endswith("runner_pool.hpp")
    assert attributes["code.lineno"] > 0 and attributes["thread.id"] > 0
    assert attributes["busy_ns"] >= 0 and attributes["idle_ns"] >= 0
    for span in spans:
        assert span["resource"] == {"service.name": "svc-grpc"}
        assert span["scope"] == "tarnwick"
    # The inner run's debug events land in the span that was current.
    events = outer["events"]
    assert [event["name"] for event in events] == ["superstep done", "superstep done"]
    assert events[0]["attributes"]["step"] == 1
    assert events[0]["attributes"]["next"] == '[Normal("second")]'
    assert events[0]["attributes"]["level"] == "DEBUG"
    assert events[0]["attributes"]["target"] == "tarnwick_graph::scheduler"


@pytest.mark.parametrize("rust_log", [None, "not a filter!"])
def test_default_filter_is_info(collector, rust_log):
    env = {"RUST_LOG": rust_log} if rust_log else {}
    result = run_graph(f'tracing.init_otlp_http({collector.http_endpoint!r}, "svc", {{}})', after='tracing.shutdown()\n', env=env)
    assert result.returncode == 0, result.stderr
    spans = collector.spans()
    assert len(by_name(spans, "node")) == 3
    assert all(span["events"] == [] for span in spans)


def test_filter_directives_select_targets(collector):
    result = run_graph(f'tracing.init_otlp_http({collector.http_endpoint!r}, "svc", {{}})', after='tracing.shutdown()\n', env={"RUST_LOG": "warn,tarnwick_cache=trace"})
    assert result.returncode == 0, result.stderr
    assert collector.spans() == []


def test_otlp_http_sends_headers_and_resource_ignores_resource_variables(collector):
    result = run_graph(f'tracing.init_otlp_http({collector.http_endpoint!r}, "svc-http", {{"authorization": "Bearer t0k", "x-team": "a"}})', after='tracing.shutdown()\n',
        env={"OTEL_RESOURCE_ATTRIBUTES": "deployment.environment=prod,host.name=h", "OTEL_SERVICE_NAME": "other"})
    assert result.returncode == 0, result.stderr
    export = collector.exports[0]
    assert export.transport == "http" and export.path == "/v1/traces"
    assert export.headers["authorization"] == "Bearer t0k"
    assert export.headers["x-team"] == "a"
    assert export.headers["content-type"] == "application/x-protobuf"
    assert {span["resource"]["service.name"] for span in collector.spans()} == {"svc-http"}
    assert all(span["resource"] == {"service.name": "svc-http"} for span in collector.spans())


@pytest.mark.parametrize("variable, path", [
    ("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "/custom/traces"),  # used as it is
    ("OTEL_EXPORTER_OTLP_ENDPOINT", "/base/v1/traces"),        # gets the traces path
])
def test_endpoint_variables_take_precedence_over_the_argument(collector, variable, path):
    value = f"http://127.0.0.1:{collector.http_port}" + ("/custom/traces" if path == "/custom/traces" else "/base")
    result = run_graph(f'tracing.init_otlp_http("http://127.0.0.1:1/ignored", "svc", {{}})', after='tracing.shutdown()\n', env={variable: value})
    assert result.returncode == 0, result.stderr
    assert {export.path for export in collector.exports} == {path}


def test_grpc_endpoint_variable_wins(collector):
    result = run_graph(f'tracing.init_otlp("http://127.0.0.1:1")', after='tracing.shutdown()\n', env={"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": collector.grpc_endpoint})
    assert result.returncode == 0, result.stderr
    assert collector.exports[0].transport == "grpc"
    assert {span["resource"]["service.name"] for span in collector.spans()} == {"tarnwick"}


def test_langsmith_headers_and_key_stays_out_of_spans_and_output(collector):
    key = "lsv2_secret_key_0123456789"
    result = run_graph(f'tracing.init_langsmith({key!r})', after='tracing.shutdown()\n',
        env={"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": collector.http_endpoint, "RUST_LOG": "trace"})
    assert result.returncode == 0, result.stderr
    export = collector.exports[0]
    assert export.headers["x-api-key"] == key
    assert export.headers["langsmith-project"] == "tarnwick"
    assert {span["resource"]["service.name"] for span in collector.spans()} == {"tarnwick"}
    assert key not in repr(collector.spans())
    assert key not in result.stdout + result.stderr


def test_langsmith_key_stays_out_of_errors_when_the_collector_refuses():
    refusing = Collector(mode="error").start()
    try:
        key = "lsv2_secret_key_abcdef"
        result = run_graph(f'tracing.init_langsmith({key!r}, project_name="proj")', after='tracing.shutdown()\nprint("done")\n',
            env={"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": refusing.http_endpoint})
        assert result.returncode == 0, result.stderr
        assert result.stdout == "done\n"
        assert key not in result.stderr
        assert refusing.exports[0].headers["langsmith-project"] == "proj"
    finally:
        refusing.stop()


def test_stdout_lists_spans_on_standard_output():
    result = run_graph(f'tracing.init_stdout("svc-out")', after='tracing.shutdown()\n')
    assert result.returncode == 0, result.stderr
    assert result.stdout.count('Span "node"') == 3
    assert 'service.name: "svc-out"' in result.stdout
    assert 'name = "second"' in result.stdout
    assert result.stderr == ""


def test_batch_processor_exports_after_its_delay_without_shutdown(collector):
    result = run_graph(f"tracing.init_otlp({collector.grpc_endpoint!r})", after="import time\ntime.sleep(3)\n",
                       env={"OTEL_BSP_SCHEDULE_DELAY": "200"})
    assert result.returncode == 0, result.stderr
    assert len(collector.spans()) == 3


def test_a_full_queue_drops_spans_instead_of_blocking():
    slow = Collector(mode="slow", delay=1).start()
    try:
        result = run_child(f"""
            tracing.init_otlp({slow.grpc_endpoint!r})
            from tarnwick.graph import END, StateGraph
            graph = StateGraph()
            graph.add_node("n", lambda state: {{}})
            graph.set_entry("n")
            graph.add_edge("n", END)
            graph = graph.compile()
            for _ in range(200):
                graph.invoke({{}})
            tracing.shutdown()
        """, env={"OTEL_BSP_MAX_QUEUE_SIZE": "10", "OTEL_BSP_SCHEDULE_DELAY": "60000"})
        assert result.returncode == 0, result.stderr
        # Ten wait in the queue while a batch of ten is at the slow collector;
        # the rest is dropped rather than waited for.
        assert 10 <= len(slow.spans()) < 200
    finally:
        slow.stop()


@pytest.mark.parametrize("mode", ["slow", "down"])
def test_shutdown_finishes_within_the_export_timeout(mode):
    slow = Collector(mode="slow", delay=30).start() if mode == "slow" else None
    endpoint = slow.grpc_endpoint if slow else "http://127.0.0.1:1"
    try:
        result = run_graph(f"import time\ntracing.init_otlp({endpoint!r})",
                           after="began = time.monotonic()\ntracing.shutdown()\n"
                                 "print(round(time.monotonic() - began, 1))\n")
        assert result.returncode == 0, result.stderr
        # The gRPC exporter's time-out is 3 s (the batch's export time-out 30 s).
        assert float(result.stdout) < 15
        if slow:
            assert len(slow.exports) == 1
    finally:
        if slow:
            slow.stop()


# -- events of background work -------------------------------------------------

LOGGING_SERVER = """
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if message.get("method") == "initialize":
        sys.stderr.write("first\\n\\n  spaced \\nlast\\n")
        sys.stderr.flush()
        reply = {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "s", "version": "1"}}
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": reply}), flush=True)
"""


def events_of_a_connecting_node(collector, tmp_path, server_text, in_node="", after=""):
    """The events of a graph node that connects to the stdio server `server_text`, runs `in_node` (a
    function of the client) and waits; `after` runs once the graph ended, before tracing shuts down."""
    server = tmp_path / "server.py"
    server.write_text(server_text)
    script = textwrap.dedent(f"""
        import gc, sys, threading, time
        from tarnwick.graph import END, StateGraph
        from tarnwick.mcp import McpClient
        tracing.init_otlp({collector.grpc_endpoint!r})
        clients = []
        def connect(state):
            client = McpClient.connect_stdio(sys.executable, [{str(server)!r}])
            clients.append(client)
            in_node(client)
            time.sleep(0.5)  # the log is read beside the replies, not before them
            return {{}}
        graph = StateGraph()
        graph.add_node("connect", connect)
        graph.set_entry("connect")
        graph.add_edge("connect", END)
    """)
    script += textwrap.dedent(in_node or "def in_node(client):\n    pass\n")
    script += "graph.compile().invoke({})\n" + textwrap.dedent(after) + "tracing.shutdown()\nprint('done')\n"
    result = run_child(script, env={"RUST_LOG": "info,mcp::server_stderr=debug"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    node, = by_name(collector.spans(), "node")
    return node["events"]


def test_a_stdio_servers_standard_error_joins_the_span_it_was_connected_in(collector, tmp_path):
    events = events_of_a_connecting_node(collector, tmp_path, LOGGING_SERVER)
    assert [event["name"] for event in events] == ["first", "", "  spaced ", "last"]
    assert all(event["attributes"]["level"] == "DEBUG" for event in events)
    assert all(event["attributes"]["target"] == "mcp::server_stderr" for event in events)


# Logs around each exchange: a line too long to keep (64 KiB is the most kept)
# between two that are kept, a line for each listing of the tools (from
# another thread inside the connecting node, then after that node ended), and
# a last line of megabytes without its line feed once the client let go.
CHATTY_SERVER = """
import json, sys
def log(text):
    sys.stderr.write(text)
    sys.stderr.flush()
for line in sys.stdin:
    message = json.loads(line)
    if message.get("method") == "initialize":
        log("first\\n" + "x" * (1 << 20) + "\\nsecond\\n")
        reply = {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "s", "version": "1"}}
    elif message.get("method") == "tools/list":
        log("listing\\n")
        reply = {"tools": []}
    else:
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": reply}), flush=True)
log("after the client\\n" + "y" * (4 << 20))
"""


def test_a_stdio_servers_later_and_oversized_log_lines_end_nothing(collector, tmp_path):
    events = events_of_a_connecting_node(collector, tmp_path, CHATTY_SERVER, in_node="""
        def in_node(client):
            lister = threading.Thread(target=client.list_tools)
            lister.start()
            lister.join()
    """, after="""
        clients[0].list_tools()
        time.sleep(0.3)
        clients.clear()
        gc.collect()
        time.sleep(0.5)
    """)
    assert [event["name"] for event in events] == ["first", "second", "listing"]
