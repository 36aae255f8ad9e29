"""NotionLoader and SlackLoader against tests/fakes/notion_server.py and
slack_server.py (checked by notion-client and slack-sdk, which read the same
fakes) and scripted replies for looping cursors and refusals."""
import json

import pytest

from fake_servers import FakeServer
from tarnwick.loaders import NotionLoader, SlackLoader

NOTION_KEY = "secret_notion_key_0123456789"
SLACK_KEY = "xoxb-slack-token-0123456789"


def rich(text):
    return [{"type": "text", "plain_text": text, "text": {"content": text}}]


def block(kind, text=None, **extra):
    body = dict(extra)
    if text is not None:
        body["rich_text"] = rich(text)
    return {"object": "block", "id": f"b-{kind}-{text}", "type": kind, kind: body, "has_children": False}


def page(page_id, title=None, prop="Name"):
    properties = {"Tags": {"type": "multi_select", "multi_select": []}}
    if title is not None:
        properties[prop] = {"id": "title", "type": "title", "title": rich(title) if title else []}
    return {"object": "page", "id": page_id, "properties": properties}


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


@pytest.fixture(scope="module")
def notion_server():
    with FakeServer("notion_server.py") as fake:
        yield fake


@pytest.fixture
def notion(notion_server):
    notion_server.reset()

    def set_workspace(**workspace):
        notion_server.control("POST", "/_fake/workspace", {"token": NOTION_KEY, **workspace})
        return notion_server

    return set_workspace


# ---- Notion ---------------------------------------------------------------

def test_notion_client_reads_the_fake(notion):
    notion_client = pytest.importorskip("notion_client")
    server = notion(databases={"db1": [page(f"p{n}", f"T{n}") for n in range(150)]},
                    blocks={"p1": [block("paragraph", "hello")]}, pages={"p1": page("p1", "T1")})
    client = notion_client.Client(auth=NOTION_KEY, base_url=server.url, notion_version="2022-06-28")
    first = client.request("databases/db1/query", "POST", body={"page_size": 100})
    second = client.request("databases/db1/query", "POST", body={"page_size": 100,
                                                                 "start_cursor": first["next_cursor"]})
    assert len(first["results"]) + len(second["results"]) == 150 and not second["has_more"]
    assert client.pages.retrieve(page_id="p1")["id"] == "p1"
    assert client.blocks.children.list(block_id="p1")["results"][0]["type"] == "paragraph"


def test_notion_renders_the_block_table(notion):
    blocks = [block("heading_2", "Plan"), block("to_do", "Ship", checked=True), block("to_do", "Test", checked=False),
              {"object": "block", "type": "divider", "divider": {}}, block("paragraph", "Done"),
              block("heading_1", ""), block("paragraph", ""), block("heading_3", "H3"),
              block("bulleted_list_item", "b"), block("numbered_list_item", "one"),
              block("numbered_list_item", "two"), block("quote", "q"), block("code", "select 1", language="sql"),
              block("code", "x"), block("toggle", "Toggle", ), block("callout", "note"),
              {"type": "paragraph", "paragraph": {"rich_text": [{"plain_text": "a"}, {"x": 1}, {"plain_text": "b"}]}},
              {"type": "image", "image": {"file": {}}}, {"type": 3}, "junk"]
    server = notion(pages={"p1": page("p1", "Roadmap")}, blocks={"p1": blocks})
    (doc,) = NotionLoader.from_pages(NOTION_KEY, ["p1"], base_url=server.url + "/v1").load()
    assert doc["content"] == ("## Plan\n- [x] Ship\n- [ ] Test\nDone\n# \n### H3\n- b\n1. one\n1. two\n> q\n"
                              "```sql\nselect 1\n```\n```\nx\n```\nToggle\nnote\nab")
    assert doc["id"] == "p1"
    assert doc["metadata"] == {"source": "notion:p1", "page_id": "p1", "title": "Roadmap"}


