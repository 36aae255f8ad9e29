"""BraveSearchTool, TavilySearchTool, TavilyExtractTool and DuckDuckGoSearchTool,
run by an agent against a local fake of each search service."""
from __future__ import annotations

import json
import urllib.parse

import pytest

import tarnwick.tools

from chat_fakes import header, service_fixtures
from fake_servers import FakeServer
from tarnwick.providers import OpenAIChat
from tarnwick.tools import BraveSearchTool, DuckDuckGoSearchTool, TavilyExtractTool, TavilySearchTool
from tool_runs import ToolError, run_call, run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


@pytest.fixture(scope="module")
def search_service():
    started = FakeServer("http_fake.py")
    yield started
    started.close()


@pytest.fixture
def site(search_service):
    search_service.reset()
    return search_service


def query_of(request: dict) -> dict:
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(request["path"]).query, keep_blank_values=True))


KEY = "brv-secret-key-123"


ORDER = ["FunctionTool", "BraveSearchTool", "TavilySearchTool", "TavilyExtractTool", "CalculatorTool",
         "HttpRequestTool", "ReadFileTool", "WriteFileTool", "ListDirectoryTool", "ShellTool", "DuckDuckGoSearchTool",
         "SqliteQueryTool", "WhisperTranscribeTool", "DalleImageTool", "TtsAudioTool", "CachedTool", "PythonReplTool",
         "WebhookTool", "GmailSendTool", "WebFetchTool", "TimeoutTool", "RetryTool", "PlanningTool",
         "VirtualFilesystemTool", "SubagentTool", "tool"]


def test_module_lists_its_tools_in_order():
    listed = [name for name in tarnwick.tools.__all__ if name in ORDER]
    assert listed == sorted(listed, key=ORDER.index)
    assert {"BraveSearchTool", "TavilySearchTool", "TavilyExtractTool", "DuckDuckGoSearchTool"} <= set(listed)


def test_class_surfaces():
    cases = [
        (BraveSearchTool("k"), "BraveSearchTool()", "web_search"),
        (TavilySearchTool("k", "http://x", 5, "advanced"), "TavilySearchTool()", "web_search"),
        (TavilyExtractTool("k", base_url="http://x"), "TavilyExtractTool()", "web_extract"),
        (DuckDuckGoSearchTool(), "DuckDuckGoSearchTool()", "web_search"),
    ]
    for tool, text, name in cases:
        assert (repr(tool), tool.name) == (text, name)
    assert BraveSearchTool.__doc__.endswith("Pass to `ReactAgent` like a `FunctionTool`.")
    assert TavilySearchTool.__doc__.endswith("Tavily Search built-in tool. Same args schema as Brave; either is a drop-in.")
    assert [cls.__text_signature__ for cls in (BraveSearchTool, TavilySearchTool, TavilyExtractTool,
                                               DuckDuckGoSearchTool)] == [
        "(api_key, base_url=None, timeout_s=20)", '(api_key, base_url=None, timeout_s=30, search_depth="basic")',
        "(api_key, base_url=None, timeout_s=30)", "(base_url=None, timeout_s=20)"]
    for refused in (lambda: BraveSearchTool(None), lambda: TavilySearchTool("k", search_depth=None),
                    lambda: DuckDuckGoSearchTool(timeout_s=-1)):
        with pytest.raises((TypeError, OverflowError, ValueError)):
            refused()


@pytest.mark.parametrize("max_results, count", [(None, "5"), (0, "1"), (50, "20"), (7, "7"), (-3, "5"),
                                                (2.5, "5"), ("7", "5")])
def test_brave_request_counts(chat, site, max_results, count):
    site.script({"json": {}})
    arguments = {"query": "a b&c é-._~"}
    if max_results is not None:
        arguments["max_results"] = max_results
    assert run_call(chat, BraveSearchTool(KEY, site.url + "//"), arguments) == {"results": []}
    [request] = site.requests()
    assert request["method"] == "GET"
    assert request["path"] == f"/res/v1/web/search?q=a%20b%26c%20%C3%A9-._~&count={count}"
    assert header(request, "x-subscription-token") == KEY
    assert header(request, "accept") == "application/json"


def test_brave_maps_hits_and_failures(chat, site):
    tool = BraveSearchTool(KEY, site.url)
    site.script({"json": {"web": {"results": [
        {"title": "T", "url": "https://a", "description": "D", "extra": 1},
        {"url": "https://b"}, 7, {"title": 3}]}}})
    assert run_call(chat, tool, {"query": "q", "max_results": 3}) == {"results": [
        {"snippet": "D", "title": "T", "url": "https://a"},
        {"snippet": "", "title": "", "url": "https://b"},
        {"snippet": "", "title": "", "url": ""}]}
    for reply in ({"web": {"results": {}}}, {"results": []}, [1]):
        site.script({"json": reply})
        assert run_call(chat, tool, {"query": "q"}) == {"results": []}
    site.script({"status": 429, "body": "slow"}, {"status": 503, "body": f"down, key {KEY}"}, {"body": "not json"})
    outcomes = [str(each) for each in (run_calls(chat, tool, {"query": "q"})[0] for _ in range(3))]
    assert outcomes[0] == "rate limited (retry after 0ms)"
    assert outcomes[1] == "other: brave 503 Service Unavailable: down, key [redacted]"
    assert outcomes[2].startswith("other: brave decode: ")
    # A key too short to be a secret would garble the text if it were replaced.
    site.script({"status": 503, "body": "keep"})
    [outcome] = run_calls(chat, BraveSearchTool("k", site.url), {"query": "q"})
    assert str(outcome) == "other: brave 503 Service Unavailable: keep"
    [refused] = run_calls(chat, tool, {"q": "x"})
    assert str(refused) == "invalid input: brave_search: missing `query`"


