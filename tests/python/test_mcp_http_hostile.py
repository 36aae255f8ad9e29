"""McpClient over Streamable HTTP against a server written here that
misbehaves on purpose: the reply is not the first event of its stream, the
server asks us something with the id of our own request, a stream never
ends, a redirect leads to another host."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tarnwick.mcp import McpClient


# How the body of the "unterminated" modes ends after the reply's data line.
UNTERMINATED_TAILS = {"unterminated": b"", "unterminated-lf": b"\n", "unterminated-crlf": b"\r\n"}


class Handler(BaseHTTPRequestHandler):
    # Head and body go in two writes: without this, the client's delayed
    # acknowledgement holds each reply of a kept-alive connection ~40 ms.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["content-length"])))
        self.server.seen.append({"path": self.path, "headers": dict(self.headers), "body": body})
        mode = self.path.strip("/")
        if mode == "refuse":
            data = ("é" * 300).encode()
            self.send_response(500)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if mode.startswith("redirect"):
            target = mode.partition("-to-")[2] or f"localhost:{self.server.server_port}"
            self.send_response(307)
            self.send_header("location", f"http://{target}/plain")
            self.send_header("content-length", "0")
            self.end_headers()
            return
        method = body.get("method")
        if "id" not in body or method is None:
            self.send_response(202)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        if method == "initialize":
            self.json_reply(body["id"], {"protocolVersion": "2024-11-05", "capabilities": {}}, session="abc")
            return
        if method == "tools/list":
            self.json_reply(body["id"], {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        call_id = body["id"]
        if mode == "endless":
            try:
                while True:
                    self.event({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})
                    time.sleep(0.05)
            except OSError:
                return
        self.event({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
        if mode in UNTERMINATED_TAILS:
            # The reply is the last event, and the body ends before its blank line.
            reply = {"jsonrpc": "2.0", "id": call_id, "result": {"content": [], "isError": False}}
            self.wfile.write(b"event: message\ndata: " + json.dumps(reply).encode() + UNTERMINATED_TAILS[mode])
            self.wfile.flush()
            self.close_connection = True
            return
        self.event({"jsonrpc": "2.0", "id": call_id, "method": "ping"})
        self.event({"jsonrpc": "2.0", "id": call_id + 1000, "result": {"content": [], "isError": False}})
        self.event({"jsonrpc": "2.0", "id": call_id,
                    "result": {"content": [{"type": "text", "text": body["params"]["arguments"]["text"]}],
                               "isError": False}})
        self.close_connection = True

    def json_reply(self, message_id, result, session=None):
        data = json.dumps({"jsonrpc": "2.0", "id": message_id, "result": result}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        if session:
            self.send_header("Mcp-Session-Id", session)
        self.end_headers()
        self.wfile.write(data)

    def event(self, message):
        self.wfile.write(b"event: message\ndata: " + json.dumps(message).encode() + b"\n\n")
        self.wfile.flush()


@pytest.fixture(scope="module")
def server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.seen = []
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd
    httpd.shutdown()


def test_the_reply_is_the_event_with_our_id_and_server_requests_are_answered(server):
    url = f"http://127.0.0.1:{server.server_port}/plain"
    client = McpClient.connect_http(url, headers={"Authorization": "Bearer t"})
    server.seen.clear()
    result = client.call_tool("echo", {"text": "mine"})
    assert result["content"][0]["text"] == "mine"
    call = next(item for item in server.seen if item["body"].get("method") == "tools/call")
    answer = next(item for item in server.seen if "result" in item["body"])
    assert answer["body"] == {"id": call["body"]["id"], "jsonrpc": "2.0", "result": {}}
    assert all(item["headers"].get("Mcp-Session-Id") == "abc" for item in server.seen)


def test_an_endless_stream_ends_by_the_timeout(server):
    client = McpClient.connect_http(f"http://127.0.0.1:{server.server_port}/endless", timeout_s=1)
    with pytest.raises(RuntimeError, match="^other: timeout after 1s$"):
        client.call_tool("echo", {"text": "x"})


def test_a_redirect_within_the_configured_origin_is_followed(server):
    server.seen.clear()
    McpClient.connect_http(f"http://127.0.0.1:{server.server_port}/redirect-to-127.0.0.1:{server.server_port}",
                           headers={"Authorization": "Bearer t"})
    redirected = [item for item in server.seen if item["path"] == "/plain"]
    assert redirected and all(item["headers"].get("Authorization") == "Bearer t" for item in redirected)


@pytest.fixture
def bystander():
    """A listener on another loopback address, standing for an internal service."""
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.2", 0))
    listener.listen(8)
    listener.setblocking(False)
    yield listener
    listener.close()


def test_a_redirect_elsewhere_may_not_reach_internal_addresses(server, bystander):
    # The application chose the server; the server does not choose for it.
    targets = ["localhost:%d" % server.server_port, "127.0.0.2:%d" % bystander.getsockname()[1],
               "[::1]:%d" % server.server_port]
    for target in targets:
        server.seen.clear()
        with pytest.raises(RuntimeError, match=r"^other: transport: http: egress refused: ") as raised:
            McpClient.connect_http(f"http://127.0.0.1:{server.server_port}/redirect-to-{target}",
                                   headers={"Authorization": "Bearer t"})
        assert "a loopback address" in str(raised.value), target
        assert [item["path"] for item in server.seen] == [f"/redirect-to-{target}"]
    with pytest.raises(BlockingIOError):
        bystander.accept()  # nothing connected


def test_a_refusal_quotes_the_first_200_characters_of_its_body(server):
    with pytest.raises(RuntimeError) as raised:
        McpClient.connect_http(f"http://127.0.0.1:{server.server_port}/refuse")
    assert str(raised.value) == "other: transport: http 500 Internal Server Error: " + "é" * 200


@pytest.mark.parametrize("mode", list(UNTERMINATED_TAILS))
def test_a_reply_that_ends_the_body_without_its_blank_line_is_taken(server, mode):
    client = McpClient.connect_http(f"http://127.0.0.1:{server.server_port}/{mode}", timeout_s=10)
    assert client.call_tool("echo", {"text": "x"}) == {"content": [], "isError": False}
