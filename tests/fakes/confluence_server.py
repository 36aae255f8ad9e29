"""A fake of Confluence's content API under /wiki/rest/api/content, over data
seeded with {"auth": "<the whole Authorization value>", "pages": [...],
"limit_cap": n}. Each seeded page is a content object with "id", "title",
"space": {"key"}, "version": {"number"} and "body": {"storage": {"value"}}.

GET /wiki/rest/api/content?spaceKey=&type=page&expand=&limit=&start= lists
the pages of a space (limit capped at limit_cap, 100 by default) with the
service's envelope: "results", "start", "limit", "size" and "_links" (with
"next" while pages remain). GET /wiki/rest/api/content/{id}?expand= answers
one page, or 404 with the service's error object. Page ids in paths are
percent-decoded. A wrong Authorization is 401.
"""
from __future__ import annotations

import urllib.parse

import http_fake
from seeded_fake import SeededFake, header, main, split_target

PREFIX = "/wiki/rest/api/content"


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    data = fake.data
    if header(request, "Authorization") != data.get("auth"):
        return {"status": 401, "json": {"statusCode": 401, "message": "Unauthorized"}}
    path, query = split_target(request)
    pages = data.get("pages", [])
    if path == PREFIX:
        space = [page for page in pages if page.get("space", {}).get("key") == query.get("spaceKey")]
        start = int(query.get("start", 0))
        limit = min(int(query.get("limit", 25)), int(data.get("limit_cap", 100)))
        results = [{key: value for key, value in page.items() if key != "space"}
                   for page in space[start:start + limit]]
        links = {"base": "http://127.0.0.1/wiki", "context": "/wiki"}
        if start + limit < len(space):
            links["next"] = f"{PREFIX}?{urllib.parse.urlencode(dict(query, start=start + limit))}"
        return {"json": {"results": results, "start": start, "limit": limit, "size": len(results), "_links": links}}
    if path.startswith(PREFIX + "/"):
        page_id = urllib.parse.unquote(path[len(PREFIX) + 1:])
        for page in pages:
            if page.get("id") == page_id:
                return {"json": page}
        return {"status": 404, "json": {"statusCode": 404, "data": {"authorized": True, "valid": True},
                                        "message": f"No content found with id: ContentId{{id={page_id}}}"}}
    return {"status": 404, "json": {"statusCode": 404, "message": "null for uri"}}


if __name__ == "__main__":
    main(handle)
