"""A fake of the Jina and Voyage embedding APIs and of the Cohere, Jina and
Voyage rerank APIs, on top of http_fake.FakeServer.

    POST .../embeddings   Jina and Voyage: {"data": [{"object", "index", "embedding"}], "model", "usage"}
    POST .../v2/rerank    Cohere: {"id", "results": [{"index", "relevance_score"}], "meta"}
    POST .../rerank       Jina (the body has "top_n"): {"model", "usage", "results": [...]}
                          Voyage (the body has "top_k"): {"object", "data": [...], "model", "usage"}

Requests without "Authorization: Bearer <key>" get 401. Embedding rows are
deterministic: row i of a text t is [len(t), i, 0.5] (longer, when "dimensions"
asks for more, with the value 0.25 repeated). A document's relevance is the
share of the query's words it holds; the hits go best first (ties by
position) and are cut to the requested count.

Faults on demand: when an input text, a document or the query is
"fault:<name>", the reply misbehaves:
    fault:429          status 429 with a Retry-After header and a JSON body
    fault:503          status 503 with the body "upstream overloaded"
    fault:malformed    status 200 with a body that breaks off mid-JSON
    fault:shuffled     well-formed, rows or hits listed in reverse order
    fault:out-of-range one row or hit carries an index past the inputs
    fault:duplicate    the last row or hit carries the index of the first
    fault:fewer        the last row or hit is left out
Scripted replies take precedence over all of this, as in http_fake.
Run as a program it prints "PORT <n>" and serves until standard input closes.
"""
from __future__ import annotations

import json
from typing import Any

import http_fake

FAULTS = ("429", "503", "malformed", "shuffled", "out-of-range", "duplicate", "fewer")


def requested_fault(texts: list[str]) -> str | None:
    for text in texts:
        if isinstance(text, str) and text.startswith("fault:") and text[len("fault:"):] in FAULTS:
            return text[len("fault:"):]
    return None


def transport_fault(fault: str | None) -> dict | None:
    if fault == "429":
        return {"status": 429, "headers": [["Retry-After", "30"]], "json": {"detail": "rate limit exceeded"}}
    if fault == "503":
        return {"status": 503, "body": "upstream overloaded"}
    if fault == "malformed":
        return {"status": 200, "headers": [["Content-Type", "application/json"]], "body": '{"data": [{"index": 0'}
    return None


def misalign(entries: list[dict], fault: str | None, count: int) -> list[dict]:
    """Applies a fault that concerns the rows or hits themselves."""
    if fault == "shuffled":
        return list(reversed(entries))
    if not entries:
        return entries
    if fault == "out-of-range":
        entries[-1]["index"] = count + 2
    elif fault == "duplicate":
        entries[-1]["index"] = entries[0]["index"]
    elif fault == "fewer":
        entries = entries[:-1]
    return entries


def embeddings(body: dict) -> dict:
    texts = body["input"]
    fault = requested_fault(texts)
    refusal = transport_fault(fault)
    if refusal:
        return refusal
    width = max(int(body.get("dimensions", 3)), 3)
    rows = [{"object": "embedding", "index": index,
             "embedding": [float(len(text)), float(index), 0.5] + [0.25] * (width - 3)}
            for index, text in enumerate(texts)]
    rows = misalign(rows, fault, len(texts))
    return {"json": {"object": "list", "data": rows, "model": body.get("model", ""),
                     "usage": {"total_tokens": sum(len(text) for text in texts)}}}


def relevance(query: str, document: str) -> float:
    words = set(query.lower().split())
    if not words:
        return 0.0
    return len(words & set(document.lower().split())) / len(words)


def rerank(body: dict, service: str) -> dict:
    query, documents = body["query"], body["documents"]
    fault = requested_fault([query] + documents)
    refusal = transport_fault(fault)
    if refusal:
        return refusal
    count = body.get("top_k" if service == "voyage" else "top_n", len(documents))
    order = sorted(range(len(documents)), key=lambda index: (-relevance(query, documents[index]), index))
    hits: list[dict[str, Any]] = [{"index": index, "relevance_score": relevance(query, documents[index])}
                                  for index in order[:count]]
    hits = misalign(hits, fault, len(documents))
    usage = {"total_tokens": len(query) + sum(len(document) for document in documents)}
    if service == "cohere":
        return {"json": {"id": "rerank-fake", "results": hits, "meta": {"billed_units": {"search_units": 1}}}}
    if service == "jina":
        return {"json": {"model": body.get("model", ""), "usage": usage, "results": hits}}
    return {"json": {"object": "list", "data": hits, "model": body.get("model", ""), "usage": usage}}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    headers = {name.lower(): value for name, value in request["headers"]}
    if not headers.get("authorization", "").startswith("Bearer "):
        return {"status": 401, "json": {"detail": "missing bearer token"}}
    path = request["path"]
    try:
        body = request.json_body
        if path.endswith("/embeddings"):
            return embeddings(body)
        if path.endswith("/v2/rerank"):
            return rerank(body, "cohere")
        if path.endswith("/rerank"):
            return rerank(body, "voyage" if "top_k" in body else "jina")
    except (ValueError, KeyError, TypeError, AttributeError):
        return {"status": 400, "json": {"detail": "invalid request body"}}
    return {"status": 404, "json": {"detail": f"unknown path {path}"}}


if __name__ == "__main__":
    http_fake.main(default_reply)
