"""A fake of the Anthropic Messages API (whole and streamed replies) on top of
http_fake.FakeServer.

Scripted replies take precedence; without one, "/messages" answers with a
small well-formed reply, or with the named event stream the service sends
when the body asks for a stream. Run as a program it prints "PORT <n>" and
serves until standard input closes.
"""
from __future__ import annotations

import json
from typing import Any

import http_fake

REPLY_TEXT = "Hello from the fake"


def sse_events(events: list[dict], delay_ms: int = 0) -> list[dict]:
    """Pieces of a named event stream: each event's "type" is also its event name."""
    return [{"data": f"event: {event.get('type', 'message')}\ndata: {json.dumps(event)}\n\n", "delay_ms": delay_ms}
            for event in events]


def text_stream(text: str, model: str) -> list[dict]:
    """The events of a streamed reply holding `text`, one word per delta."""
    words = text.split(" ")
    events: list[dict[str, Any]] = [
        {"type": "message_start", "message": {"id": "msg_fake", "type": "message", "role": "assistant",
                                              "model": model, "content": [],
                                              "usage": {"input_tokens": 5, "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "ping"},
    ]
    events += [{"type": "content_block_delta", "index": 0,
                "delta": {"type": "text_delta", "text": word if index == 0 else " " + word}}
               for index, word in enumerate(words)]
    events += [
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
         "usage": {"output_tokens": len(words)}},
        {"type": "message_stop"},
    ]
    return events


def messages(request: http_fake.RecordedRequest) -> dict:
    body = request.json_body
    model = body.get("model", "")
    if body.get("stream"):
        return {"headers": [["Content-Type", "text/event-stream"]], "pieces": sse_events(text_stream(REPLY_TEXT, model))}
    return {"json": {
        "id": "msg_fake", "type": "message", "role": "assistant", "model": model,
        "content": [{"type": "text", "text": REPLY_TEXT}], "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 5, "output_tokens": 4},
    }}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    path = request["path"]
    try:
        if path.endswith("/messages"):
            return messages(request)
    except (ValueError, json.JSONDecodeError, AttributeError):
        return {"status": 400, "json": {"type": "error", "error": {"type": "invalid_request_error",
                                                                   "message": "invalid request body"}}}
    return {"status": 404, "json": {"type": "error", "error": {"type": "not_found_error",
                                                               "message": f"unknown path {path}"}}}


if __name__ == "__main__":
    http_fake.main(default_reply)
