"""A fake of the Gemini API (generateContent, streamGenerateContent with
alt=sse, batchEmbedContents) on top of http_fake.FakeServer, in both the
API-key form ("/v1beta/models/{model}:{method}?key=...") and the Vertex form
("/v1/projects/{p}/locations/{l}/publishers/google/models/{model}:{method}").

Scripted replies take precedence; without one, each method answers with a
small well-formed reply. Like the service, the stream sends each chunk as one
event ended by CRLF pairs. Run as a program it prints "PORT <n>" and serves
until standard input closes.
"""
from __future__ import annotations

import json
import urllib.parse

import http_fake

REPLY_TEXT = "Hello from the fake"


def sse_chunks(chunks: list[dict], delay_ms: int = 0) -> list[dict]:
    """Pieces of a Gemini event stream, one chunk per event."""
    return [{"data": f"data: {json.dumps(chunk)}\r\n\r\n", "delay_ms": delay_ms} for chunk in chunks]


def candidate_chunk(text: str, finish_reason: str | None = None) -> dict:
    candidate: dict = {"content": {"role": "model", "parts": [{"text": text}]}, "index": 0}
    if finish_reason:
        candidate["finishReason"] = finish_reason
    return {"candidates": [candidate], "modelVersion": "gemini-fake"}


USAGE = {"promptTokenCount": 5, "candidatesTokenCount": 4, "totalTokenCount": 9}


def generate(stream: bool) -> dict:
    if stream:
        words = REPLY_TEXT.split(" ")
        chunks = [candidate_chunk(word if index == 0 else " " + word) for index, word in enumerate(words)]
        chunks[-1]["candidates"][0]["finishReason"] = "STOP"
        chunks[-1]["usageMetadata"] = USAGE
        return {"headers": [["Content-Type", "text/event-stream"]], "pieces": sse_chunks(chunks)}
    reply = candidate_chunk(REPLY_TEXT, "STOP")
    reply["usageMetadata"] = USAGE
    return {"json": reply}


def embed(request: http_fake.RecordedRequest) -> dict:
    embeddings = []
    for item in request.json_body.get("requests", []):
        text = item["content"]["parts"][0]["text"]
        width = item.get("output_dimensionality", 3)
        embeddings.append({"values": [float(len(text) + position) for position in range(width)]})
    return {"json": {"embeddings": embeddings}}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    target = urllib.parse.urlsplit(request["path"])
    method = target.path.rpartition(":")[2]
    try:
        if method == "generateContent":
            return generate(stream=False)
        if method == "streamGenerateContent":
            return generate(stream=True)
        if method == "batchEmbedContents":
            return embed(request)
    except (ValueError, KeyError, IndexError, TypeError, AttributeError):
        return {"status": 400, "json": {"error": {"code": 400, "message": "invalid request body",
                                                  "status": "INVALID_ARGUMENT"}}}
    return {"status": 404, "json": {"error": {"code": 404, "message": f"unknown path {target.path}",
                                              "status": "NOT_FOUND"}}}


if __name__ == "__main__":
    http_fake.main(default_reply)
