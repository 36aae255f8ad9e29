"""A fake of Jira's issue search, POST (or GET, parameters in the query)
/rest/api/3/search (and its version 2 twin), over data seeded
with {"auth": "<the whole Authorization value>", "issues": [...],
"max_results_cap": n}.

GET /rest/api/3/field lists the standard fields. The body's jql is not evaluated: every seeded issue matches. startAt and
maxResults (capped at max_results_cap, 50 by default, as sites cap it) pick
the page; the reply is {"expand", "startAt", "maxResults", "total",
"issues"}, each issue holding only the requested fields. A wrong
Authorization is 401 with the service's plain-text body.
"""
from __future__ import annotations

import json

import http_fake
from seeded_fake import SeededFake, header, main, split_target


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    data = fake.data
    if header(request, "Authorization") != data.get("auth"):
        return {"status": 401, "body": "Client must be authenticated to access this resource."}
    path, query = split_target(request)
    if path in ("/rest/api/3/field", "/rest/api/2/field"):
        # The field list clients read to map names to ids.
        return {"json": [{"id": name, "key": name, "name": name.capitalize(), "custom": False, "orderable": True,
                          "navigable": True, "searchable": True, "clauseNames": [name]}
                         for name in ("summary", "description", "status", "priority", "issuetype", "assignee",
                                      "reporter", "labels", "components", "created", "updated")]}
    if path not in ("/rest/api/3/search", "/rest/api/2/search"):
        return {"status": 404, "json": {"errorMessages": ["Not found"], "errors": {}}}
    if request["method"] == "GET":
        # The same search with its parameters in the query; fields comma-separated.
        body = dict(query)
        if "fields" in body:
            body["fields"] = body["fields"].split(",")
    else:
        try:
            body = json.loads(request["body"])
        except ValueError:
            return {"status": 400, "json": {"errorMessages": ["Invalid request payload."], "errors": {}}}
    start = int(body.get("startAt", 0))
    count = min(int(body.get("maxResults", 50)), int(data.get("max_results_cap", 50)))
    fields = body.get("fields")
    issues = []
    for issue in data.get("issues", [])[start:start + count]:
        issue = dict(issue)
        if fields is not None and isinstance(issue.get("fields"), dict):
            issue["fields"] = {name: value for name, value in issue["fields"].items() if name in fields}
        issues.append(issue)
    return {"json": {"expand": "names,schema", "startAt": start, "maxResults": count,
                     "total": len(data.get("issues", [])), "issues": issues}}


if __name__ == "__main__":
    main(handle)
