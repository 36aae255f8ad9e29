"""HttpRequestTool, WebFetchTool and WebhookTool, run by an agent against a
local page server; the egress guard refuses what a model must not reach."""
from __future__ import annotations

import http.server
import json
import threading
import time
import urllib.parse

import pytest

import tarnwick.tools
from chat_fakes import service_fixtures
from tarnwick.agents import ReactAgent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import HttpRequestTool, WebFetchTool, WebhookTool
from tool_runs import run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def call(chat, tool, arguments):
    """The result the agent's tool step reads for one call of `tool`."""
    plan = json.dumps({"plan": [[{"name": tool.name, "arguments": arguments}]], "answer": "done"})
    result = ReactAgent(chat, [tool]).invoke(plan)
    [content] = [message["content"] for message in result["messages"] if message["role"] == "tool"]
    return content


def call_json(chat, tool, arguments):
    return json.loads(call(chat, tool, arguments))


class Pages(http.server.ThreadingHTTPServer):
    """Serves `routes` (path to status, headers, body bytes) and records each request."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.routes: dict[str, tuple[int, dict, bytes]] = {}
        self.seen: list[dict] = []
        self.delay = 0.0  # seconds each answer waits, counted as in flight
        self.lock = threading.Lock()
        self.in_flight = self.most_in_flight = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class PageHandler(http.server.BaseHTTPRequestHandler):
    # Head and body go in two writes: without this, the client's delayed
    # acknowledgement holds each reply of a kept-alive connection ~40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                 "body": body})
        status, headers, reply = self.server.routes.get(urllib.parse.urlsplit(self.path).path,
                                                        (404, {}, b"no such page"))
        with self.server.lock:
            self.server.in_flight += 1
            self.server.most_in_flight = max(self.server.most_in_flight, self.server.in_flight)
        time.sleep(self.server.delay)
        with self.server.lock:
            self.server.in_flight -= 1
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = answer


@pytest.fixture
def pages():
    server = Pages()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_module_lists_the_web_tools_in_order():
    web = ["HttpRequestTool", "WebhookTool", "WebFetchTool"]
    assert [name for name in tarnwick.tools.__all__ if name in web] == web
    assert HttpRequestTool.__text_signature__ == (
        "(timeout_s=20, allowed_methods=None, allowed_hosts=None, allow_private=None)")
    assert WebFetchTool.__text_signature__ == (
        "(timeout_s=30, default_max_chars=16384, user_agent=None, strip_boilerplate=True, allow_private=None)")
    assert WebhookTool.__text_signature__ == '(url, preset="slack", name=None, description=None, timeout_s=10)'
    assert "URL is fixed\nat construction" in WebhookTool.__doc__


def test_constructors_name_repr_and_refusals():
    assert (repr(HttpRequestTool()), HttpRequestTool().name) == ("HttpRequestTool()", "http_request")
    assert (repr(WebFetchTool()), WebFetchTool().name) == ("WebFetchTool()", "web_fetch")
    assert repr(WebhookTool("http://x/y")) == "WebhookTool(name='slack_notify')"
    assert WebhookTool("http://x/y", preset="discord").name == "discord_notify"
    assert WebhookTool("http://x/y", preset="generic").name == "webhook_post"
    assert WebhookTool("http://x/y", name="").name == ""
    assert repr(WebhookTool("http://x/y", name="alerts", description="d")) == "WebhookTool(name='alerts')"
    preset_text = r"^WebhookTool preset must be 'slack' \| 'discord' \| 'generic', got 'Slack'$"
    with pytest.raises(ValueError, match=preset_text):
        WebhookTool("http://x/y", preset="Slack")
    with pytest.raises(RuntimeError, match=r"^other: web_fetch build: "):
        WebFetchTool(user_agent="bad\nagent")
    WebFetchTool(user_agent="tab\tagent")
    with pytest.raises(TypeError):
        HttpRequestTool(allowed_methods="GET")
    for arguments in ({"timeout_s": None}, {"default_max_chars": None}, {"strip_boilerplate": None}):
        with pytest.raises(TypeError):
            WebFetchTool(**arguments)
    with pytest.raises(TypeError):
        WebhookTool("http://x/y", preset=None)
    for tool_class in (HttpRequestTool, WebFetchTool):
        with pytest.raises(ValueError, match=r"^egress allowance: bad network 10\.0\.0\.0/40$"):
            tool_class(allow_private=["10.0.0.0/40"])
        with pytest.raises(ValueError, match=r"^egress allowance: empty entry$"):
            tool_class(allow_private=["::1", ""])


def test_schemas_offered_to_the_model(fake, chat):
    tools = [HttpRequestTool(allowed_methods=["post", "Get", "GET"]), WebFetchTool(),
             WebhookTool("http://x/y", preset="generic", name="hook", description="Post it.")]
    ReactAgent(chat, tools).invoke(json.dumps({"plan": [], "answer": "done"}))
    offered = {entry["function"]["name"]: entry["function"] for entry in fake.bodies()[0]["tools"]}
    assert offered["http_request"]["description"] == (
        "Make an HTTP request. Allowed methods: GET, POST. Returns {status, headers, body}. "
        "Body is parsed as JSON when possible.")
    assert offered["http_request"]["parameters"]["required"] == ["method", "url"]
    assert offered["web_fetch"]["parameters"]["properties"]["max_chars"]["type"] == "integer"
    assert offered["hook"]["description"] == "Post it."
    assert offered["hook"]["parameters"]["properties"]["message"]["description"].startswith(
        "FULL JSON body (as a string) for the webhook endpoint. Must be valid JSON \u2014 this tool")


PAGE = (b"<html><head><title>T</title><script>var x = '<p>';</script></head><body><nav>Menu</nav>"
        b"<p>Hello &amp; welcome</p><p>caf\xc3\xa9 \xc3\xa9t\xc3\xa9</p></body></html>")


def test_web_fetch_returns_the_pages_text_cut_on_a_character(chat, pages):
    pages.routes["/page"] = (200, {"Content-Type": "text/html; charset=utf-8"}, PAGE)
    fetch = WebFetchTool(allow_private=["127.0.0.1"])
    url = pages.url + "/page"
    assert call_json(chat, fetch, {"url": url}) == {
        "char_count": 34, "text": "T\nHello &amp; welcome\n\ncaf\u00e9 \u00e9t\u00e9", "truncated": False, "url": url}
    # A cap inside the last two-byte "é" cuts before it.
    assert call_json(chat, fetch, [url, 33]) == {
        "char_count": 32, "text": "T\nHello &amp; welcome\n\ncaf\u00e9 \u00e9t", "truncated": True, "url": url}
    assert call_json(chat, fetch, [url, 34])["truncated"] is False
    assert call_json(chat, fetch, {"url": url, "max_chars": 0})["truncated"] is False
    assert call_json(chat, WebFetchTool(strip_boilerplate=False, allow_private=["127.0.0.1"]), {"url": url})[
        "text"].startswith("T Menu\nHello")
    assert pages.seen[0]["headers"]["User-Agent"] == "tarnwick-web-fetch/0.1"
    for agent in ("my-agent/2", ""):
        call_json(chat, WebFetchTool(user_agent=agent, allow_private=["127.0.0.1"]), {"url": url})
        assert pages.seen[-1]["headers"]["User-Agent"] == agent


def test_http_request_calls_at_once_hold_a_bounded_number_of_replies(chat, pages):
    # A model asking for 64 calls at once: each may bring a 16 MiB reply, so
    # the tool lets only as many run as 64 MiB of replies allow.
    pages.routes["/text"] = (200, {}, b"plain text")
    pages.delay = 0.2
    results = run_calls(chat, HttpRequestTool(allow_private=["127.0.0.1"]),
                        *[{"method": "GET", "url": pages.url + "/text"}] * 64)
    assert all(result["body"] == "plain text" for result in results)
    assert pages.most_in_flight == 4


@pytest.mark.parametrize("scheme", ["HTTP", "Http"])
def test_schemes_are_case_insensitive(chat, pages, scheme):
    pages.routes["/text"] = (200, {}, b"plain text")
    url = f"{scheme}://127.0.0.1:{pages.server_address[1]}/text"
    assert call_json(chat, HttpRequestTool(allow_private=["127.0.0.1"]), {"method": "GET", "url": url})["body"] == (
        "plain text")
    assert call_json(chat, WebFetchTool(allow_private=["127.0.0.1"]), {"url": url})["text"] == "plain text"


@pytest.mark.parametrize("headers, body, expected", [
    ({"Content-Type": "text/html; charset=iso-8859-1"}, b"<p>caf\xe9</p>", "caf\u00e9"),
    ({"Content-Type": "text/html"}, b"<meta charset='windows-1251'><p>\xcf\xf0\xe8</p>", "\u041f\u0440\u0438"),
    ({}, b"<p>bad \xff byte</p>", "bad \ufffd byte"),
])
def test_web_fetch_reads_the_declared_charset(chat, pages, headers, body, expected):
    pages.routes["/page"] = (200, headers, body)
    assert call_json(chat, WebFetchTool(allow_private=["127.0.0.1"]), {"url": pages.url + "/page"})["text"] == expected


def test_web_fetch_failures(chat, pages):
    fetch = WebFetchTool(allow_private=["127.0.0.1"])
    pages.routes["/missing"] = (404, {}, b"x" * 3000)
    assert call(chat, fetch, {"url": pages.url + "/missing"}) == "error: other: web_fetch 404 Not Found: " + "x" * 1024
    for url in ("example.com", "ftp://example.com/"):
        assert call(chat, fetch, {"url": url}) == (
            "error: invalid input: web_fetch: `url` must start with http:// or https://")
    assert call(chat, fetch, {"max_chars": 5}) == "error: invalid input: web_fetch args: missing field `url`"
    assert call(chat, fetch, {"url": "http://x/", "max_chars": -1}) == (
        "error: invalid input: web_fetch args: invalid value: integer `-1`, expected u64")


def test_the_guard_refuses_what_is_not_public_without_an_allowance(chat, pages):
    pages.routes["/page"] = (200, {}, b"<p>secret</p>")
    port = pages.server_address[1]
    fetch = WebFetchTool()
    for url, address, kind in [
        (f"http://127.0.0.1:{port}/page", "127.0.0.1", "loopback"),
        (f"http://localhost:{port}/page", None, "loopback"),  # a name that resolves to loopback
        ("http://169.254.169.254/latest/meta-data/", "169.254.169.254", "link-local"),
        ("http://10.0.0.1/", "10.0.0.1", "private"),
        ("http://[::1]/", "::1", "loopback"),
    ]:
        result = call(chat, fetch, {"url": url})
        assert result.startswith("error: other: web_fetch send: egress refused: "), result
        assert f"a {kind} address" in result
        if address:
            assert f"resolves to {address}," in result
    assert pages.seen == []
    # An allowance by name lets that name through, not the address by another name.
    by_name = WebFetchTool(allow_private=["localhost"])
    assert call_json(chat, by_name, {"url": f"http://localhost:{port}/page"})["text"] == "secret"
    assert "egress refused" in call(chat, by_name, {"url": f"http://127.0.0.1:{port}/page"})


def test_every_redirect_is_checked_again(chat, pages):
    pages.routes["/page"] = (200, {}, b"<p>landed</p>")
    pages.routes["/to-page"] = (302, {"Location": "/page"}, b"")
    pages.routes["/to-metadata"] = (302, {"Location": "http://169.254.169.254/latest/"}, b"")
    pages.routes["/to-other-loopback"] = (307, {"Location": f"http://127.0.0.2:{pages.server_address[1]}/page"}, b"")
    pages.routes["/loop"] = (302, {"Location": "/loop"}, b"")
    fetch = WebFetchTool(allow_private=["127.0.0.1"])
    assert call_json(chat, fetch, {"url": pages.url + "/to-page"})["text"] == "landed"
    for path, kind in [("/to-metadata", "link-local"), ("/to-other-loopback", "loopback")]:
        result = call(chat, fetch, {"url": pages.url + path})
        assert result.startswith("error: other: web_fetch send: egress refused: "), result
        assert f"a {kind} address" in result
    assert call(chat, fetch, {"url": pages.url + "/loop"}) == (
        "error: other: web_fetch send: too many redirects (more than 5)")
    assert [seen["path"] for seen in pages.seen].count("/loop") == 6


def test_http_request_methods_hosts_and_replies(chat, pages):
    pages.routes["/json"] = (500, {"X-Plain": "yes", "X-Odd": "caf\u00e9".encode().decode("latin-1")},
                             b'{"error": "boom"}')
    pages.routes["/text"] = (200, {}, b"plain text")
    pages.routes["/number"] = (200, {}, b"42")
    port = pages.server_address[1]
    default = HttpRequestTool(allow_private=["127.0.0.1"])
    reply = call_json(chat, default, {"method": "get", "url": pages.url + "/json"})
    assert (reply["status"], reply["body"], reply["headers"]["x-plain"]) == (500, {"error": "boom"}, "yes")
    assert "x-odd" not in reply["headers"]
    assert call_json(chat, default, {"method": "GET", "url": pages.url + "/text"})["body"] == "plain text"
    assert call_json(chat, default, {"method": "GET", "url": pages.url + "/number"})["body"] == 42
    assert call(chat, default, {"method": "post"}) == (
        "error: invalid input: http_request: method `POST` not in allowlist")
    assert call(chat, default, {"url": "x"}) == "error: invalid input: http_request: missing `method`"
    assert call(chat, default, {"method": "GET"}) == "error: invalid input: http_request: missing `url`"
    assert call(chat, default, {"method": "GET", "url": "file:///etc/passwd"}) == (
        "error: other: http_request send: egress refused: only http and https URLs may be fetched")
    assert call(chat, HttpRequestTool(allowed_methods=[]), {"method": "GET", "url": "http://x/"}) == (
        "error: invalid input: http_request: method `GET` not in allowlist")

    listed = HttpRequestTool(allowed_methods=["post", "Put"], allowed_hosts=["LocalHost"], allow_private=["localhost"])
    sent = call_json(chat, listed, {"method": "put", "url": f"http://LOCALHOST:{port}/text",
                                    "headers": {"X-Key": "k", "X-Count": 3}, "body": {"b": [1], "a": None}})
    assert sent["status"] == 200
    assert pages.seen[-1]["method"] == "PUT"
    assert pages.seen[-1]["headers"]["X-Key"] == "k" and "X-Count" not in pages.seen[-1]["headers"]
    assert pages.seen[-1]["headers"]["Content-Type"] == "application/json"
    assert json.loads(pages.seen[-1]["body"]) == {"a": None, "b": [1]}
    for url in (f"http://127.0.0.1:{port}/text", "http://evil.com/localhost", "http://localhost.evil.com/", "nonsense"):
        assert call(chat, listed, {"method": "POST", "url": url}) == (
            f"error: invalid input: http_request: host not in allowlist (url={url})")
    assert call(chat, listed, {"method": "GET", "url": f"http://localhost:{port}/"}) == (
        "error: invalid input: http_request: method `GET` not in allowlist")


def test_http_request_redirects_keep_the_host_list_and_the_models_headers(chat, pages):
    port = pages.server_address[1]
    pages.routes["/text"] = (200, {}, b"ok")
    pages.routes["/away"] = (302, {"Location": f"http://localhost:{port}/text"}, b"")
    listed = HttpRequestTool(allowed_hosts=["127.0.0.1"], allow_private=["127.0.0.1", "localhost"])
    assert call(chat, listed, {"method": "GET", "url": pages.url + "/away"}) == (
        "error: other: http_request send: egress refused: host localhost is not in the allow-list")
    open_tool = HttpRequestTool(allow_private=["127.0.0.1", "localhost"])
    assert call_json(chat, open_tool, {"method": "GET", "url": pages.url + "/away",
                                       "headers": {"Authorization": "Bearer secret"}})["body"] == "ok"
    first, second = pages.seen[-2:]
    assert first["headers"]["Authorization"] == "Bearer secret"
    assert "Authorization" not in second["headers"]  # another origin: nothing the model set goes there


def test_webhook_posts_the_presets_body(chat, pages):
    pages.routes["/hook/T000/SECRET"] = (200, {}, b"ok")
    url = pages.url + "/hook/T000/SECRET"
    assert call_json(chat, WebhookTool(url), {"message": "hi"}) == {"body": "ok", "status_code": 200}
    call_json(chat, WebhookTool(url, preset="discord"), ["hi", "bot"])
    call_json(chat, WebhookTool(url, preset="generic"), {"message": '{"z": 1, "a": [true]} ', "username": "u"})
    call_json(chat, WebhookTool(url), {"message": " ", "username": ""})
    assert [seen["body"] for seen in pages.seen] == [
        b'{"text":"hi"}', b'{"content":"hi","username":"bot"}', b'{"a":[true],"z":1}', b'{"text":" ","username":""}']
    assert all(seen["headers"]["Content-Type"] == "application/json" for seen in pages.seen)
    assert call(chat, WebhookTool(url), {"message": ""}) == (
        "error: invalid input: webhook: message must be non-empty")
    assert call(chat, WebhookTool(url, preset="generic"), {"message": "{oops"}).startswith(
        "error: invalid input: webhook generic: body not valid JSON: ")
    assert call(chat, WebhookTool(url), ["a", "b", "c"]).startswith(
        "error: invalid input: webhook args: invalid length 3")


def test_webhook_errors_never_show_the_urls_secret(chat, pages):
    pages.routes["/hook/T000/SECRET"] = (500, {}, b"rejected /hook/T000/SECRET " + b"y" * 600)
    pages.routes["/moved/SECRET"] = (302, {"Location": "/hook/T000/SECRET"}, b"")
    result = call(chat, WebhookTool(pages.url + "/hook/T000/SECRET"), {"message": "hi"})
    assert result.startswith("error: provider error: webhook 500: rejected [redacted] yyy")
    assert result.endswith("y...") and "SECRET" not in result
    moved = call(chat, WebhookTool(pages.url + "/moved/SECRET"), {"message": "hi"})
    assert moved == "error: provider error: webhook 302: "  # a redirect is not followed
    closed = call(chat, WebhookTool("http://127.0.0.1:9/hook/T000/SECRET?token=abc"), {"message": "hi"})
    assert closed.startswith("error: other: webhook send: ") and "SECRET" not in closed and "abc" not in closed
