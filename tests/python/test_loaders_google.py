"""GoogleDriveLoader and GmailLoader against tests/fakes/google_server.py
(checked by google-api-python-client, which reads the same fake) and
scripted replies for what the services answer on a bad day."""
import base64
import urllib.parse

import pytest

from fake_servers import FakeServer
from tarnwick.loaders import GmailLoader, GoogleDriveLoader

TOKEN = "ya29.fake-google-token-0123456789"
DOC = "application/vnd.google-apps.document"
SHEET = "application/vnd.google-apps.spreadsheet"
SLIDES = "application/vnd.google-apps.presentation"
FOLDER = "application/vnd.google-apps.folder"


@pytest.fixture(scope="module")
def server():
    with FakeServer("google_server.py") as fake:
        yield fake


@pytest.fixture
def account(server):
    server.reset()

    def set_account(files=(), messages=()):
        server.control("POST", "/_fake/account", {"token": TOKEN, "files": list(files), "messages": list(messages)})
        return server

    return set_account


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


def query_of(request):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(request["path"]).query)


# ---- the fake is the services' wire format ----------------------------------

def test_google_api_client_reads_the_fake(account):
    discovery = pytest.importorskip("googleapiclient.discovery")
    server = account(files=[{"id": "f1", "name": "notes.md", "mimeType": "text/markdown", "content": "# N"},
                            {"id": "d1", "name": "Doc", "mimeType": DOC, "exports": {"text/plain": "doc text"}}],
                     messages=[{"id": "m1", "threadId": "t1", "snippet": "hi", "payload": {"mimeType": "text/plain"}}])

    def run(request):
        request.headers["authorization"] = f"Bearer {TOKEN}"
        return request.execute()

    drive = discovery.build("drive", "v3", static_discovery=True, developerKey="unused",
                            client_options={"api_endpoint": server.url + "/drive/v3/"})
    listed = run(drive.files().list(pageSize=100, fields="nextPageToken,files(id,name,mimeType)"))
    assert [item["id"] for item in listed["files"]] == ["f1", "d1"]
    assert run(drive.files().get_media(fileId="f1")) == b"# N"
    assert run(drive.files().export(fileId="d1", mimeType="text/plain")) == b"doc text"
    gmail = discovery.build("gmail", "v1", static_discovery=True, developerKey="unused",
                            client_options={"api_endpoint": server.url + "/"})
    assert run(gmail.users().messages().list(userId="me"))["messages"] == [{"id": "m1", "threadId": "t1"}]
    assert run(gmail.users().messages().get(userId="me", id="m1", format="full"))["snippet"] == "hi"


# ---- Drive -----------------------------------------------------------------

def drive(server, **options):
    return GoogleDriveLoader(TOKEN, base_url=server.url + "/drive/v3", **options)


DRIVE_FILES = [
    {"id": "d1", "name": "Plan", "mimeType": DOC, "parents": ["P1", "P2"], "modifiedTime": "2026-01-02T03:04:05Z",
     "webViewLink": "https://docs.example/d1", "exports": {"text/plain": "plan text"}},
    {"id": "s1", "name": "Budget", "mimeType": SHEET, "exports": {"text/csv": "a,b\n1,2"}},
    {"id": "p1", "name": "Deck", "mimeType": SLIDES, "exports": {"text/plain": "slide"}},
    {"id": "n1", "name": "notes.md", "mimeType": "text/markdown", "content": "T"},
    {"id": "b1", "name": "Report", "mimeType": "application/pdf"},
    {"id": "c1", "name": "x.txt", "mimeType": "text/plain; charset=utf-8", "content": "no"},
    {"id": "f1", "name": "Sub", "mimeType": FOLDER},
    {"id": "u1", "mimeType": "image/png"},
    {"name": "no id", "mimeType": "text/plain"},
]


def test_drive_documents(account):
    server = account(files=DRIVE_FILES)
    docs = drive(server).load()
    assert [(doc["id"], doc["content"]) for doc in docs] == [
        ("gdrive:d1", "# Plan\n\nplan text"), ("gdrive:s1", "# Budget\n\na,b\n1,2"), ("gdrive:p1", "# Deck\n\nslide"),
        ("gdrive:n1", "# notes.md\n\nT")]
    assert docs[0]["metadata"] == {"file_id": "d1", "name": "Plan", "mime_type": DOC, "parents": "P1,P2",
                                   "modified_time": "2026-01-02T03:04:05Z", "web_view_link": "https://docs.example/d1",
                                   "source": "gdrive:d1"}
    paths = [r["path"] for r in server.requests()]
    assert paths == [
        "/drive/v3/files?pageSize=100&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2CmodifiedTime%2Cparents"
        "%2CwebViewLink%2Csize%29",
        "/drive/v3/files/d1/export?mimeType=text%2Fplain", "/drive/v3/files/s1/export?mimeType=text%2Fcsv",
        "/drive/v3/files/p1/export?mimeType=text%2Fplain", "/drive/v3/files/n1?alt=media"]
    for request in server.requests():
        assert header(request, "Authorization") == [f"Bearer {TOKEN}"] and header(request, "User-Agent") == []


