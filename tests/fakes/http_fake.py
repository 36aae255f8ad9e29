"""A scriptable HTTP/1.1 server on 127.0.0.1 for testing clients of remote APIs.

It speaks just enough HTTP/1.1 (keep-alive, Content-Length and chunked bodies)
to answer the clients under test, records every request it receives, and
answers each one from a queue of scripted replies, falling back to a default
handler when the queue is empty. A reply can misbehave on demand: any status
with any body, a delay before the head, a body sent in timed pieces (events
split across reads), a body cut off or reset mid-way, or no answer at all.

Control endpoints (never recorded):
    POST /_fake/script       JSON list of replies, appended to the queue
    GET  /_fake/requests     the recorded requests, oldest first
    GET  /_fake/connections  every connection: id, opened_at, closed_at
                             (time.monotonic() seconds; closed_at null while open)
    GET  /_fake/overlap      {"peak": n}: the most requests answered at once
    POST /_fake/reset        forget requests and queued replies

A reply is a JSON object; every member is optional:
    status         200 by default
    reason         the reason phrase; the standard one by default
    headers        [[name, value], ...] or {name: value} added to the head
    body           text of the body (sent with Content-Length)
    json           a value sent as the body with content type application/json
    pieces         [{"data": text, "delay_ms": n}, ...]: the body in pieces
                   ("hex": the bytes in hexadecimal instead of "data";
                   "repeat": n sends the piece's bytes n times over),
                   each flushed after waiting its delay; chunked encoding
                   unless "chunked" is false (then the connection closes at
                   the end of the body)
    chunked        see pieces
    content_length announce this length instead of the real one
    head_delay_ms  wait this long before sending anything
    end            "normal"; "cut": close the connection right after the
                   last piece without finishing the body; "reset": abort the
                   connection with a TCP reset after the last piece
    echo           true: the body is the request echoed back as text (its
                   method, path and headers, one "name: value" a line), as
                   some services quote a bad request in their error body
    hang           true: never answer (the connection stays open until the
                   client closes it)
    gather         {"name": g, "count": n, "timeout_ms": t}: hold the answer
                   until n requests whose replies gather under g are being
                   answered at once, which proves that the client sent them
                   concurrently; after t ms (10000 by default) without that,
                   answer 504 "gather timed out" instead

Run as a program it prints "PORT <n>" on its first line and serves until its
standard input closes, so a test that dies takes its server with it; with
--certificate and --key it speaks HTTPS.
"""
from __future__ import annotations

import argparse
import asyncio
import http
import itertools
import json
import os
import socket
import ssl
import struct
import sys
import time
from typing import Any, Callable

DefaultHandler = Callable[["RecordedRequest"], dict]


class RecordedRequest(dict):
    """method, path, headers ([name, value] pairs in arrival order), body, connection.

    The attribute raw_body (not a member, so not reported) holds the body's bytes."""

    @property
    def json_body(self) -> Any:
        return json.loads(self["body"])


