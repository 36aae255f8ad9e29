"""Every paging loader stops when the service repeats a page or a cursor:
against a service that answers every request with the same full page and
the same "there is more" mark, at most three repeats are requested (not the
page cap's 1,000 requests)."""
from __future__ import annotations

import http.server
import json
import threading

import pytest

from tarnwick import loaders

MOST_REQUESTS = 4  # the first page and at most three repeats


def issues(count: int, key: str) -> list[dict]:
    return [{key: index + 1, "title": f"t{index}", "body": "", "state": "open", "labels": []} for index in range(count)]


S3_PAGE = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
           "<NextContinuationToken>again</NextContinuationToken><KeyCount>0</KeyCount></ListBucketResult>")

# name -> (the loader over `url`, the one reply it gets to every request)
CASES = {
    "GithubIssuesLoader": (lambda u: loaders.GithubIssuesLoader("token-0123456789", "o", "r", base_url=u),
                           json.dumps(issues(100, "number"))),
    "GitLabIssuesLoader": (lambda u: loaders.GitLabIssuesLoader("token-0123456789", "g/p", base_url=u),
                           json.dumps(issues(100, "iid"))),
    "GitLabFilesLoader": (lambda u: loaders.GitLabFilesLoader("token-0123456789", "g/p", base_url=u),
                          json.dumps([{"type": "tree", "path": f"d{index}"} for index in range(100)])),
    "JiraIssuesLoader": (lambda u: loaders.JiraIssuesLoader(u, "project = X", bearer_token="token-0123456789"),
                         json.dumps({"issues": [{"key": f"X-{index}", "fields": {}} for index in range(50)],
                                     "total": 100000})),
    "ConfluenceLoader": (lambda u: loaders.ConfluenceLoader.from_space_cloud(u, "a@b.c", "token-0123456789", "S"),
                         json.dumps({"results": [{"id": "1", "title": "p", "body": {"storage": {"value": "x"}}}],
                                     "size": 1, "_links": {"next": "/wiki/rest/api/content?start=1"}})),
    "LinearIssuesLoader": (lambda u: loaders.LinearIssuesLoader("key-0123456789", base_url=u),
                           json.dumps({"data": {"issues": {"nodes": [{"id": "1", "identifier": "A-1", "title": "t"}],
                                                           "pageInfo": {"endCursor": "again", "hasNextPage": True}}}})),
    "NotionLoader": (lambda u: loaders.NotionLoader.from_database("key-0123456789", "db", base_url=u),
                     json.dumps({"results": [{"object": "page", "id": "p1", "properties": {}}], "has_more": True,
                                 "next_cursor": "again"})),
    "SlackLoader": (lambda u: loaders.SlackLoader("key-0123456789", "C1", base_url=u),
                    json.dumps({"ok": True, "messages": [{"ts": "1.0", "text": "m"}], "has_more": True,
                                "response_metadata": {"next_cursor": "again"}})),
    "GmailLoader": (lambda u: loaders.GmailLoader("token-0123456789", base_url=u),
                    json.dumps({"messages": [], "nextPageToken": "again"})),
    "GoogleDriveLoader": (lambda u: loaders.GoogleDriveLoader("token-0123456789", base_url=u),
                          json.dumps({"files": [], "nextPageToken": "again"})),
    "S3Loader": (lambda u: loaders.S3Loader("AKIDEXAMPLE", "secret-0123456789", "us-east-1", "bucket", base_url=u),
                 S3_PAGE),
}


class Repeater(http.server.BaseHTTPRequestHandler):
    # Head and body go in two writes: without this, the client's delayed
    # acknowledgement holds each reply of a kept-alive connection ~40 ms.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    reply = ""
    count = 0
    lock = threading.Lock()

    def log_message(self, *arguments):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with Repeater.lock:
            Repeater.count += 1
        payload = Repeater.reply.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/xml" if payload.startswith(b"<") else "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _answer


@pytest.fixture(scope="module")
def repeater():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Repeater)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("name", list(CASES))
def test_a_repeated_page_or_cursor_ends_paging(repeater, name, monkeypatch):
    build, reply = CASES[name]
    monkeypatch.setattr(Repeater, "reply", reply)
    monkeypatch.setattr(Repeater, "count", 0)
    build(repeater).load()
    assert 2 <= Repeater.count <= MOST_REQUESTS, Repeater.count
