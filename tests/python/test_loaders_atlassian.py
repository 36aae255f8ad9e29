"""JiraIssuesLoader and ConfluenceLoader against fakes of Jira's search and
Confluence's content API on 127.0.0.1 (tests/fakes)."""
import base64
import json

import pytest

from fake_servers import FakeServer, own_headers
from tarnwick.loaders import ConfluenceLoader, JiraIssuesLoader

EMAIL, API_TOKEN, BEARER = "me@example.com", "atl-api-token-0123456789", "pat-bearer-0123456789"
BASIC = "Basic " + base64.b64encode(f"{EMAIL}:{API_TOKEN}".encode()).decode()

FIELDS = ["summary", "description", "status", "priority", "issuetype", "assignee", "reporter", "labels",
          "components", "created", "updated"]


# -- ADF ---------------------------------------------------------------------

def text(value, **extra):
    return {"type": "text", "text": value, **extra}


def para(*children):
    return {"type": "paragraph", "content": list(children)}


def doc(*children):
    return {"type": "doc", "version": 1, "content": list(children)}


ADF_CASES = [
    (doc({"type": "heading", "attrs": {"level": 1}, "content": [text("Plan")]}, para(text("Ship it")),
         {"type": "bulletList", "content": [{"type": "listItem", "content": [para(text("a"))]},
                                            {"type": "listItem", "content": [para(text("b"))]}]}),
     "Plan\nShip it\na\n\nb"),
    (doc(para(text("A")), para(), para(), para(), para(text("B"))), "A\n\nB"),
    (doc(para({"type": "mention", "attrs": {"id": "abc"}}, text(" "),
              {"type": "mention", "attrs": {"id": "x", "text": "@Ana"}},
              {"type": "emoji", "attrs": {"shortName": ":smile:"}},
              {"type": "emoji", "attrs": {"shortName": ":x:", "text": "X"}})), "@abc @Ana:smile:X"),
    (doc(para(text("site", marks=[{"type": "link", "attrs": {"href": "https://hidden.test"}}]),
              {"type": "inlineCard", "attrs": {"url": "https://card.test"}}, {"type": "hardBreak"}, text("z"))),
     "sitehttps://card.test\nz"),
    (doc({"type": "table", "content": [{"type": "tableRow", "content": [
        {"type": "tableHeader", "content": [para(text("h1"))]},
        {"type": "tableCell", "content": [para(text("c1"))]}]}]}), "h1\nc1"),
    (doc({"type": "codeBlock", "content": [text("x = 1")]}, {"type": "rule"},
         {"type": "mystery", "content": [text("inner")]}, {"content": [text("untyped")]}, 7, "str"),
     "x = 1\n\ninneruntyped"),
    (None, ""),
    ("plain string form", ""),
]


def jira_issue(key, description=None, **fields):
    all_fields = {"summary": f"Title {key}", "description": description, "status": {"name": "Open"},
                  "priority": {"name": "High"}, "issuetype": {"name": "Bug"}, "assignee": None,
                  "reporter": {"displayName": "Ana"}, "labels": [], "components": [],
                  "created": "2024-01-01T00:00:00.000+0000", "updated": "2024-01-02T00:00:00.000+0000",
                  "unrequested": "dropped by the fake"}
    all_fields.update(fields)
    return {"id": key.split("-")[1], "key": key, "self": "x", "fields": all_fields}


@pytest.fixture
def jira():
    with FakeServer("jira_server.py") as fake:
        seed_jira(fake, [])
        yield fake


def seed_jira(fake, issues, auth=BASIC, cap=50):
    fake.seed({"auth": auth, "issues": issues, "max_results_cap": cap})


def jira_loader(fake, **options):
    return JiraIssuesLoader(fake.url, "project = ENG", email=EMAIL, api_token=API_TOKEN, **options)


@pytest.mark.parametrize("description, flattened", ADF_CASES)
def test_jira_flattens_descriptions(jira, description, flattened):
    seed_jira(jira, [jira_issue("KEY-1", description, summary="Title")])
    (document,) = jira_loader(jira).load()
    expected = f"# KEY-1 Title\n\n{flattened}\n" if flattened else "# KEY-1 Title\n"
    assert document["content"] == expected


