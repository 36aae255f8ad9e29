"""A fake of Linear's GraphQL endpoint (POST /graphql) for the issues query,
over data seeded with {"api_key": k, "issues": [...]}. Each seeded issue is
an Issue node as the query selects it (id, identifier, title, description,
url, createdAt, updatedAt, state {name}, team {name key}, labels {nodes}).

The body's variables drive the answer: "filter" is applied (team.key.eq,
state.name.in, labels.some.name.in), "first" issues are returned after the
"after" cursor, and pageInfo carries the opaque endCursor and hasNextPage.
A query that does not select issues is answered with a GraphQL error. The
key goes in Authorization as it is; any other value is answered 400 with
the service's authentication error.
"""
from __future__ import annotations

import base64
import json

import http_fake
from seeded_fake import SeededFake, header, main, split_target


def cursor(index: int) -> str:
    return base64.b64encode(f"issue:{index}".encode()).decode()


def index_of(cursor_text: str) -> int:
    return int(base64.b64decode(cursor_text).decode().split(":")[1])


def matches(issue: dict, filter_: dict) -> bool:
    if "team" in filter_ and issue.get("team", {}).get("key") != filter_["team"]["key"]["eq"]:
        return False
    if "state" in filter_ and issue.get("state", {}).get("name") not in filter_["state"]["name"]["in"]:
        return False
    if "labels" in filter_:
        names = [label.get("name") for label in issue.get("labels", {}).get("nodes", [])]
        if not any(name in filter_["labels"]["some"]["name"]["in"] for name in names):
            return False
    return True


def graphql_error(message: str, code: str) -> dict:
    return {"status": 400, "json": {"errors": [{"message": message, "extensions": {"code": code}}]}}


def handle(fake: SeededFake, request: http_fake.RecordedRequest) -> dict:
    data = fake.data
    if header(request, "Authorization") != data.get("api_key"):
        return graphql_error("Authentication required, not authenticated", "AUTHENTICATION_ERROR")
    path, _ = split_target(request)
    if request["method"] != "POST" or path != "/graphql":
        return {"status": 404, "body": "Not Found"}
    try:
        body = json.loads(request["body"])
    except ValueError:
        return graphql_error("POST body sent invalid JSON.", "BAD_USER_INPUT")
    if "issues(" not in body.get("query", ""):
        return {"json": {"errors": [{"message": "Cannot query field", "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}}]}}
    variables = body.get("variables", {})
    issues = [issue for issue in data.get("issues", []) if matches(issue, variables.get("filter", {}))]
    start = index_of(variables["after"]) + 1 if variables.get("after") else 0
    first = int(variables.get("first", 50))
    nodes = issues[start:start + first]
    end = start + len(nodes) - 1
    page_info = {"endCursor": cursor(end) if nodes else None, "hasNextPage": start + first < len(issues)}
    return {"json": {"data": {"issues": {"pageInfo": page_info, "nodes": nodes}}}}


if __name__ == "__main__":
    main(handle)
