"""A fake of the AWS Bedrock runtime API (InvokeModel whole and streamed,
Converse whole and streamed, Titan and Cohere embeddings) on top of
http_fake.FakeServer.

Every request must carry a valid AWS Signature Version 4 for one of the
fake's key pairs, checked as AWS checks it: the canonical request is rebuilt
from what arrived (the path as sent, encoded once more; the signed headers'
values; the body's SHA-256, which must equal x-amz-content-sha256), the
signature recomputed with the secret the fake holds for the access key id, and
compared. A mismatch, an unknown key, a session token that is missing or not
signed, or a clock more than 15 minutes off is answered 403 before any
scripted reply is used. The check is the fake's own, written from the public
description of the scheme.

Streamed replies are real event-stream messages (both CRCs correct), cut into
pieces at random points. Scripted replies may give, instead of a body:
    events    [{"headers": {name: value}, "payload": text or JSON value}, ...];
              an item may be {"chunk": ...} or {"converse": [...]} instead
    chunks    [Anthropic streaming event, ...], each wrapped in a "chunk"
              message as InvokeModel streams them
    converse  [[event type, JSON value], ...], ConverseStream events
    raw_hex   bytes to append after the messages (e.g. half a message)
    corrupt   index of a message whose message CRC is flipped
    split     "random" (default; "seed" picks the cuts), "whole" or "bytes"
Run as a program it prints "PORT <n>" and serves until standard input closes.
"""
from __future__ import annotations

import base64
import datetime
import hashlib
import hmac
import json
import random
import re
import struct
import urllib.parse
import zlib

import http_fake

KEYS = {
    "AKIDFAKEBEDROCK": {"secret": "fake/Secret+Key0123456789abcdefghijklmno", "token": None},
    "ASIAFAKEBEDROCK": {"secret": "temporary/Secret+Key9876543210", "token": "FwoGZXIvYXdzEFAKE//session=="},
}
REGION = "us-east-1"
REPLY_TEXT = "Hello from the fake"
_AUTHORIZATION = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,]+)/(\d{8})/([^/,]+)/([^/,]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;\-]+), Signature=([0-9a-f]{64})$")


def _hmac(key: bytes, text: str) -> bytes:
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def _canonical_value(value: str) -> str:
    return " ".join(value.split())