def test_jira_documents_and_the_request(jira):
    seed_jira(jira, [jira_issue("ENG-1", labels=["a", 3, "b"], components=[{"name": "api"}, {}, {"name": "ui"}],
                                assignee={"displayName": "Bo"}),
                     jira_issue("ENG-2", summary="", status="weird", labels=None)])
    docs = JiraIssuesLoader(jira.url + "//", "project = ENG", email=EMAIL, api_token=API_TOKEN).load()
    assert docs[0]["id"] == "jira:ENG-1"
    assert docs[0]["metadata"] == {
        "issue_id": "1", "issue_key": "ENG-1", "summary": "Title ENG-1", "status": "Open", "priority": "High",
        "issuetype": "Bug", "assignee": "Bo", "reporter": "Ana", "labels": "a, b", "components": "api, ui",
        "created": "2024-01-01T00:00:00.000+0000", "updated": "2024-01-02T00:00:00.000+0000",
        "url": f"{jira.url}/browse/ENG-1", "source": "jira:ENG-1"}
    assert docs[1]["content"] == "# ENG-2 \n"
    assert docs[1]["metadata"]["status"] == "" and docs[1]["metadata"]["labels"] == ""
    (request,) = jira.requests()
    assert request["method"] == "POST" and request["path"] == "/rest/api/3/search"
    assert request["body"] == json.dumps({"fields": FIELDS, "jql": "project = ENG", "maxResults": 50, "startAt": 0},
                                         separators=(",", ":"))
    assert own_headers(request, {"authorization", "accept", "content-type", "user-agent"}) == [
        ["Authorization", BASIC], ["Accept", "application/json"], ["Content-Type", "application/json"]]


@pytest.mark.parametrize("count, cap, max_issues, pages", [
    (500, 50, 120, [(0, 50), (50, 50), (100, 20)]),
    (45, 20, 500, [(0, 50), (20, 50), (40, 50)]),   # the site answers fewer than asked
    (0, 50, 500, [(0, 50)]),
    (5, 50, 0, []),
])
def test_jira_paging(jira, count, cap, max_issues, pages):
    seed_jira(jira, [jira_issue(f"ENG-{n}") for n in range(count)], cap=cap)
    docs = jira_loader(jira, max_issues=max_issues).load()
    assert len(docs) == min(count, max_issues)
    assert [(body["startAt"], body["maxResults"]) for body in jira.bodies()] == pages


@pytest.mark.parametrize("page", [
    {"issues": [{"key": "A-1"}] * 1},                         # no total
    {"issues": [{"key": "A-1"}], "total": "9"},
    {"issues": [{"key": "A-1"}], "total": -1},
])
def test_jira_ends_after_a_page_without_a_usable_total(jira, page):
    jira.script([{"json": page}, {"json": page}])
    assert len(jira_loader(jira).load()) == 1 and len(jira.requests()) == 1


def test_jira_repeating_pages_end_the_load(jira):
    page = {"issues": [{"key": "A-1"}, {"key": "A-2"}], "total": 1000000}
    jira.script([{"json": page}] * 3)
    assert len(jira_loader(jira).load()) == 4 and len(jira.requests()) == 2


@pytest.mark.parametrize("reply, text", [
    ({"status": 403, "body": "no"}, "jira 403: no"),
    ({"body": "{oops"}, "jira parse: "),
    ({"json": [1, 2]}, None),
    ({"json": {"issues": []}}, None),
])
def test_jira_failures(jira, reply, text):
    jira.script([reply])
    if text is None:
        assert jira_loader(jira).load() == []
        return
    with pytest.raises(RuntimeError) as raised:
        jira_loader(jira).load()
    assert str(raised.value).startswith(text) and (text.endswith(": ") or str(raised.value) == text)


def test_jira_auth_and_unreachable(jira):
    seed_jira(jira, [jira_issue("ENG-1")], auth=f"Bearer {BEARER}")
    assert len(JiraIssuesLoader(jira.url, "x", bearer_token=BEARER).load()) == 1
    assert own_headers(jira.requests()[0], {"authorization"}) == [["Authorization", f"Bearer {BEARER}"]]
    with pytest.raises(RuntimeError, match="^jira 401: Client must be authenticated"):
        jira_loader(jira).load()
    with pytest.raises(RuntimeError, match="^jira send: "):
        JiraIssuesLoader("http://127.0.0.1:9", "x", bearer_token=BEARER, timeout_s=5).load()


def test_jira_echoed_credentials_are_redacted(jira):
    jira.script([{"status": 400, "echo": True}])
    with pytest.raises(RuntimeError) as raised:
        jira_loader(jira).load()
    assert str(raised.value).startswith("jira 400: POST /rest/api/3/search")
    assert BASIC.split()[1] not in str(raised.value) and "[redacted]" in str(raised.value)


CREDENTIAL_MIXES = [
    ({}, None),
    ({"email": EMAIL}, None),
    ({"api_token": API_TOKEN}, None),
    ({"email": EMAIL, "api_token": API_TOKEN, "bearer_token": BEARER}, None),
    ({"email": EMAIL, "bearer_token": BEARER}, None),
    ({"email": EMAIL, "api_token": API_TOKEN, "bearer_token": None}, BASIC),
    ({"bearer_token": ""}, "Bearer "),
    ({"email": "", "api_token": ""}, "Basic Og=="),
]