def test_notion_database_paging_requests_and_headers(notion):
    server = notion(databases={"db1": [page(f"p{n}", f"T{n}") for n in range(150)]},
                    blocks={f"p{n}": [] for n in range(150)})
    docs = NotionLoader.from_database(NOTION_KEY, "db1", base_url=server.url + "/v1//").load()
    assert [doc["id"] for doc in docs] == [f"p{n}" for n in range(150)]
    assert docs[0]["content"] == "" and docs[0]["metadata"]["title"] == "T0"
    requests = server.requests()
    assert [(r["method"], r["path"]) for r in requests[:3]] == [
        ("POST", "/v1/databases/db1/query"), ("POST", "/v1/databases/db1/query"),
        ("GET", "/v1/blocks/p0/children?page_size=100")]
    assert requests[0]["body"] == '{"page_size":100}'
    assert requests[1]["body"] == '{"page_size":100,"start_cursor":"100"}'
    assert header(requests[0], "Content-Type") == ["application/json"]
    for request in requests:
        assert header(request, "Authorization") == [f"Bearer {NOTION_KEY}"]
        assert header(request, "Notion-Version") == ["2022-06-28"]


@pytest.mark.parametrize("max_pages, expected", [(..., 3), (None, 3), (0, 1), (2, 2)])
def test_notion_database_max_pages(notion, max_pages, expected):
    server = notion(databases={"db": [page(f"p{n}") for n in range(3)]}, blocks={f"p{n}": [] for n in range(3)})
    options = {} if max_pages is ... else {"max_pages": max_pages}
    assert len(NotionLoader.from_database(NOTION_KEY, "db", base_url=server.url + "/v1", **options).load()) == expected


@pytest.mark.parametrize("max_pages, expected", [(..., ["a", "b", "c"]), (None, ["a", "b", "c"]), (0, []),
                                                 (2, ["a", "b"])])
def test_notion_page_list_max_pages(notion, max_pages, expected):
    server = notion(blocks={name: [] for name in "abc"})
    options = {} if max_pages is ... else {"max_pages": max_pages}
    docs = NotionLoader.from_pages(NOTION_KEY, ["a", "b", "c"], base_url=server.url + "/v1", **options).load()
    assert [doc["id"] for doc in docs] == expected
    assert all("title" not in doc["metadata"] for doc in docs)  # the page requests failed quietly


def test_notion_block_paging_and_the_cursor_is_encoded(notion):
    server = notion(blocks={"p": [block("paragraph", str(n)) for n in range(3)]})
    server.script([{"json": {"results": [block("paragraph", "0")], "has_more": True, "next_cursor": "a b/c"}}])
    # The scripted reply answers the title request; then the fake's own paging.
    server.script([{"json": {"results": [block("paragraph", "1")], "has_more": True, "next_cursor": "a b/c"}},
                   {"json": {"results": [block("paragraph", "2")], "has_more": False, "next_cursor": None}}])
    (doc,) = NotionLoader.from_pages(NOTION_KEY, ["p"], base_url=server.url + "/v1").load()
    assert doc["content"] == "1\n2"
    assert [r["path"] for r in server.requests()][1:] == [
        "/v1/blocks/p/children?page_size=100", "/v1/blocks/p/children?page_size=100&start_cursor=a%20b%2Fc"]


@pytest.mark.parametrize("replies, content", [
    # the same cursor again and again: stop at the repeat
    ([{"json": {"results": [block("paragraph", str(n))], "has_more": True, "next_cursor": "same"}} for n in range(5)],
     "0\n1"),
    # more announced but nothing given: stop
    ([{"json": {"results": [], "has_more": True, "next_cursor": f"c{n}"}} for n in range(3)], ""),
    # "true" as a string or a null cursor ends paging
    ([{"json": {"results": [block("paragraph", "x")], "has_more": "true", "next_cursor": "c"}}], "x"),
    ([{"json": {"results": [block("paragraph", "x")], "has_more": True, "next_cursor": None}}], "x"),
])
def test_notion_block_paging_ends(notion, replies, content):
    server = notion()
    server.script([{"status": 404, "body": "no page"}] + replies)
    (doc,) = NotionLoader.from_pages(NOTION_KEY, ["p"], base_url=server.url + "/v1").load()
    assert doc["content"] == content


def test_notion_title_property_order_and_empty_titles(notion):
    both = page("p1")
    both["properties"]["b"] = {"type": "title", "title": rich("second")}
    both["properties"]["a"] = {"type": "title", "title": []}
    server = notion(pages={"p1": both, "p2": page("p2", "")}, blocks={"p1": [], "p2": []})
    docs = NotionLoader.from_pages(NOTION_KEY, ["p1", "p2"], base_url=server.url + "/v1").load()
    assert docs[0]["metadata"]["title"] == "second" and "title" not in docs[1]["metadata"]


