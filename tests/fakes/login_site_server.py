"""A web site behind a login: a request without the seeded Authorization
value (the Basic authorization a URL's user information becomes) is 401
with a Basic challenge. Seeded with {"auth": "<the whole Authorization
value>", "pages": {"<target as sent, query included>": {"body": text,
"content_type": type}}}; any other target is 404."""
from __future__ import annotations

import http_fake
from seeded_fake import SeededFake, header, main


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    if header(request, "Authorization") != fake.data.get("auth"):
        return {"status": 401, "headers": {"WWW-Authenticate": 'Basic realm="site"'}, "body": "login required"}
    page = fake.data.get("pages", {}).get(request["path"])
    if page is None:
        return {"status": 404, "body": "not found"}
    return {"headers": {"Content-Type": page["content_type"]}, "body": page["body"]}


if __name__ == "__main__":
    main(handle)
