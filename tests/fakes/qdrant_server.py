"""A Qdrant REST server on 127.0.0.1 for the Qdrant store's tests.

Each request body is parsed with qdrant-client's own request models
(CreateCollection, PointsList, SearchRequest, CountRequest, PointIdsList),
which refuse what the real server's request model refuses, and is run on
qdrant-client's local engine (QdrantClient(":memory:")), which keeps the
server's rules for point ids (UUIDs or unsigned integers) and scoring.
Replies carry the real server's envelope {"result", "status", "time"}.

Control endpoint (never recorded):
    GET /_fake/requests    the recorded requests (method, path, headers, body)

Run as a program it prints "PORT <n>" and serves until its standard input
closes.
"""
from __future__ import annotations

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pydantic import ValidationError
from qdrant_client import QdrantClient, models

ENGINE = QdrantClient(":memory:")
LOCK = threading.Lock()  # the local engine is not thread-safe
RECORDED: list[dict] = []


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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:
        pass

    def handle_any(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/_fake/requests":
            with LOCK:
                return self.answer(200, RECORDED)
        parsed = urllib.parse.urlsplit(self.path)
        # The raw path, split before decoding: an encoded "/" stays inside
        # its segment, as the real server's router keeps it.
        segments = [urllib.parse.unquote(part) for part in parsed.path.split("/")[1:]]
        with LOCK:
            RECORDED.append({"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                             "headers": {name.lower(): value for name, value in self.headers.items()}})
            try:
                status, reply = route(self.command, segments, urllib.parse.parse_qs(parsed.query), body)
            except ValidationError as failure:
                status, reply = refused(400, f"Format error in JSON body: {failure}")
            except (ValueError, KeyError, AssertionError) as failure:
                status, reply = refused(400, f"Wrong input: {failure}")
        self.answer(status, reply)

    def answer(self, status: int, reply) -> None:
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


def main() -> None:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