def test_notion_failures(notion):
    server = notion(blocks={})
    with pytest.raises(RuntimeError, match=r'^notion blocks 404 Not Found: \{"object": "error"'):
        NotionLoader.from_pages(NOTION_KEY, ["missing"], base_url=server.url + "/v1").load()
    with pytest.raises(RuntimeError, match=r"^notion db query 404 Not Found: "):
        NotionLoader.from_database(NOTION_KEY, "nodb", base_url=server.url + "/v1").load()
    with pytest.raises(RuntimeError, match=r"^notion db query 401 Unauthorized: "):
        NotionLoader.from_database("wrong", "db", base_url=server.url + "/v1").load()
    with pytest.raises(RuntimeError, match=r'^notion: page id may not hold a "\." or "\.\." segment$'):
        NotionLoader.from_pages(NOTION_KEY, ["ok", ".."], base_url=server.url + "/v1").load()


def test_notion_class_surface():
    with pytest.raises(TypeError, match="^No constructor defined for NotionLoader$"):
        NotionLoader()
    assert NotionLoader.__doc__.startswith("Notion loader \u2014 pulls pages from a Notion database OR a list")
    assert NotionLoader.from_database.__text_signature__ == (
        "(api_key, database_id, base_url=None, max_pages=..., timeout_s=30)")
    assert NotionLoader.from_pages.__doc__ == "Construct a loader for an explicit list of page ids."
    with pytest.raises(TypeError, match="^argument 'page_ids': Can't extract `str` to `Vec`$"):
        NotionLoader.from_pages("k", "p1")
    with pytest.raises(OverflowError):
        NotionLoader.from_database("k", "d", max_pages=-1)
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        NotionLoader.from_pages("k", [], timeout_s=0)


# ---- Slack ----------------------------------------------------------------

@pytest.fixture(scope="module")
def slack_server():
    with FakeServer("slack_server.py") as fake:
        yield fake


@pytest.fixture
def slack(slack_server):
    slack_server.reset()

    def set_workspace(**workspace):
        slack_server.control("POST", "/_fake/workspace", {"token": SLACK_KEY, **workspace})
        return slack_server

    return set_workspace


def message(ts, text, **extra):
    return {"type": "message", "user": "U1", "ts": ts, "text": text, **extra}


def slack_loader(server, **options):
    return SlackLoader(SLACK_KEY, "C1", base_url=server.url + "/api", **options)


def test_slack_sdk_reads_the_fake(slack):
    slack_sdk = pytest.importorskip("slack_sdk")
    server = slack(channels={"C1": [message(f"{n}.0", f"m{n}") for n in range(1, 151)]},
                   threads={"1.0": [message("1.0", "parent"), message("1.5", "reply", thread_ts="1.0")]})
    client = slack_sdk.WebClient(token=SLACK_KEY, base_url=server.url + "/api/")
    sizes = [len(page["messages"]) for page in client.conversations_history(channel="C1", limit=100)]
    assert sizes == [100, 50]
    assert client.conversations_replies(channel="C1", ts="1.0")["messages"][1]["text"] == "reply"


def test_slack_documents_threads_and_requests(slack):
    server = slack(channels={"C1": [message("1.0", "parent", reply_count=2, thread_ts="1.0"), message("2.0", ""),
                                    {"text": "no ts"}, "junk", message("3.0", "last", user=7)]},
                   threads={"1.0": [message("1.0", "parent", thread_ts="1.0"),
                                    message("1.1", "r1", thread_ts="1.0"), message("1.2", "r2", thread_ts="1.0")]})
    docs = slack_loader(server, include_threads=True).load()
    assert [(doc.get("id"), doc["content"]) for doc in docs] == [
        ("C1:1.0", "parent"), ("C1:1.1", "r1"), ("C1:1.2", "r2"), (None, "no ts"), ("C1:3.0", "last")]
    assert docs[0]["metadata"] == {"channel": "C1", "user": "U1", "ts": "1.0", "type": "message",
                                   "source": "slack:C1"}
    assert docs[1]["metadata"]["thread_ts"] == "1.0"
    assert docs[3]["metadata"] == {"channel": "C1", "source": "slack:C1"}
    assert "user" not in docs[4]["metadata"]
    requests = server.requests()
    assert [r["path"] for r in requests] == ["/api/conversations.history?channel=C1&limit=100",
                                             "/api/conversations.replies?channel=C1&ts=1.0&limit=1000"]
    assert all(header(r, "Authorization") == [f"Bearer {SLACK_KEY}"] for r in requests)
    assert all(header(r, "User-Agent") == [] for r in requests)


