"""A fake of the GitLab REST API (version 4): a project's issues and an
issue's notes, over data seeded with {"token": t, "oauth": bool, "project_id":
n, "project_path": "group/app", "issues": [...], "notes": {"<iid>": [...]}}.

GET /api/v4/projects/{id or encoded path}/issues?state=&labels=&per_page=&page=
filters by state ("opened", "closed", "all"; default "all") and labels
(every named label present), pages with per_page (default 20, at most 100)
and page, and sends the service's paging headers (X-Page, X-Per-Page,
X-Total, X-Total-Pages, X-Next-Page, X-Prev-Page and a Link header).
GET /api/v4/projects/{project}/issues/{iid}/notes pages the same way.
The token goes in PRIVATE-TOKEN, or with "oauth" as a bearer token; any
other is 401 {"message": "401 Unauthorized"}. An unknown project is 404
{"message": "404 Project Not Found"}.
"""
from __future__ import annotations

import urllib.parse

import http_fake
from seeded_fake import SeededFake, header, main, split_target

NOT_FOUND = {"status": 404, "json": {"message": "404 Project Not Found"}}


def paged(request, path: str, items: list, query: dict) -> dict:
    per_page = min(int(query.get("per_page", 20)), 100)
    page = int(query.get("page", 1))
    total_pages = max(1, -(-len(items) // per_page))
    chunk = items[(page - 1) * per_page: page * per_page]
    base = f"http://{header(request, 'Host') or '127.0.0.1'}{path}"
    links = [f'<{base}?{urllib.parse.urlencode(dict(query, page=1))}>; rel="first"',
             f'<{base}?{urllib.parse.urlencode(dict(query, page=total_pages))}>; rel="last"']
    if page < total_pages:
        links.insert(0, f'<{base}?{urllib.parse.urlencode(dict(query, page=page + 1))}>; rel="next"')
    headers = [["X-Page", str(page)], ["X-Per-Page", str(per_page)], ["X-Total", str(len(items))],
               ["X-Total-Pages", str(total_pages)], ["X-Next-Page", str(page + 1) if page < total_pages else ""],
               ["X-Prev-Page", str(page - 1) if page > 1 else ""], ["Link", ", ".join(links)]]
    return {"json": chunk, "headers": headers}


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    data = fake.data
    token = data.get("token")
    sent = header(request, "Authorization") == f"Bearer {token}" if data.get("oauth") \
        else header(request, "PRIVATE-TOKEN") == token
    if not sent:
        return {"status": 401, "json": {"message": "401 Unauthorized"}}
    path, query = split_target(request)
    if not path.startswith("/api/v4/projects/"):
        return {"status": 404, "json": {"error": "404 Not Found"}}
    project, _, rest = path[len("/api/v4/projects/"):].partition("/")
    if urllib.parse.unquote(project) not in (str(data.get("project_id")), data.get("project_path")):
        return NOT_FOUND
    if rest == "issues":
        state = query.get("state", "all")
        wanted = [name for name in query.get("labels", "").split(",") if name]
        issues = [issue for issue in data.get("issues", [])
                  if (state == "all" or issue.get("state") == state)
                  and all(name in issue.get("labels", []) for name in wanted)]
        return paged(request, path, issues, query)
    parts = rest.split("/")
    if len(parts) == 3 and parts[0] == "issues" and parts[2] == "notes":
        return paged(request, path, data.get("notes", {}).get(parts[1], []), query)
    return {"status": 404, "json": {"error": "404 Not Found"}}


if __name__ == "__main__":
    main(handle)
