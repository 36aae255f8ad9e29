"""A fake Notion API (the 2022-06-28 wire format): database queries and page
blocks in pages of page_size, with has_more / next_cursor, and single pages.

Set the workspace with POST /_fake/workspace:
    {"token": "t",
     "databases": {database_id: [page, ...]},   query results, in order
     "pages": {page_id: page},                  what GET /pages/{id} answers
     "blocks": {page_id: [block, ...]}}         a page's top-level blocks

    POST /v1/databases/{id}/query      body {"page_size": n, "start_cursor": c}
    GET  /v1/pages/{id}
    GET  /v1/blocks/{id}/children?page_size=n&start_cursor=c
A request without "Authorization: Bearer {token}" and a Notion-Version
header is refused with 401 as Notion refuses it. Cursors are the index of
the next result as text. Scripted replies (http_fake.py) come first.
"""
from __future__ import annotations

import json
import urllib.parse

import http_fake


def listing(items, page_size, cursor):
    start = int(cursor) if cursor else 0
    chunk = items[start:start + page_size]
    more = start + page_size < len(items)
    return {"object": "list", "results": chunk, "next_cursor": str(start + page_size) if more else None,
            "has_more": more, "type": "page_or_database" if chunk and chunk[0].get("object") == "page" else "block"}


class NotionServer(http_fake.FakeServer):
    def __init__(self):
        super().__init__(self.handle)
        self.workspace = {"token": "", "databases": {}, "pages": {}, "blocks": {}}

    async def control(self, connection, request):
        if request["path"] == "/_fake/workspace":
            self.workspace = {"token": "", "databases": {}, "pages": {}, "blocks": {},
                              **json.loads(request["body"])}
            return await self.answer(connection, {"json": {"ok": True}})
        return await super().control(connection, request)

    def refusal(self, request):
        if request["path"].startswith("/_fake/"):
            return None
        headers = {name.lower(): value for name, value in request["headers"]}
        if headers.get("authorization") != f"Bearer {self.workspace['token']}" or "notion-version" not in headers:
            return {"status": 401, "json": {"object": "error", "status": 401, "code": "unauthorized",
                                            "message": "API token is invalid."}}
        return None

    def handle(self, request):
        url = urllib.parse.urlsplit(request["path"])
        query = urllib.parse.parse_qs(url.query)
        parts = [urllib.parse.unquote(part) for part in url.path.split("/")[2:]]  # after /v1
        not_found = {"status": 404, "json": {"object": "error", "status": 404, "code": "object_not_found",
                                             "message": "Could not find object."}}
        if len(parts) == 3 and parts[0] == "databases" and parts[2] == "query" and request["method"] == "POST":
            if parts[1] not in self.workspace["databases"]:
                return not_found
            body = json.loads(request["body"] or "{}")
            return {"json": listing(self.workspace["databases"][parts[1]], body.get("page_size", 100),
                                    body.get("start_cursor"))}
        if len(parts) == 2 and parts[0] == "pages":
            page = self.workspace["pages"].get(parts[1])
            return {"json": page} if page is not None else not_found
        if len(parts) == 3 and parts[0] == "blocks" and parts[2] == "children":
            if parts[1] not in self.workspace["blocks"]:
                return not_found
            return {"json": listing(self.workspace["blocks"][parts[1]], int(query.get("page_size", ["100"])[0]),
                                    query.get("start_cursor", [None])[0])}
        return not_found


if __name__ == "__main__":
    import argparse
    import asyncio

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(NotionServer(), options.port))