def test_slack_paging_bounds_and_form_encoding(slack):
    server = slack(channels={"C 1/x": [message(f"{n}.0", f"m{n}") for n in range(1, 251)]})
    docs = SlackLoader(SLACK_KEY, "C 1/x", base_url=server.url + "/api/", oldest="1.0", latest="300",
                       max_messages=None).load()
    assert len(docs) == 250
    paths = [r["path"] for r in server.requests()]
    assert paths[0] == "/api/conversations.history?channel=C+1%2Fx&limit=100&oldest=1.0&latest=300"
    assert paths[1].startswith("/api/conversations.history?channel=C+1%2Fx&limit=100&cursor=")
    assert paths[1].endswith("&oldest=1.0&latest=300") and len(paths) == 3


@pytest.mark.parametrize("options, expected, requests", [
    ({"max_messages": 2}, ["m1", "m2"], 1),
    ({"max_messages": 0}, ["m1"], 1),
    ({"max_messages": 2, "include_threads": True}, ["m1", "r1"], 2),
    ({}, [f"m{n}" for n in range(1, 6)], 1),
])
def test_slack_max_messages(slack, options, expected, requests):
    server = slack(channels={"C1": [message("1.0", "m1", reply_count=5)] + [message(f"{n}.0", f"m{n}")
                                                                            for n in range(2, 6)]},
                   threads={"1.0": [message("1.0", "m1")] + [message(f"1.{n}", f"r{n}") for n in range(1, 6)]})
    docs = slack_loader(server, **options).load()
    assert [doc["content"] for doc in docs] == expected
    assert len(server.requests()) == requests


def test_slack_default_cap_is_a_thousand(slack):
    server = slack(channels={"C1": [message(f"{n}.0", "m") for n in range(1, 1102)]})
    assert len(slack_loader(server).load()) == 1000


def test_slack_thread_without_replies_or_count(slack):
    server = slack(channels={"C1": [message("1.0", "a", reply_count=0), message("2.0", "b"),
                                    message("3.0", "c", reply_count=1)]},
                   threads={"3.0": [message("3.0", "c")]})
    assert [doc["content"] for doc in slack_loader(server, include_threads=True).load()] == ["a", "b", "c"]
    assert len(server.requests()) == 2


def test_slack_looping_cursor_stops(slack):
    server = slack()
    page = {"json": {"ok": True, "messages": [message("1.0", "m")], "response_metadata": {"next_cursor": "again"}}}
    server.script([page] * 5)
    assert len(slack_loader(server, max_messages=None).load()) == 2
    assert len(server.requests()) == 2


@pytest.mark.parametrize("reply, expected", [
    ({"json": {"ok": False, "error": "channel_not_found"}}, "slack conversations.history api: channel_not_found"),
    ({"json": {"ok": False}}, "slack conversations.history api: unknown"),
    ({"json": {"ok": "true"}}, "slack conversations.history api: unknown"),
    ({"status": 401, "body": "nope"}, "slack conversations.history 401 Unauthorized: nope"),
    ({"status": 429, "body": f"slow down {SLACK_KEY}"}, "slack conversations.history 429 Too Many Requests: "
                                                        "slow down [redacted]"),
    ({"body": "<html>"}, "http: error decoding response body: "),
])
def test_slack_failures(slack, reply, expected):
    server = slack(channels={"C1": []})
    server.script([reply])
    with pytest.raises(RuntimeError) as raised:
        slack_loader(server).load()
    assert str(raised.value).startswith(expected)


def test_slack_replies_failure(slack):
    server = slack(channels={"C1": [message("1.0", "p", reply_count=1)]})
    with pytest.raises(RuntimeError, match="^slack conversations.replies api: thread_not_found$"):
        slack_loader(server, include_threads=True).load()


def test_slack_class_surface():
    assert SlackLoader.__text_signature__ == (
        "(api_key, channel_id, base_url=None, max_messages=..., include_threads=False, oldest=None, latest=None, "
        "timeout_s=30)")
    assert SlackLoader.__doc__.startswith("Slack loader \u2014 pull channel message history via the Slack Web API.")
    with pytest.raises(OverflowError):
        SlackLoader("k", "c", max_messages=-1)
    with pytest.raises(TypeError, match="^argument 'include_threads': "):
        SlackLoader("k", "c", include_threads=1)
    with pytest.raises(TypeError, match="^argument 'timeout_s': "):
        SlackLoader("k", "c", timeout_s=None)
    with pytest.raises(TypeError, match="^argument 'channel_id': "):
        SlackLoader("k", 5)
