"""A fake of the GitHub REST API's issue list and issue comments, over data
seeded with {"token": t, "owner": o, "repo": r, "issues": [...],
"comments": {"<number>": [...]}}.

GET /repos/{owner}/{repo}/issues?state=&labels=&per_page=&page= filters by
state ("open", "closed", "all"; default "open") and by labels (every named
label present), pages with per_page (default 30, at most 100) and page, and
sends a Link header with rel="next" and rel="last" as the service does.
GET /repos/{owner}/{repo}/issues/{number}/comments pages the same way.
A missing or wrong token ("Bearer" or "token" scheme) is 401 {"message": "Bad credentials"}.
"""
from __future__ import annotations

import urllib.parse

import http_fake
from seeded_fake import SeededFake, header, main, split_target


def paged(fake: SeededFake, request, path: str, items: list, query: dict) -> dict:
    per_page = min(int(query.get("per_page", 30)), 100)
    page = int(query.get("page", 1))
    chunk = items[(page - 1) * per_page: page * per_page]
    last = max(1, -(-len(items) // per_page))
    links = []
    base = f"http://{header(request, 'Host') or '127.0.0.1'}{path}"
    if page < last:
        links.append(f'<{base}?{urllib.parse.urlencode(dict(query, page=page + 1))}>; rel="next"')
        links.append(f'<{base}?{urllib.parse.urlencode(dict(query, page=last))}>; rel="last"')
    headers = [["Link", ", ".join(links)]] if links else []
    return {"json": chunk, "headers": headers}


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    data = fake.data
    # The service takes its tokens with either scheme word.
    if header(request, "Authorization") not in (f"Bearer {data.get('token')}", f"token {data.get('token')}"):
        return {"status": 401, "json": {"message": "Bad credentials",
                                        "documentation_url": "https://docs.github.com/rest"}}
    path, query = split_target(request)
    segments = [urllib.parse.unquote(segment) for segment in path.split("/")]
    if segments[:3] != ["", "repos", data.get("owner")] or len(segments) < 5 or segments[3] != data.get("repo") \
            or segments[4] != "issues":
        return {"status": 404, "json": {"message": "Not Found", "documentation_url": "https://docs.github.com/rest"}}
    if len(segments) == 5:
        state = query.get("state", "open")
        wanted = [name for name in query.get("labels", "").split(",") if name]
        issues = [issue for issue in data.get("issues", [])
                  if (state == "all" or issue.get("state") == state)
                  and all(name in [label.get("name") for label in issue.get("labels", [])] for name in wanted)]
        return paged(fake, request, path, issues, query)
    if len(segments) == 7 and segments[6] == "comments":
        return paged(fake, request, path, data.get("comments", {}).get(segments[5], []), query)
    return {"status": 404, "json": {"message": "Not Found", "documentation_url": "https://docs.github.com/rest"}}


if __name__ == "__main__":
    main(handle)