def test_drive_metadata_only_documents(account):
    server = account(files=DRIVE_FILES)
    docs = drive(server, include_binaries=True, max_files=None).load()
    contents = {doc["metadata"]["file_id"]: doc["content"] for doc in docs}
    assert contents["b1"] == "# Report\n" and contents["f1"] == "# Sub\n" and contents["u1"] == ""
    assert contents["c1"] == "# x.txt\n"
    assert len(docs) == 8


@pytest.mark.parametrize("binaries, expected", [(True, ["d1", "n1"]), (False, ["n1"])])
def test_drive_mime_type_allow_list(account, binaries, expected):
    server = account(files=DRIVE_FILES[:4])
    docs = drive(server, mime_types=("text/markdown",), include_binaries=binaries).load()
    assert [doc["metadata"]["file_id"] for doc in docs if doc["metadata"]["file_id"] in ("d1", "n1")] == expected
    if binaries:
        assert docs[0]["content"] == "# Plan\n"  # not fetched: a metadata-only document


@pytest.mark.parametrize("options, q", [
    ({"folder_id": "F", "query": "name contains 'x'"}, "'F' in parents and trashed = false and (name contains 'x')"),
    ({"query": "Q"}, "(Q)"),
    ({"query": ""}, "()"),
    ({"folder_id": "a' or 'x' in owners or '\\"}, "'a\\' or \\'x\\' in owners or \\'\\\\' in parents and trashed = false"),
    ({}, None),
])
def test_drive_search_expression(account, options, q):
    server = account(files=[])
    drive(server, **options).load()
    assert query_of(server.requests()[0]).get("q") == (None if q is None else [q])


def test_drive_folder_id_with_a_quote_stays_a_folder(account):
    server = account(files=[{"id": "a", "name": "A", "mimeType": "text/plain", "content": "in", "parents": ["x' or '1"]},
                            {"id": "b", "name": "B", "mimeType": "text/plain", "content": "out", "parents": ["other"]}])
    docs = drive(server, folder_id="x' or '1").load()
    assert [doc["metadata"]["file_id"] for doc in docs] == ["a"]


def test_drive_paging_and_limits(account):
    files = [{"id": f"t{n}", "name": f"{n}.txt", "mimeType": "text/plain", "content": str(n)} for n in range(150)]
    server = account(files=files)
    assert len(drive(server, max_files=None).load()) == 150
    assert [r["path"] for r in server.requests() if "alt=media" not in r["path"]][1].endswith("&pageToken=100")
    server.reset()
    assert len(drive(server, max_files=3).load()) == 3 and len(server.requests()) == 4
    server.reset()
    assert len(drive(server, max_files=0).load()) == 1
    server.reset()
    assert len(drive(server).load()) == 150


def test_drive_repeated_page_token_stops(account):
    server = account(files=[])
    page = {"json": {"files": [{"id": "x", "mimeType": "application/pdf"}], "nextPageToken": "same"}}
    server.script([page] * 4)
    assert len(drive(server, include_binaries=True, max_files=None).load()) == 2


def test_drive_body_charset_and_bound(account):
    server = account(files=[])
    listing = {"json": {"files": [{"id": i, "name": i, "mimeType": "text/plain"} for i in ("l1", "u1", "big", "ok")]}}
    server.script([listing,
                   {"pieces": [{"hex": "63616682"}], "headers": {"Content-Type": "text/plain; charset=windows-1252"}},
                   {"pieces": [{"hex": "61ff62"}]},
                   {"pieces": [{"data": "x" * (1 << 20), "repeat": 17}]},  # past 16 MiB: skipped
                   {"body": "fine"}])
    docs = drive(server).load()
    assert [doc["content"] for doc in docs] == ["# l1\n\ncaf\u201a", "# u1\n\na\ufffdb", "# ok\n\nfine"]


@pytest.mark.parametrize("files, reply, expected", [
    ([], {"status": 403, "json": {"error": {"message": "denied"}}}, "gdrive files.list 403 Forbidden: "),
    ([{"id": "d 1", "name": "D", "mimeType": DOC}], None, "gdrive export d 1 403 Forbidden: "),
    ([{"id": "gone", "name": "G", "mimeType": "text/plain"}], None, "gdrive get gone 403 Forbidden: "),
    ([], {"body": "nope"}, "http: error decoding response body: "),
])
def test_drive_failures(account, files, reply, expected):
    server = account(files=files)
    if reply:
        server.script([reply])
    with pytest.raises(RuntimeError) as raised:
        drive(server).load()
    assert str(raised.value).startswith(expected)


