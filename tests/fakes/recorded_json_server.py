"""The HTTP frame of the JSON fakes that keep state of their own (the
Qdrant and Weaviate fakes): a threaded HTTP/1.1 server on 127.0.0.1 that
records every request, answers GET /_fake/requests with the record (never
recorded itself), and hands the rest to the fake's route, one request at a
time.

    serve(route, refusal)   # route(method, segments, query, body) -> (status, reply)

`segments` are the path's segments, each percent-decoded after the split, so
an encoded "/" stays inside its segment as the real servers' routers keep
it; `query` is the parsed query string; `reply` is JSON (None: no body).
An exception the route raises of a type in `refusal` answers 400 with the
body refusal[type](exception). Prints "PORT <n>" and serves until standard
input closes, so a test that dies takes its server with it.
"""
from __future__ import annotations

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve(route, refusal: dict) -> None:
    lock = threading.Lock()
    recorded: list[dict] = []

    class Handler(BaseHTTPRequestHandler):
        # Head and body go in two writes: without this, the client's delayed
        # acknowledgement holds each reply of a kept-alive connection ~40 ms.
        disable_nagle_algorithm = True
        protocol_version = "HTTP/1.1"

        def log_message(self, *args) -> None:
            pass

        def handle_any(self) -> None:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path == "/_fake/requests":
                with lock:
                    return self.answer(200, list(recorded))
            parsed = urllib.parse.urlsplit(self.path)
            segments = [urllib.parse.unquote(part) for part in parsed.path.split("/")[1:]]
            with lock:
                recorded.append({"method": self.command, "path": self.path,
                                 "body": body.decode("utf-8", "replace"),
                                 "headers": {name.lower(): value for name, value in self.headers.items()}})
                try:
                    status, reply = route(self.command, segments, urllib.parse.parse_qs(parsed.query), body)
                except Exception as failure:
                    if not any(isinstance(failure, kind) for kind in refusal):
                        raise
                    status, reply = 400, next(make(failure) for kind, make in refusal.items()
                                              if isinstance(failure, kind))
            self.answer(status, reply)

        def answer(self, status: int, reply) -> None:
            data = b"" if reply is None else json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()
