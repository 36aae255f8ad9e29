"""Fake model services for the chat tests: each runs as a child process
(tests/fakes), so that its Python code never competes with the test for the
interpreter lock, and is scripted and inspected over its control endpoints."""
from __future__ import annotations

import json

import pytest

from fake_servers import FakeServer


def service_fixtures(program: str = "openai_server.py"):
    """The fixtures `service` (one fake of `program` for the tests of a module)
    and `fake` (that service with nothing recorded or scripted), for a test
    module to bind: `service, fake = service_fixtures("anthropic_server.py")`."""

    @pytest.fixture(scope="module")
    def service():
        started = FakeServer(program)
        yield started
        started.close()

    @pytest.fixture
    def fake(service):
        service.reset()
        return service

    return service, fake


# The fake OpenAI service.
service, fake = service_fixtures()


def header(request: dict, name: str):
    """The value of a recorded request's header `name` (lower case), or None."""
    return next((value for key, value in request["headers"] if key.lower() == name), None)


def completion(text="Hi", finish_reason="stop", usage=(5, 4, 9), tool_calls=None, model="gpt-test") -> dict:
    """A scripted whole chat-completion reply."""
    message = {"role": "assistant", "content": text}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return {"json": {
        "id": "chatcmpl-1", "object": "chat.completion", "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason}],
        "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": usage[2]},
    }}


def sse(*events, delay_ms: int = 0, done: bool = True, **reply) -> dict:
    """A scripted event-stream reply, one event per piece (a str is sent as it is)."""
    pieces = [{"data": f"data: {event if isinstance(event, str) else json.dumps(event)}\n\n", "delay_ms": delay_ms}
              for event in events]
    if done:
        pieces.append({"data": "data: [DONE]\n\n", "delay_ms": delay_ms})
    return {"headers": [["Content-Type", "text/event-stream"]], "pieces": pieces, **reply}


def chunk(delta: dict, finish_reason=None, usage=None) -> dict:
    """One chat-completion chunk of a stream."""
    event = {"choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
    if usage is not None:
        event["usage"] = usage
    return event