class Connection:
    def __init__(self, connection_id: int, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.id = connection_id
        self.reader = reader
        self.writer = writer
        self.opened_at = time.monotonic()
        self.closed_at: float | None = None
        self.buffer = b""

    def mark_closed(self) -> None:
        if self.closed_at is None:
            self.closed_at = time.monotonic()

    async def read_more(self) -> bool:
        try:
            data = await self.reader.read(65536)
        except (ConnectionError, OSError):
            data = b""
        if not data:
            self.mark_closed()
            return False
        self.buffer += data
        return True

    async def read_until(self, marker: bytes) -> bytes | None:
        while marker not in self.buffer:
            if not await self.read_more():
                return None
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    async def read_exactly(self, count: int) -> bytes | None:
        while len(self.buffer) < count:
            if not await self.read_more():
                return None
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    async def pause(self, seconds: float) -> bool:
        """Waits, watching for the client to go away; False when it did."""
        if seconds <= 0:
            return self.closed_at is None
        watcher = asyncio.ensure_future(self.read_more())
        done, _ = await asyncio.wait({watcher}, timeout=seconds)
        if watcher in done:
            if not watcher.result():
                return False
            # The client sent more bytes (kept in the buffer): go on waiting.
            return await self.pause(seconds - 0.001)
        watcher.cancel()
        try:
            await watcher
        except asyncio.CancelledError:
            pass
        return True

    async def wait_for_close(self) -> None:
        while await self.read_more():
            pass


class FakeServer:
    def __init__(self, default_handler: DefaultHandler | None = None):
        self.default_handler = default_handler or (lambda request: {"status": 404, "body": "no scripted reply"})
        self.requests: list[RecordedRequest] = []
        self.script: list[dict] = []
        self.connections: list[Connection] = []
        self.ids = itertools.count(1)
        self.answering = 0  # requests between arrival and the end of their answer
        self.peak_answering = 0
        self.gathers: dict[str, list] = {}  # name -> [arrived count, asyncio.Event]
        self.server: asyncio.base_events.Server | None = None

    async def start(self, host: str = "127.0.0.1", port: int = 0, tls: ssl.SSLContext | None = None) -> int:
        self.server = await asyncio.start_server(self.serve, host, port, backlog=4096, limit=1 << 24, ssl=tls)
        return self.server.sockets[0].getsockname()[1]

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        connection = Connection(next(self.ids), reader, writer)
        self.connections.append(connection)
        try:
            while await self.serve_one(connection):
                pass
        except (ConnectionError, OSError):
            pass
        finally:
            connection.mark_closed()
            writer.transport.abort() if writer.transport else None

    async def read_request(self, connection: Connection) -> RecordedRequest | None:
        head = await connection.read_until(b"\r\n\r\n")
        if head is None:
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        lookup = {name.lower(): value for name, value in headers}
        body = b""
        if lookup.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size_line = await connection.read_until(b"\r\n")
                if size_line is None:
                    return None
                size = int(size_line.split(b";")[0], 16)
                chunk = await connection.read_exactly(size + 2)
                if chunk is None:
                    return None
                if size == 0:
                    break
                body += chunk[:-2]
        elif "content-length" in lookup:
            body = await connection.read_exactly(int(lookup["content-length"]))
            if body is None:
                return None
        recorded = RecordedRequest(method=method, path=target, headers=headers,
                                   body=body.decode("utf-8", "replace"), connection=connection.id)
        recorded.raw_body = body  # the bytes as sent, for fakes that check a body digest
        return recorded

    async def serve_one(self, connection: Connection) -> bool:
        request = await self.read_request(connection)
        if request is None:
            return False
        if request["path"].startswith("/_fake/"):
            return await self.control(connection, request)
        self.requests.append(request)
        self.answering += 1
        self.peak_answering = max(self.peak_answering, self.answering)
        try:
            reply = self.refusal(request)
            if reply is None:
                reply = self.script.pop(0) if self.script else self.default_handler(request)
            if reply.get("echo"):
                reply = dict(reply, body=echoed(request))
            return await self.answer(connection, reply)
        finally:
            self.answering -= 1

    def refusal(self, request: RecordedRequest) -> dict | None:
        """A reply that answers the request before any scripted one (a fake
        that checks credentials refuses here); None lets the request through."""
        return None

    async def control(self, connection: Connection, request: RecordedRequest) -> bool:
        path = request["path"]
        result: Any = {"ok": True}
        if path == "/_fake/script":
            self.script.extend(json.loads(request["body"]))
        elif path == "/_fake/requests":
            result = self.requests
        elif path == "/_fake/connections":
            result = [{"id": item.id, "opened_at": item.opened_at, "closed_at": item.closed_at}
                      for item in self.connections]
        elif path == "/_fake/overlap":
            result = {"peak": self.peak_answering}
        elif path == "/_fake/reset":
            self.requests.clear()
            self.script.clear()
            self.peak_answering = self.answering
            self.gathers.clear()
        else:
            return await self.answer(connection, {"status": 404, "body": "unknown control path"})
        return await self.answer(connection, {"json": result})

    async def gather(self, spec: dict) -> bool:
        """Waits until spec["count"] answers of the gather spec["name"] are held."""
        state = self.gathers.setdefault(spec["name"], [0, asyncio.Event()])
        state[0] += 1
        if state[0] >= spec["count"]:
            state[1].set()
        try:
            await asyncio.wait_for(state[1].wait(), spec.get("timeout_ms", 10000) / 1000)
            return True
        except asyncio.TimeoutError:
            return False

    async def answer(self, connection: Connection, reply: dict) -> bool:
        writer = connection.writer
        if "gather" in reply and not await self.gather(reply["gather"]):
            reply = {"status": 504, "body": "gather timed out"}
        if reply.get("hang"):
            await connection.wait_for_close()
            return False
        if not await connection.pause(reply.get("head_delay_ms", 0) / 1000):
            return False
        status = reply.get("status", 200)
        try:
            reason = reply.get("reason", http.HTTPStatus(status).phrase)
        except ValueError:
            reason = "Whatever"
        headers = reply.get("headers", [])
        headers = [list(item) for item in (headers.items() if isinstance(headers, dict) else headers)]
        pieces = reply.get("pieces")
        if "json" in reply:
            body = json.dumps(reply["json"]).encode()
            headers.append(["Content-Type", "application/json"])
        else:
            body = reply.get("body", "").encode()
        chunked = pieces is not None and reply.get("chunked", True)
        keep_alive = pieces is None or chunked
        if pieces is None:
            headers.append(["Content-Length", str(reply.get("content_length", len(body)))])
        elif chunked:
            headers.append(["Transfer-Encoding", "chunked"])
        elif "content_length" in reply:
            headers.append(["Content-Length", str(reply["content_length"])])
        if not keep_alive:
            headers.append(["Connection", "close"])
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers)
        writer.write(head.encode("latin-1") + b"\r\n")
        if pieces is None:
            writer.write(body)
            await writer.drain()
        else:
            for piece in pieces:
                if not await connection.pause(piece.get("delay_ms", 0) / 1000):
                    return False
                data = bytes.fromhex(piece["hex"]) if "hex" in piece else piece.get("data", "").encode()
                data *= piece.get("repeat", 1)
                writer.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                await writer.drain()
        end = reply.get("end", "normal")
        if end == "reset":
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            connection.mark_closed()
            return False
        if end == "cut":
            writer.close()
            connection.mark_closed()
            return False
        if chunked:
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        if not keep_alive:
            writer.close()
            connection.mark_closed()
            return False
        return True


