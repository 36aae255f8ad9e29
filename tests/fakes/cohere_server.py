"""A fake of the Cohere v2 API (chat whole and streamed, embed) on top of
http_fake.FakeServer.

Scripted replies take precedence; without one, "/v2/chat" answers with a
small well-formed reply, or with the v2 event stream (named events whose data
carries the same "type") when the body asks for a stream, and "/v2/embed"
with float rows. Run as a program it prints "PORT <n>" and serves until
standard input closes.
"""
from __future__ import annotations

import json

import http_fake

REPLY_TEXT = "Hello from the fake"
USAGE = {"billed_units": {"input_tokens": 5, "output_tokens": 4}, "tokens": {"input_tokens": 5, "output_tokens": 4}}


def sse_events(events: list[dict], delay_ms: int = 0) -> list[dict]:
    """Pieces of a v2 event stream: each event's "type" is also its event name."""
    return [{"data": f"event: {event.get('type', 'message')}\ndata: {json.dumps(event)}\n\n", "delay_ms": delay_ms}
            for event in events]


def text_stream(text: str) -> list[dict]:
    words = text.split(" ")
    events = [{"type": "message-start", "id": "fake", "delta": {"message": {"role": "assistant"}}},
              {"type": "content-start", "index": 0, "delta": {"message": {"content": {"type": "text", "text": ""}}}}]
    events += [{"type": "content-delta", "index": 0,
                "delta": {"message": {"content": {"text": word if index == 0 else " " + word}}}}
               for index, word in enumerate(words)]
    events += [{"type": "content-end", "index": 0},
               {"type": "message-end", "delta": {"finish_reason": "COMPLETE", "usage": USAGE}}]
    return events


def chat(request: http_fake.RecordedRequest) -> dict:
    body = request.json_body
    if body.get("stream"):
        return {"headers": [["Content-Type", "text/event-stream"]], "pieces": sse_events(text_stream(REPLY_TEXT))}
    return {"json": {"id": "fake", "finish_reason": "COMPLETE", "usage": USAGE,
                     "message": {"role": "assistant", "content": [{"type": "text", "text": REPLY_TEXT}]}}}


def embed(request: http_fake.RecordedRequest) -> dict:
    texts = request.json_body.get("texts", [])
    rows = [[float(len(text) + position) for position in range(3)] for text in texts]
    return {"json": {"id": "fake", "embeddings": {"float": rows}, "texts": texts,
                     "meta": {"billed_units": {"input_tokens": len(texts)}}}}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    path = request["path"]
    try:
        if path.endswith("/v2/chat"):
            return chat(request)
        if path.endswith("/v2/embed"):
            return embed(request)
    except (ValueError, json.JSONDecodeError, AttributeError):
        return {"status": 400, "json": {"message": "invalid request body"}}
    return {"status": 404, "json": {"message": f"unknown path {path}"}}


if __name__ == "__main__":
    http_fake.main(default_reply)
