"""A fake of the OpenAI chat completions endpoint for tests at scale: an asyncio
server that holds thousands of requests at once, each answered after a delay,
whole or streamed. A request that offers tools and carries no tool result yet
is answered with a call of its first tool (arguments {"x": 1}); any other with
a short text. It counts the requests it holds now and the most it held at
once; GET /_stats gives {"open": n, "peak": n, "requests": n, "connections":
n}, POST /_stats resets the peak and the counts. POST /_stats with
{"hold_until": n} also holds every request until n are held at once (then
each is answered after the delay): a client that cannot have n in flight
at once never gets an answer.

Run as a program: slow_chat_server.py [delay_ms]. It prints "PORT <n>" and
serves until standard input closes.
"""
from __future__ import annotations

import asyncio
import json
import resource
import sys

REPLY_TEXT = "Hello from the slow fake"


class Stats:
    def __init__(self):
        self.open = 0
        self.peak = 0
        self.requests = 0
        self.connections = 0  # open now
        self.hold_until = 0
        self.gathered = asyncio.Event()

    def as_dict(self):
        return {"open": self.open, "peak": self.peak, "requests": self.requests, "connections": self.connections}


def completion(body: dict) -> dict:
    messages = body.get("messages", [])
    tools = body.get("tools") or []
    if tools and not any(message.get("role") == "tool" for message in messages):
        name = tools[0]["function"]["name"]
        message = {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": name, "arguments": json.dumps({"x": 1})}}]}
        finish = "tool_calls"
    else:
        message = {"role": "assistant", "content": REPLY_TEXT}
        finish = "stop"
    return {"id": "chatcmpl-slow", "object": "chat.completion", "model": body.get("model", ""),
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 5, "completion_tokens": 4, "total_tokens": 9}}


def stream_body() -> bytes:
    words = REPLY_TEXT.split(" ")
    events = [{"choices": [{"index": 0, "delta": {"content": word if index == 0 else " " + word}}]}
              for index, word in enumerate(words)]
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    return b"".join(b"data: " + json.dumps(event).encode() + b"\n\n" for event in events) + b"data: [DONE]\n\n"


def response(status: str, content_type: str, payload: bytes) -> bytes:
    head = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(payload)}\r\n"
            "Connection: keep-alive\r\n\r\n")
    return head.encode() + payload


async def serve_connection(reader, writer, stats: Stats, delay_s: float):
    stats.connections += 1
    try:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                return
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            try:
                raw = await reader.readexactly(length) if length else b""
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            if path.startswith("/_stats"):
                if method == "POST":
                    stats.peak = stats.open
                    stats.requests = 0
                    stats.hold_until = json.loads(raw or b"{}").get("hold_until", 0)
                    stats.gathered = asyncio.Event()
                writer.write(response("200 OK", "application/json", json.dumps(stats.as_dict()).encode()))
                await writer.drain()
                continue
            stats.requests += 1
            stats.open += 1
            stats.peak = max(stats.peak, stats.open)
            if stats.open >= stats.hold_until:
                stats.gathered.set()
            try:
                if stats.hold_until:
                    await stats.gathered.wait()
                await asyncio.sleep(delay_s)
            finally:
                stats.open -= 1
            body = json.loads(raw or b"{}")
            if body.get("stream"):
                writer.write(response("200 OK", "text/event-stream", stream_body()))
            else:
                writer.write(response("200 OK", "application/json", json.dumps(completion(body)).encode()))
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        return
    finally:
        stats.connections -= 1
        writer.close()


async def main(delay_s: float):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stats = Stats()
    server = await asyncio.start_server(lambda r, w: serve_connection(r, w, stats, delay_s), "127.0.0.1", 0,
                                        backlog=8192)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop = asyncio.get_running_loop()
    closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: closed.done() or (sys.stdin.read(1) or closed.set_result(None)))
    await closed
    server.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) / 1000 if len(sys.argv) > 1 else 0.5))
