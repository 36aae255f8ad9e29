"""A fake Slack Web API: conversations.history (cursor paging, oldest and
latest bounds) and conversations.replies of one workspace.

Set it with POST /_fake/workspace:
    {"token": "xoxb-...",
     "channels": {channel_id: [message, ...]},     history, newest first as Slack gives it
     "threads": {ts: [parent, reply, ...]}}        conversations.replies answers

    GET /api/conversations.history?channel=&limit=&cursor=&oldest=&latest=
    GET /api/conversations.replies?channel=&ts=&limit=
Answers are {"ok": true, ...} or {"ok": false, "error": code} with status
200, as Slack answers; a missing or wrong bearer token is "invalid_auth".
Cursors are opaque base64 texts. Scripted replies (http_fake.py) come first.
"""
from __future__ import annotations

import base64
import json
import urllib.parse

import http_fake


class SlackServer(http_fake.FakeServer):
    def __init__(self):
        super().__init__(self.handle)
        self.workspace = {"token": "", "channels": {}, "threads": {}}

    async def control(self, connection, request):
        if request["path"] == "/_fake/workspace":
            self.workspace = {"token": "", "channels": {}, "threads": {}, **json.loads(request["body"])}
            return await self.answer(connection, {"json": {"ok": True}})
        return await super().control(connection, request)

    def handle(self, request):
        url = urllib.parse.urlsplit(request["path"])
        query = {key: values[0] for key, values in urllib.parse.parse_qs(url.query).items()}
        if request["method"] == "POST" and request["body"]:
            query.update({key: values[0] for key, values in urllib.parse.parse_qs(request["body"]).items()})
        headers = {name.lower(): value for name, value in request["headers"]}
        if headers.get("authorization") != f"Bearer {self.workspace['token']}":
            return {"json": {"ok": False, "error": "invalid_auth"}}
        method = url.path.rsplit("/", 1)[-1]
        if method == "conversations.history":
            messages = self.workspace["channels"].get(query.get("channel"))
            if messages is None:
                return {"json": {"ok": False, "error": "channel_not_found"}}
            if "oldest" in query or "latest" in query:
                messages = [m for m in messages if isinstance(m, dict)
                            and float(query.get("oldest", "0")) <= float(m.get("ts") or 0)
                            <= float(query.get("latest", "1e18"))]
            limit = int(query.get("limit", "100"))
            start = int(base64.b64decode(query["cursor"]).decode().split(":")[1]) if query.get("cursor") else 0
            chunk = messages[start:start + limit]
            more = start + limit < len(messages)
            next_cursor = base64.b64encode(f"next_ts:{start + limit}".encode()).decode() if more else ""
            return {"json": {"ok": True, "messages": chunk, "has_more": more, "pin_count": 0,
                             "response_metadata": {"next_cursor": next_cursor}}}
        if method == "conversations.replies":
            thread = self.workspace["threads"].get(query.get("ts"))
            if thread is None:
                return {"json": {"ok": False, "error": "thread_not_found"}}
            limit = int(query.get("limit", "1000"))
            return {"json": {"ok": True, "messages": thread[:limit], "has_more": len(thread) > limit}}
        return {"status": 404, "body": "unknown method"}


if __name__ == "__main__":
    import argparse
    import asyncio

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(SlackServer(), options.port))