def signature_problem(request: http_fake.RecordedRequest) -> str | None:
    """Why the request's signature is not valid, or None when it is."""
    headers: dict[str, list[str]] = {}
    for name, value in request["headers"]:
        headers.setdefault(name.lower(), []).append(value)
    authorization = headers.get("authorization", [""])[0]
    match = _AUTHORIZATION.match(authorization)
    if not match:
        return "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature'."
    access_key, date, region, service, signed_names, signature = match.groups()
    key = KEYS.get(access_key)
    if key is None:
        return "The security token included in the request is invalid."
    names = signed_names.split(";")
    if "host" not in names or "x-amz-date" not in names:
        return "host and x-amz-date must be signed."
    if key["token"] is not None:
        if headers.get("x-amz-security-token") != [key["token"]] or "x-amz-security-token" not in names:
            return "The security token included in the request is invalid."
    amz_date = headers.get("x-amz-date", [""])[0]
    try:
        sent = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return "x-amz-date is not a date."
    if abs((datetime.datetime.now(datetime.timezone.utc) - sent).total_seconds()) > 900 or amz_date[:8] != date:
        return "Signature expired or not yet current."
    body_hash = hashlib.sha256(request.raw_body).hexdigest()
    if headers.get("x-amz-content-sha256", [""])[0] != body_hash:
        return "The provided 'x-amz-content-sha256' header does not match what was computed."
    if region != REGION or service != "bedrock":
        return f"Credential should be scoped to a valid region and service ({region}, {service})."
    path, _, query = request["path"].partition("?")
    pairs = sorted((urllib.parse.quote(name, safe="-_.~"), urllib.parse.quote(value, safe="-_.~"))
                   for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_headers = ""
    for name in names:
        if name not in headers:
            return f"Signed header {name} is missing."
        canonical_headers += f"{name}:{','.join(_canonical_value(value) for value in headers[name])}\n"
    canonical_request = "\n".join([
        request["method"], urllib.parse.quote(path, safe="/~"), "&".join(f"{n}={v}" for n, v in pairs),
        canonical_headers, signed_names, body_hash])
    scope = f"{date}/{region}/{service}/aws4_request"
    string_to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                                hashlib.sha256(canonical_request.encode()).hexdigest()])
    signing_key = _hmac(_hmac(_hmac(_hmac(("AWS4" + key["secret"]).encode(), date), region), service),
                        "aws4_request")
    expected = hmac.new(signing_key, string_to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return "The request signature we calculated does not match the signature you provided."
    return None


# ---- The event-stream encoding ---------------------------------------------

def event_message(headers: dict[str, str], payload: bytes) -> bytes:
    block = b""
    for name, value in headers.items():
        name_bytes, value_bytes = name.encode(), value.encode()
        block += bytes([len(name_bytes)]) + name_bytes + b"\x07" + struct.pack(">H", len(value_bytes)) + value_bytes
    total = 12 + len(block) + len(payload) + 4
    prelude = struct.pack(">II", total, len(block))
    message = prelude + struct.pack(">I", zlib.crc32(prelude)) + block + payload
    return message + struct.pack(">I", zlib.crc32(message))


def _payload_bytes(payload) -> bytes:
    return payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()


def chunk_message(event: dict) -> bytes:
    wrapped = {"bytes": base64.b64encode(json.dumps(event).encode()).decode(), "p": "abcdefghij"}
    return event_message({":event-type": "chunk", ":content-type": "application/json", ":message-type": "event"},
                         json.dumps(wrapped).encode())


def converse_message(event_type: str, payload) -> bytes:
    return event_message({":event-type": event_type, ":content-type": "application/json", ":message-type": "event"},
                         _payload_bytes(payload))


def item_message(item: dict) -> bytes:
    """One message of an "events" list: {"chunk": event}, {"converse": [type, payload]}
    or {"headers": {...}, "payload": ...}."""
    if "chunk" in item:
        return chunk_message(item["chunk"])
    if "converse" in item:
        return converse_message(*item["converse"])
    return event_message(item.get("headers", {}), _payload_bytes(item.get("payload", "")))


def stream_pieces(data: bytes, split: str, rng: random.Random) -> list[dict]:
    if split == "whole":
        cuts = []
    elif split == "bytes":
        cuts = list(range(1, len(data)))
    else:
        cuts = sorted(set(rng.randrange(1, len(data)) for _ in range(max(1, len(data) // 24)))) if len(data) > 1 else []
    bounds = [0, *cuts, len(data)]
    return [{"hex": data[start:end].hex()} for start, end in zip(bounds, bounds[1:]) if end > start]


def stream_reply(messages: list[bytes], reply: dict, rng: random.Random) -> dict:
    if "corrupt" in reply:
        broken = bytearray(messages[reply["corrupt"]])
        broken[-1] ^= 0x01
        messages[reply["corrupt"]] = bytes(broken)
    data = b"".join(messages) + bytes.fromhex(reply.get("raw_hex", ""))
    result = {key: value for key, value in reply.items()
              if key not in ("events", "chunks", "converse", "raw_hex", "corrupt", "split", "seed")}
    result.setdefault("headers", [["Content-Type", "application/vnd.amazon.eventstream"]])
    result["pieces"] = stream_pieces(data, reply.get("split", "random"), rng) if data else []
    return result


# ---- Default replies --------------------------------------------------------

def _anthropic_events(text: str) -> list[dict]:
    words = text.split(" ")
    events = [{"type": "message_start", "message": {"usage": {"input_tokens": 5, "output_tokens": 1}}},
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}]
    events += [{"type": "content_block_delta", "index": 0,
                "delta": {"type": "text_delta", "text": word if index == 0 else " " + word}}
               for index, word in enumerate(words)]
    events += [{"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 4}},
               {"type": "message_stop"}]
    return events


def _converse_events(text: str) -> list[list]:
    words = text.split(" ")
    events = [["messageStart", {"role": "assistant"}]]
    events += [["contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": word if index == 0 else " " + word}}]
               for index, word in enumerate(words)]
    events += [["contentBlockStop", {"contentBlockIndex": 0}], ["messageStop", {"stopReason": "end_turn"}],
               ["metadata", {"usage": {"inputTokens": 5, "outputTokens": 4, "totalTokens": 9}, "metrics": {}}]]
    return events


def default_reply(request: http_fake.RecordedRequest) -> dict:
    path = request["path"].partition("?")[0]
    match = re.match(r"^/model/([^/]+)/(invoke|invoke-with-response-stream|converse|converse-stream)$", path)
    if not match:
        return {"status": 404, "json": {"message": f"unknown path {path}"}}
    model_id, operation = urllib.parse.unquote(match.group(1)), match.group(2)
    body = json.loads(request.raw_body or b"{}")
    if operation == "invoke" and model_id.startswith("amazon.titan-embed"):
        text = body.get("inputText", "")
        return {"json": {"embedding": [float(len(text) + position) for position in range(body.get("dimensions", 3))],
                         "inputTextTokenCount": 1}}
    if operation == "invoke" and model_id.startswith("cohere.embed"):
        rows = [[float(len(text)), 0.5] for text in body.get("texts", [])]
        return {"json": {"embeddings": {"float": rows}, "id": "fake", "texts": body.get("texts", [])}}
    if operation == "invoke":
        return {"json": {"id": "msg-fake", "type": "message", "role": "assistant", "model": "fake",
                         "content": [{"type": "text", "text": REPLY_TEXT}], "stop_reason": "end_turn",
                         "usage": {"input_tokens": 5, "output_tokens": 4}}}
    if operation == "converse":
        return {"json": {"output": {"message": {"role": "assistant", "content": [{"text": REPLY_TEXT}]}},
                         "stopReason": "end_turn", "usage": {"inputTokens": 5, "outputTokens": 4, "totalTokens": 9},
                         "metrics": {"latencyMs": 1}}}
    if operation == "invoke-with-response-stream":
        return {"chunks": _anthropic_events(REPLY_TEXT)}
    return {"converse": _converse_events(REPLY_TEXT)}


class BedrockFake(http_fake.FakeServer):
    def __init__(self):
        super().__init__(default_reply)
        self.rng = random.Random(1234)

    def refusal(self, request: http_fake.RecordedRequest) -> dict | None:
        problem = signature_problem(request)
        if problem is None:
            return None
        request["signature_error"] = problem
        return {"status": 403, "json": {"message": problem}}

    async def answer(self, connection: http_fake.Connection, reply: dict) -> bool:
        if any(key in reply for key in ("events", "chunks", "converse")):
            rng = random.Random(reply["seed"]) if "seed" in reply else self.rng
            messages = ([item_message(item) for item in reply.get("events", [])]
                        + [chunk_message(event) for event in reply.get("chunks", [])]
                        + [converse_message(kind, payload) for kind, payload in reply.get("converse", [])])
            reply = stream_reply(messages, reply, rng)
        return await super().answer(connection, reply)


if __name__ == "__main__":
    import asyncio
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(BedrockFake(), options.port))