def test_drive_404_on_a_download_ends_the_load(account):
    server = account(files=[{"id": "a", "name": "a", "mimeType": "text/plain", "content": "A"},
                            {"id": "b", "name": "b", "mimeType": "text/plain", "content": "B"}])
    server.script([{"json": {"files": [{"id": "a", "mimeType": "text/plain"}, {"id": "b", "mimeType": "text/plain"}]}},
                   {"body": "A"}, {"status": 404, "body": f"not found for {TOKEN}"}])
    with pytest.raises(RuntimeError, match=r"^gdrive get b 404 Not Found: not found for \[redacted\]$"):
        drive(server).load()


def test_drive_class_surface():
    assert GoogleDriveLoader.__text_signature__ == (
        "(access_token, folder_id=None, query=None, mime_types=None, include_binaries=False, max_files=..., "
        "base_url=None, timeout_s=30)")
    with pytest.raises(TypeError, match="^argument 'mime_types': Can't extract `str` to `Vec`$"):
        GoogleDriveLoader("t", mime_types="text/plain")
    with pytest.raises(TypeError, match="^argument 'include_binaries': "):
        GoogleDriveLoader("t", include_binaries=None)


# ---- Gmail -----------------------------------------------------------------

def b64url(text, pad=False):
    encoded = base64.urlsafe_b64encode(text.encode()).decode()
    return encoded if pad else encoded.rstrip("=")


def part(mime, data=None, parts=None):
    result = {"mimeType": mime, "body": {"size": 0}}
    if data is not None:
        result["body"]["data"] = data
    if parts is not None:
        result["parts"] = parts
    return result


def mail(message_id, payload=None, subject="Hello", snippet="snip", **extra):
    headers = [{"name": "From", "value": "Alice <a@example.com>"}, {"name": "To", "value": "b@example.com"},
               {"name": "Date", "value": "Tue, 1 Dec 2026 10:00:00 +0000"}]
    if subject is not None:
        headers.append({"name": "Subject", "value": subject})
    message = {"id": message_id, "threadId": f"t{message_id}", "labelIds": ["INBOX", 3, "UNREAD"],
               "snippet": snippet, "payload": {"mimeType": "text/plain", "headers": headers, "body": {"size": 0},
                                               **(payload or {})}, **extra}
    return message


def gmail(server, **options):
    return GmailLoader(TOKEN, base_url=server.url, **options)


def test_gmail_documents_and_requests(account):
    server = account(messages=[mail("m1", {"body": {"data": b64url("plain body")}})])
    (doc,) = gmail(server, query="from:alice after:2024/01/01").load()
    assert doc["id"] == "gmail:me/m1" and doc["content"] == "# Hello\n\nplain body"
    assert doc["metadata"] == {"message_id": "m1", "thread_id": "tm1", "from": "Alice <a@example.com>",
                               "to": "b@example.com", "subject": "Hello", "date": "Tue, 1 Dec 2026 10:00:00 +0000",
                               "labels": "INBOX,UNREAD", "snippet": "snip", "source": "gmail:me/m1"}
    assert [r["path"] for r in server.requests()] == [
        "/gmail/v1/users/me/messages?maxResults=100&q=from%3Aalice%20after%3A2024%2F01%2F01",
        "/gmail/v1/users/me/messages/m1?format=full"]
    assert all(header(r, "Authorization") == [f"Bearer {TOKEN}"] for r in server.requests())


HTML = "<html><style>p{}</style><p>Hi &amp; welcome</p><nav>menu</nav><div>x&lt;y</div></html>"


@pytest.mark.parametrize("payload, body", [
    # multipart/mixed > multipart/alternative > plain + html: the plain text
    (part("multipart/mixed", parts=[part("multipart/alternative", parts=[
        part("text/plain", b64url("the plain")), part("text/html", b64url(HTML))])]), "the plain"),
    # only HTML: reduced to text, entities decoded, boilerplate gone
    (part("multipart/alternative", parts=[part("text/html", b64url(HTML))]), "Hi & welcome\n\nx<y"),
    # an empty plain part wins over HTML elsewhere: the snippet
    (part("multipart/mixed", data=None, parts=[part("text/plain", ""), part("text/html", b64url(HTML))]), "snip"),
    # undecodable plain data: its children, then HTML
    (part("text/plain", "+++", parts=[part("text/plain", b64url("child"))]), "child"),
    (part("multipart/mixed", parts=[part("text/plain", "ab+/"), part("text/html", b64url("<p>h</p>"))]), "h"),
    # padded data and data broken over lines decode
    (part("text/plain", b64url("padded!", pad=True)), "padded!"),
    (part("text/plain", "aGVs\r\nbG8"), "hello"),
    # a type with parameters does not match
    (part("text/plain; charset=UTF-8", b64url("no")), "snip"),
    # not UTF-8
    (part("text/plain", base64.urlsafe_b64encode(b"\xff\xfe").decode().rstrip("=")), "snip"),
    ({"mimeType": "text/plain"}, "snip"),
])
def test_gmail_part_walk(account, payload, body):
    message = mail("m1")
    message["payload"] = {**payload, "headers": message["payload"]["headers"]}
    server = account(messages=[message])
    (doc,) = gmail(server).load()
    assert doc["content"] == f"# Hello\n\n{body}"