def test_api_clients_follow_no_redirect(chat, site, search_service):
    other = FakeServer("http_fake.py")
    try:
        site.script({"status": 302, "headers": {"Location": other.url + "/steal"}, "body": ""})
        [outcome] = run_calls(chat, BraveSearchTool(KEY, site.url), {"query": "q"})
        assert str(outcome) == "other: brave 302 Found: "
        assert other.requests() == []
    finally:
        other.close()


def test_tavily_search(chat, site):
    tool = TavilySearchTool("tvly-key", site.url + "/", search_depth="Advanced")
    site.script({"json": {"results": [{"title": "T", "url": "u", "content": "C"}, {"content": 5}] * 3}},
                {"status": 429, "body": "slow down"})
    assert run_call(chat, tool, {"query": "a&b", "max_results": 2}) == {"results": [
        {"snippet": "C", "title": "T", "url": "u"}, {"snippet": "", "title": "", "url": ""}]}
    [request] = site.requests()
    assert (request["method"], request["path"]) == ("POST", "/search")
    assert header(request, "content-type") == "application/json"
    assert json.loads(request["body"]) == {"api_key": "tvly-key", "max_results": 2, "query": "a&b",
                                           "search_depth": "Advanced"}
    [outcome] = run_calls(chat, tool, {"query": "q"})
    assert str(outcome) == "other: tavily 429 Too Many Requests: slow down"


@pytest.mark.parametrize("urls, sent", [
    ("https://one", ["https://one"]),
    (["a", 1, "b", None], ["a", "b"]),
    ([f"u{n}" for n in range(25)], [f"u{n}" for n in range(20)]),
])
def test_tavily_extract_sends_urls(chat, site, urls, sent):
    site.script({"json": {}})
    assert run_call(chat, TavilyExtractTool("tvly-key", site.url), {"urls": urls, "extract_depth": 3}) == {
        "failed_results": [], "results": []}
    [request] = site.requests()
    assert request["path"] == "/extract"
    assert json.loads(request["body"]) == {"api_key": "tvly-key", "extract_depth": "basic", "urls": sent}


def test_tavily_extract_maps_and_refuses(chat, site):
    tool = TavilyExtractTool("tvly-key", site.url)
    site.script({"json": {"results": [
        {"url": "a", "raw_content": "RAW", "content": "short"}, {"url": "b", "content": "only"},
        {"url": "c"}, {"url": "d", "raw_content": None, "content": "unused"}],
        "failed_results": [{"url": "e"}, {"url": "f", "error": ""}, {"error": "boom"}]}})
    assert run_call(chat, tool, {"urls": ["x"], "extract_depth": "deep"}) == {
        "results": [{"content": "RAW", "url": "a"}, {"content": "only", "url": "b"}, {"content": "", "url": "c"},
                    {"content": "", "url": "d"}],
        "failed_results": [{"error": "unknown", "url": "e"}, {"error": "", "url": "f"}, {"error": "boom", "url": ""}]}
    assert json.loads(site.requests()[0]["body"])["extract_depth"] == "deep"
    outcomes = run_calls(chat, tool, {}, {"urls": 5}, {"urls": []}, {"urls": [1, 2]})
    assert [str(each) for each in outcomes] == [
        "invalid input: tavily_extract: missing `urls` (expected array of strings)"] * 2 + [
        "invalid input: tavily_extract: `urls` is empty"] * 2


DDG_REPLY = {
    "Heading": "Python", "AbstractText": "A language.", "AbstractURL": "https://py",
    "RelatedTopics": [
        {"FirstURL": "https://t1", "Text": "Name - desc - more"},
        {"Name": "group", "Topics": [{"FirstURL": "https://g1", "Text": "plain"}, {"FirstURL": "", "Text": "x"},
                                      {"Text": "no url"}]},
        {"Topics": []},
        "junk",
        {"FirstURL": "https://t2", "Topics": "not a list"},
    ]}


@pytest.mark.parametrize("reply, max_results, hits", [
    (DDG_REPLY, 20, [("Python", "https://py", "A language."), ("Name", "https://t1", "desc - more"),
                     ("plain", "https://g1", "plain"), ("", "https://t2", "")]),
    (DDG_REPLY, 1, [("Python", "https://py", "A language.")]),
    ({**DDG_REPLY, "Heading": None, "RelatedTopics": []}, 5, [("Summary", "https://py", "A language.")]),
    ({**DDG_REPLY, "AbstractURL": ""}, 2, [("Name", "https://t1", "desc - more"), ("plain", "https://g1", "plain")]),
])
def test_duckduckgo_maps_abstract_and_topics(chat, site, reply, max_results, hits):
    site.script({"headers": {"Content-Type": "application/x-javascript"}, "body": json.dumps(reply)})
    result = run_call(chat, DuckDuckGoSearchTool(site.url), {"query": "py thon", "max_results": max_results})
    assert result == {"results": [{"title": t, "url": u, "snippet": s} for t, u, s in hits]}
    [request] = site.requests()
    assert request["path"] == "/?q=py%20thon&format=json&no_html=1&no_redirect=1&skip_disambig=1"
    assert header(request, "user-agent") == "tarnwick/0.1"


def test_duckduckgo_failures(chat, site):
    tool = DuckDuckGoSearchTool(site.url)
    site.script({"status": 429, "body": "busy"}, {"body": "<html>"})
    outcomes = [str(run_calls(chat, tool, {"query": "q"})[0]) for _ in range(2)]
    assert outcomes[0] == "other: ddg 429 Too Many Requests: busy"
    assert outcomes[1].startswith("other: ddg decode: ")
