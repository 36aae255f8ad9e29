"""A fake of Google's Drive v3 and Gmail v1 REST APIs, as the loaders and
the official client (google-api-python-client, pointed here with
client_options={"api_endpoint": url}) call them.

Set the account with POST /_fake/account:
    {"token": "ya29...",
     "files": [{"id", "name", "mimeType", "parents", "modifiedTime", "webViewLink",
                "content": text served by alt=media, "content_type": its header,
                "exports": {mime: text}}, ...]          listing order
     "messages": [message resource in the "full" format, ...]}

Drive:  GET /drive/v3/files?pageSize=&fields=&q=&pageToken=
        GET /drive/v3/files/{id}?alt=media
        GET /drive/v3/files/{id}/export?mimeType=
        (q: only the "'{folder}' in parents" clause is honoured, with the
        search language's \\ escapes)
Gmail:  GET /gmail/v1/users/{user}/messages?maxResults=&q=&pageToken=
        GET /gmail/v1/users/{user}/messages/{id}?format=full|metadata
Errors have Google's JSON error shape; a wrong bearer token is 401.
Page tokens are the index of the next item as text. Scripted replies
(http_fake.py) come first.
"""
from __future__ import annotations

import copy
import json
import re
import urllib.parse

import http_fake

FOLDER_CLAUSE = re.compile(r"'((?:[^'\\]|\\.)*)' in parents")


def google_error(status, message, reason):
    return {"status": status, "json": {"error": {"code": status, "message": message,
                                                 "errors": [{"message": message, "domain": "global",
                                                             "reason": reason}]}}}


class GoogleServer(http_fake.FakeServer):
    def __init__(self):
        super().__init__(self.handle)
        self.account = {"token": "", "files": [], "messages": []}

    async def control(self, connection, request):
        if request["path"] == "/_fake/account":
            self.account = {"token": "", "files": [], "messages": [], **json.loads(request["body"])}
            return await self.answer(connection, {"json": {"ok": True}})
        return await super().control(connection, request)

    def refusal(self, request):
        if request["path"].startswith("/_fake/"):
            return None
        headers = {name.lower(): value for name, value in request["headers"]}
        if headers.get("authorization") != f"Bearer {self.account['token']}":
            return google_error(401, "Request had invalid authentication credentials.", "authError")
        return None

    def handle(self, request):
        url = urllib.parse.urlsplit(request["path"])
        query = {key: values[0] for key, values in urllib.parse.parse_qs(url.query).items()}
        parts = [urllib.parse.unquote(part) for part in url.path.split("/")[1:]]
        if parts[:3] == ["drive", "v3", "files"]:
            return self.drive(parts[3:], query)
        if parts[:3] == ["gmail", "v1", "users"] and len(parts) >= 5 and parts[4] == "messages":
            return self.gmail(parts[5:], query)
        return google_error(404, "Not Found", "notFound")

    def drive(self, rest, query):
        files = {item["id"]: item for item in self.account["files"] if "id" in item}
        if not rest:
            listed = self.account["files"]
            folder = FOLDER_CLAUSE.search(query.get("q", ""))
            if folder:
                wanted = re.sub(r"\\(.)", r"\1", folder.group(1))
                listed = [item for item in listed if wanted in item.get("parents", [])]
            start = int(query.get("pageToken", "0"))
            size = int(query.get("pageSize", "100"))
            keys = ("id", "name", "mimeType", "modifiedTime", "parents", "webViewLink", "size")
            page = {"kind": "drive#fileList",
                    "files": [{key: item[key] for key in keys if key in item} for item in listed[start:start + size]]}
            if start + size < len(listed):
                page["nextPageToken"] = str(start + size)
            return {"json": page}
        item = files.get(rest[0])
        if item is None:
            return google_error(404, f"File not found: {rest[0]}.", "notFound")
        if len(rest) == 2 and rest[1] == "export":
            text = item.get("exports", {}).get(query.get("mimeType"))
            if text is None:
                return google_error(403, "Export only supports Docs Editors files.", "fileNotExportable")
            return {"body": text, "headers": {"Content-Type": f"{query['mimeType']}; charset=utf-8"}}
        if query.get("alt") == "media" and "content" in item:
            content = item["content"]
            body = bytes.fromhex(content["hex"]) if isinstance(content, dict) else content.encode()
            return {"pieces": [{"hex": body.hex()}], "chunked": False, "content_length": len(body),
                    "headers": {"Content-Type": item.get("content_type", item["mimeType"])}}
        return google_error(403, "Only files with binary content can be downloaded.", "fileNotDownloadable")

    def gmail(self, rest, query):
        messages = self.account["messages"]
        if not rest:
            start = int(query.get("pageToken", "0"))
            size = int(query.get("maxResults", "100"))
            page = {"messages": [{"id": m["id"], "threadId": m.get("threadId", m["id"])}
                                 for m in messages[start:start + size]],
                    "resultSizeEstimate": len(messages)}
            if start + size < len(messages):
                page["nextPageToken"] = str(start + size)
            return {"json": page}
        found = [m for m in messages if m.get("id") == rest[0]]
        if not found:
            return google_error(404, "Requested entity was not found.", "notFound")
        message = copy.deepcopy(found[0])
        if query.get("format") == "metadata" and isinstance(message.get("payload"), dict):
            message["payload"] = {key: value for key, value in message["payload"].items()
                                  if key in ("mimeType", "headers")}
        return {"json": message}


if __name__ == "__main__":
    import argparse
    import asyncio

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(GoogleServer(), options.port))