@pytest.mark.parametrize("credentials, header", CREDENTIAL_MIXES)
def test_jira_credential_mixes(jira, credentials, header):
    if header is None:
        with pytest.raises(RuntimeError, match="^JiraIssuesLoader: pass either \\(email, api_token\\) for Cloud OR "
                                               "\\(bearer_token\\) for Data Center \u2014 not both, not neither$"):
            JiraIssuesLoader(jira.url, "x", **credentials)
        return
    # A header value's trailing blank is not part of it on the wire.
    seed_jira(jira, [], auth=header.rstrip())
    assert JiraIssuesLoader(jira.url, "x", **credentials).load() == []
    assert own_headers(jira.requests()[0], {"authorization"}) == [["Authorization", header.rstrip()]]


def test_jira_constructor():
    assert JiraIssuesLoader.__text_signature__ == (
        "(base_url, jql, email=None, api_token=None, bearer_token=None, max_issues=500, timeout_s=30)")
    assert not JiraIssuesLoader.__doc__  # its doc text is fixed empty
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        JiraIssuesLoader("u", "q", bearer_token="t", timeout_s=0)
    with pytest.raises(OverflowError):
        JiraIssuesLoader("u", "q", bearer_token="t", max_issues=-1)


# -- Confluence ----------------------------------------------------------------

def page(page_id, body=None, space="ENG", title=None, version=3):
    return {"id": page_id, "type": "page", "title": f"Page {page_id}" if title is None else title,
            "space": {"key": space}, "version": {"number": version},
            "body": {"storage": {"value": f"<p>Text of {page_id}</p>" if body is None else body,
                                 "representation": "storage"}}}


@pytest.fixture
def confluence():
    with FakeServer("confluence_server.py") as fake:
        seed_confluence(fake, [])
        yield fake


def seed_confluence(fake, pages, auth=BASIC, cap=100):
    fake.seed({"auth": auth, "pages": pages, "limit_cap": cap})


def test_confluence_space_documents_and_requests(confluence):
    seed_confluence(confluence, [
        page("1", body="<nav>menu</nav><p>Fish &amp; chips</p><script>x()</script><p>&lt;p&gt;</p>"),
        page("2", body=""), page("3", title="", version="7"), page("9", space="OTHER")])
    docs = ConfluenceLoader.from_space_cloud(confluence.url + "///", EMAIL, API_TOKEN, "ENG").load()
    assert docs[0] == {"content": "Fish & chips\n\n<p>", "id": "1", "metadata": {
        "page_id": "1", "title": "Page 1", "space_key": "ENG", "version": "3", "source": "confluence:ENG:1"}}
    assert [doc["id"] for doc in docs] == ["1", "3"]
    assert docs[1]["metadata"] == {"page_id": "3", "space_key": "ENG", "source": "confluence:ENG:3"}
    (request,) = confluence.requests()
    assert request["path"] == ("/wiki/rest/api/content?spaceKey=ENG&type=page&expand=body.storage,version"
                               "&limit=100&start=0")
    assert own_headers(request, {"authorization", "user-agent"}) == [["Authorization", BASIC]]


@pytest.mark.parametrize("count, max_pages, documents, starts", [
    (130, ..., 130, [0, 100]),
    (130, 120, 120, [0, 100]),
    (130, 0, 1, [0]),
    (1200, ..., 1000, list(range(0, 1000, 100))),
    (1200, None, 1200, list(range(0, 1200, 100))),
])
def test_confluence_space_paging(confluence, count, max_pages, documents, starts):
    seed_confluence(confluence, [page(str(n)) for n in range(count)])
    options = {} if max_pages is ... else {"max_pages": max_pages}
    docs = ConfluenceLoader.from_space_cloud(confluence.url, EMAIL, API_TOKEN, "ENG", **options).load()
    assert len(docs) == documents
    assert [int(r["path"].rsplit("start=", 1)[1]) for r in confluence.requests()] == starts


@pytest.mark.parametrize("listing, requests", [
    ({"results": [], "size": 0, "_links": {"next": "/x"}}, 1),
    ({"results": [page("1")], "_links": {"next": "/x"}}, 2),    # no size: the count of results
])
def test_confluence_listing_steps(confluence, listing, requests):
    confluence.script([{"json": listing}, {"json": {"results": [page("2")], "size": 1}}])
    ConfluenceLoader.from_space_cloud(confluence.url, EMAIL, API_TOKEN, "ENG").load()
    paths = [r["path"] for r in confluence.requests()]
    assert len(paths) == requests
    if requests == 2:
        assert paths[1].endswith("&start=1")


