"""A fake of the OpenAI HTTP API (chat completions whole and streamed, Responses,
embeddings) on top of http_fake.FakeServer.

Scripted replies take precedence; without one, each endpoint answers with a
small well-formed reply, so that examples and smoke tests can run against it.
Run as a program it prints "PORT <n>" and serves until standard input closes.
"""
from __future__ import annotations

import json

import http_fake

REPLY_TEXT = "Hello from the fake"


def chat_completion(request: http_fake.RecordedRequest) -> dict:
    body = request.json_body
    if body.get("stream"):
        words = REPLY_TEXT.split(" ")
        deltas = [{"choices": [{"index": 0, "delta": {"content": word if index == 0 else " " + word}}]}
                  for index, word in enumerate(words)]
        deltas.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        return {"headers": [["Content-Type", "text/event-stream"]], "pieces": http_fake.sse_pieces(deltas)}
    return {"json": {
        "id": "chatcmpl-fake", "object": "chat.completion", "model": body.get("model", ""),
        "choices": [{"index": 0, "message": {"role": "assistant", "content": REPLY_TEXT}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 4, "total_tokens": 9},
    }}


def responses(request: http_fake.RecordedRequest) -> dict:
    return {"json": {
        "id": "resp-fake", "object": "response", "status": "completed",
        "output": [{"type": "message", "role": "assistant",
                    "content": [{"type": "output_text", "text": REPLY_TEXT}]}],
        "usage": {"input_tokens": 5, "output_tokens": 4, "total_tokens": 9},
    }}


def embeddings(request: http_fake.RecordedRequest) -> dict:
    body = request.json_body
    texts = body.get("input", [])
    dimensions = body.get("dimensions", 3)
    data = [{"object": "embedding", "index": index,
             "embedding": [float(len(text) + position) for position in range(dimensions)]}
            for index, text in enumerate(texts)]
    # A text "slow:<ms>:..." holds the reply back that long, so that tests can
    # make batches overlap and finish out of order.
    delay_ms = max((int(text.split(":")[1]) for text in texts if text.startswith("slow:")), default=0)
    return {"json": {"object": "list", "data": data, "model": body.get("model", ""),
                     "usage": {"prompt_tokens": 1, "total_tokens": 1}},
            "head_delay_ms": delay_ms}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    path = request["path"]
    try:
        if path.endswith("/chat/completions"):
            return chat_completion(request)
        if path.endswith("/responses"):
            return responses(request)
        if path.endswith("/embeddings"):
            return embeddings(request)
    except (ValueError, json.JSONDecodeError, AttributeError):
        return {"status": 400, "json": {"error": {"message": "invalid request body"}}}
    return {"status": 404, "json": {"error": {"message": f"unknown path {path}"}}}


if __name__ == "__main__":
    http_fake.main(default_reply)