def echoed(request: RecordedRequest) -> str:
    lines = [f"{request['method']} {request['path']}"]
    lines += [f"{name}: {value}" for name, value in request["headers"]]
    return "\n".join(lines)


def sse_pieces(events: list[Any], delay_ms: int = 0, done: bool = True) -> list[dict]:
    """Pieces of an event stream with one event per piece (JSON values are encoded)."""
    pieces = [{"data": f"data: {event if isinstance(event, str) else json.dumps(event)}\n\n", "delay_ms": delay_ms}
              for event in events]
    if done:
        pieces.append({"data": "data: [DONE]\n\n", "delay_ms": delay_ms})
    return pieces


async def serve_until_stdin_closes(server: FakeServer, port: int, tls: ssl.SSLContext | None = None) -> None:
    bound = await server.start(port=port, tls=tls)
    print(f"PORT {bound}", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    # Leave at once: connections still open (a client that hangs on purpose)
    # need no orderly goodbye.
    sys.stdout.flush()
    os._exit(0)


def main(default_handler: DefaultHandler | None = None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--certificate", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --certificate")
    options = parser.parse_args()
    tls = None
    if options.certificate:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.certificate, options.key)
    asyncio.run(serve_until_stdin_closes(FakeServer(default_handler), options.port, tls))


if __name__ == "__main__":
    main()