def test_confluence_repeating_listing_ends(confluence):
    listing = {"results": [page("1"), page("2")], "size": 2, "_links": {"next": "/again"}}
    confluence.script([{"json": listing}] * 3)
    docs = ConfluenceLoader.from_space_cloud(confluence.url, EMAIL, API_TOKEN, "ENG", max_pages=None).load()
    assert len(docs) == 4 and len(confluence.requests()) == 2


def test_confluence_page_list(confluence):
    seed_confluence(confluence, [page("1"), page("2", body=""), page("3", space="DOCS"), page("12 34/5")],
                    auth=f"Bearer {BEARER}")
    docs = ConfluenceLoader.from_pages_bearer(confluence.url, BEARER, ["1", "2", "3"], max_pages=2).load()
    assert [doc["id"] for doc in docs] == ["1", "3"]
    assert docs[1]["metadata"]["space_key"] == "DOCS" and docs[1]["metadata"]["source"] == "confluence:DOCS:3"
    assert [r["path"] for r in confluence.requests()] == [
        f"/wiki/rest/api/content/{n}?expand=body.storage,version,space" for n in ("1", "2", "3")]
    confluence.reset()
    assert ConfluenceLoader.from_pages_bearer(confluence.url, BEARER, ["1", "2"], max_pages=0).load() == []
    assert confluence.requests() == []
    docs = ConfluenceLoader.from_pages_bearer(confluence.url, BEARER, ["12 34/5"]).load()
    assert confluence.requests()[0]["path"] == "/wiki/rest/api/content/12%2034%2F5?expand=body.storage,version,space"
    assert docs[0]["id"] == "12 34/5"


def test_confluence_page_without_space(confluence):
    confluence.script([{"json": {"id": "5", "body": {"storage": {"value": "<p>x</p>"}}}}])
    (document,) = ConfluenceLoader.from_pages_cloud(confluence.url, EMAIL, API_TOKEN, ["5"]).load()
    assert document["metadata"] == {"page_id": "5", "space_key": "", "source": "confluence::5"}


def test_confluence_failures(confluence):
    seed_confluence(confluence, [page("1")])
    with pytest.raises(RuntimeError) as raised:
        ConfluenceLoader.from_pages_cloud(confluence.url, EMAIL, API_TOKEN, ["1", "12 34/5"]).load()
    assert str(raised.value).startswith('confluence page 12 34/5 404 Not Found: {"statusCode": 404')
    with pytest.raises(RuntimeError, match='^confluence content 401 Unauthorized: '):
        ConfluenceLoader.from_space_bearer(confluence.url, "wrong-token", "ENG").load()
    confluence.script([{"body": "<html>"}])
    with pytest.raises(RuntimeError, match="^http: error decoding response body: "):
        ConfluenceLoader.from_space_bearer(confluence.url, "t", "ENG").load()
    with pytest.raises(RuntimeError, match='^confluence page id must not be "." or ".."$'):
        ConfluenceLoader.from_pages_bearer(confluence.url, "t", [".."]).load()
    with pytest.raises(RuntimeError, match="^http: "):
        ConfluenceLoader.from_space_bearer("http://127.0.0.1:9", "t", "ENG", timeout_s=5).load()


def test_confluence_space_key_is_encoded(confluence):
    ConfluenceLoader.from_space_cloud(confluence.url, EMAIL, API_TOKEN, "MY SPACE&limit=1").load()
    assert "spaceKey=MY%20SPACE%26limit%3D1&type=page" in confluence.requests()[0]["path"]


def test_confluence_class_surface():
    with pytest.raises(TypeError, match="^No constructor defined for ConfluenceLoader$"):
        ConfluenceLoader()
    assert ConfluenceLoader.__doc__.startswith(
        "Confluence loader \u2014 pull pages from a Confluence space via REST API.\n"
        "Supports BOTH Cloud (Basic email+token) and Server/DC (Bearer Personal\nAccess Token) auth.")
    assert ConfluenceLoader.from_space_cloud.__text_signature__ == (
        "(base_url, email, api_token, space_key, max_pages=..., timeout_s=30)")
    assert ConfluenceLoader.from_space_cloud.__doc__.startswith("Cloud auth (Basic email + API token).")
    assert ConfluenceLoader.from_pages_bearer.__text_signature__ == (
        "(base_url, token, page_ids, max_pages=None, timeout_s=30)")
    assert ConfluenceLoader.from_pages_bearer.__doc__ == "Load specific pages by id (Bearer auth)."
    with pytest.raises(TypeError, match="^argument 'page_ids': "):
        ConfluenceLoader.from_pages_cloud("u", "e", "t", "123")
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        ConfluenceLoader.from_space_bearer("u", "t", "ENG", timeout_s=0)
