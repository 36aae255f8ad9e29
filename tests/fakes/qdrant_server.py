"""A Qdrant REST server on 127.0.0.1 for the Qdrant store's tests.

Each request body is parsed with qdrant-client's own request models
(CreateCollection, PointsList, SearchRequest, CountRequest, PointIdsList),
which refuse what the real server's request model refuses, and is run on
qdrant-client's local engine (QdrantClient(":memory:")), which keeps the
server's rules for point ids (UUIDs or unsigned integers) and scoring.
Replies carry the real server's envelope {"result", "status", "time"}.

Requests are recorded and served one at a time (recorded_json_server.py).
"""
from __future__ import annotations

from pydantic import ValidationError
from qdrant_client import QdrantClient, models

from recorded_json_server import serve

ENGINE = QdrantClient(":memory:")  # used one request at a time (serve), as the local engine needs


def ok(result) -> tuple[int, dict]:
    return 200, {"result": result, "status": "ok", "time": 0.0}


def refused(status: int, error: str) -> tuple[int, dict]:
    return status, {"status": {"error": error}, "time": 0.0}


def dump_point(point) -> dict:
    return {"id": point.id, "version": point.version, "score": point.score, "payload": point.payload}


def route(method: str, segments: list[str], query: dict, body: bytes) -> tuple[int, dict]:
    if len(segments) < 2 or segments[0] != "collections":
        return refused(404, "not found")
    name = segments[1]
    rest = segments[2:]
    if rest == [] and method == "PUT":
        request = models.CreateCollection.model_validate_json(body)
        if ENGINE.collection_exists(name):
            return refused(409, f"Wrong input: Collection `{name}` already exists!")
        ENGINE.create_collection(name, vectors_config=request.vectors)
        return ok(True)
    if not ENGINE.collection_exists(name):
        return refused(404, f"Not found: Collection `{name}` doesn't exist!")
    if rest == [] and method == "GET":
        return ok(ENGINE.get_collection(name).model_dump(mode="json"))
    if rest == ["points"] and method == "PUT":
        request = models.PointsList.model_validate_json(body)
        ENGINE.upsert(name, points=request.points, wait=query.get("wait") == ["true"])
        return ok({"operation_id": 0, "status": "completed"})
    if rest == ["points", "search"] and method == "POST":
        request = models.SearchRequest.model_validate_json(body)
        vector, using = request.vector, None
        if isinstance(vector, models.NamedVector):
            vector, using = vector.vector, vector.name
        hits = ENGINE.query_points(name, query=vector, using=using, query_filter=request.filter,
                                   limit=request.limit, with_payload=request.with_payload).points
        return ok([dump_point(hit) for hit in hits])
    if rest == ["points", "count"] and method == "POST":
        request = models.CountRequest.model_validate_json(body)
        return ok({"count": ENGINE.count(name, count_filter=request.filter, exact=request.exact).count})
    if rest == ["points", "delete"] and method == "POST":
        request = models.PointIdsList.model_validate_json(body)
        ENGINE.delete(name, points_selector=request, wait=query.get("wait") == ["true"])
        return ok({"operation_id": 0, "status": "completed"})
    return refused(404, "not found")


if __name__ == "__main__":
    serve(route, {ValidationError: lambda failure: {"status": {"error": f"Format error in JSON body: {failure}"}},
                  (ValueError, KeyError, AssertionError): lambda failure: {"status": {"error": f"Wrong input: {failure}"}}})