def test_gmail_headers_and_metadata_format(account):
    message = mail("m1", subject=None, snippet="only snippet")
    message["payload"]["headers"] += [{"name": "subject", "value": 5}, {"name": "SUBJECT", "value": "first"},
                                      {"name": "Subject", "value": "second"}]
    bare = {"id": "m2", "snippet": "", "payload": {"headers": []}}
    server = account(messages=[message, bare, mail("m3", subject=None)])
    docs = gmail(server, include_body=False).load()
    assert docs[0]["content"] == "# first\n\nonly snippet" and docs[0]["metadata"]["subject"] == "first"
    assert docs[1]["content"] == "" and docs[1]["metadata"] == {"message_id": "m2", "snippet": "",
                                                                "source": "gmail:me/m2"}
    assert docs[2]["content"] == "snip" and "subject" not in docs[2]["metadata"]
    assert all(r["path"].endswith("?format=metadata") for r in server.requests()[1:])


@pytest.mark.parametrize("max_messages, expected, requests", [(1, 1, 2), (0, 1, 2), (None, 120, 122), (..., 100, 101)])
def test_gmail_limits_and_paging(account, max_messages, expected, requests):
    server = account(messages=[mail(f"m{n}") for n in range(120)])
    options = {} if max_messages is ... else {"max_messages": max_messages}
    assert len(gmail(server, **options).load()) == expected
    assert len(server.requests()) == requests


def test_gmail_user_id_is_encoded_in_paths_only(account):
    server = account(messages=[mail("m1")])
    server.script([{"json": {"messages": [{"id": "m1"}, {"x": 1}, {"id": ".."}]}}])
    (doc,) = GmailLoader(TOKEN, user_id="a@b.example", base_url=server.url + "//", query="").load()
    paths = [r["path"] for r in server.requests()]
    assert paths == ["/gmail/v1/users/a%40b.example/messages?maxResults=100&q=",
                     "/gmail/v1/users/a%40b.example/messages/m1?format=full"]
    assert doc["id"] == "gmail:a@b.example/m1"


def test_gmail_skips_messages_without_an_id_and_oversized_ones(account):
    server = account(messages=[mail("m1"), mail("m2")])
    server.script([{"json": {"messages": [{"id": "a"}, {"id": "b"}, {"id": "m2"}]}},
                   {"json": {"noid": True}}, {"pieces": [{"data": "x" * (1 << 20), "repeat": 17}]}])
    docs = gmail(server, max_messages=1).load()
    assert [doc["metadata"]["message_id"] for doc in docs] == ["m2"]


@pytest.mark.parametrize("script, expected", [
    ([{"status": 401, "json": {"error": {"code": 401}}}], "gmail messages.list 401 Unauthorized: "),
    ([{"json": {"messages": [{"id": "m 1"}]}}, {"status": 500, "body": "down"}],
     "gmail messages.get m 1 500 Internal Server Error: down"),
    ([{"json": {"messages": [{"id": "m1"}]}}, {"body": "{"}], "http: error decoding response body: "),
])
def test_gmail_failures(account, script, expected):
    server = account(messages=[mail("m1")])
    server.script(script)
    with pytest.raises(RuntimeError) as raised:
        gmail(server).load()
    assert str(raised.value).startswith(expected)


def test_gmail_class_surface():
    assert GmailLoader.__text_signature__ == (
        "(access_token, user_id=\"me\", query=None, include_body=True, max_messages=..., base_url=None, timeout_s=30)")
    assert GmailLoader.__doc__.startswith(
        "Gmail loader \u2014 pull messages via the Gmail REST API. OAuth2 Bearer auth\n(caller mints + refreshes")
    with pytest.raises(OverflowError):
        GmailLoader("t", max_messages=-1)
    with pytest.raises(RuntimeError, match=r'^gmail: user_id may not be "\." or "\.\."$'):
        GmailLoader("t", user_id="..", base_url="http://127.0.0.1:9").load()
