"""A fake of the OpenAI chat-completions API that plays tool-calling turns,
on top of http_fake.FakeServer (scripted replies still come first).

Without a scripted reply, a conversation whose first user message is a JSON
plan drives the reply:

    {"plan": [[{"name": "add", "arguments": {"a": 1}}, ...], ...], "answer": "done"}

Turn k of the conversation (k = the number of assistant messages it already
holds) asks for the calls of plan[k], with the ids "call_<k>_<i>"; once the
plan is played, the reply is the answer followed by " | " and the contents of
the tool messages that end the conversation, joined by "; ". A plan entry
"forever" in place of the list of turns asks for the first call of
"forever_call" on every turn. Any other conversation gets the plain reply of
openai_server.py.

Run as a program it prints "PORT <n>" and serves until standard input closes.
"""
from __future__ import annotations

import json

import http_fake
import openai_server


def completion(message: dict, finish_reason: str, model: str) -> dict:
    return {"json": {
        "id": "chatcmpl-tools", "object": "chat.completion", "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 4, "total_tokens": 9},
    }}


def tool_calls_message(turn: int, calls: list[dict]) -> dict:
    return {"role": "assistant", "content": None, "tool_calls": [
        {"id": f"call_{turn}_{index}", "type": "function",
         "function": {"name": call["name"], "arguments": json.dumps(call.get("arguments", {}))}}
        for index, call in enumerate(calls)]}


def plan_of(messages: list[dict]) -> dict | None:
    first_user = next((message for message in messages if message.get("role") == "user"), None)
    if first_user is None or not isinstance(first_user.get("content"), str):
        return None
    try:
        plan = json.loads(first_user["content"])
    except json.JSONDecodeError:
        return None
    return plan if isinstance(plan, dict) and "plan" in plan else None


def planned_reply(request: http_fake.RecordedRequest) -> dict | None:
    body = request.json_body
    messages = body.get("messages", [])
    plan = plan_of(messages)
    if plan is None:
        return None
    model = body.get("model", "")
    turn = sum(1 for message in messages if message.get("role") == "assistant")
    if plan["plan"] == "forever":
        return completion(tool_calls_message(turn, [plan["forever_call"]]), "tool_calls", model)
    if turn < len(plan["plan"]):
        return completion(tool_calls_message(turn, plan["plan"][turn]), "tool_calls", model)
    results = []
    for message in reversed(messages):
        if message.get("role") != "tool":
            break
        results.insert(0, message.get("content", ""))
    text = plan.get("answer", "") + (" | " + "; ".join(results) if results else "")
    return completion({"role": "assistant", "content": text}, "stop", model)


def default_reply(request: http_fake.RecordedRequest) -> dict:
    if request["path"].endswith("/chat/completions"):
        try:
            reply = planned_reply(request)
        except (ValueError, KeyError, TypeError, AttributeError):
            return {"status": 400, "json": {"error": {"message": "invalid request body"}}}
        if reply is not None:
            return reply
    return openai_server.default_reply(request)


if __name__ == "__main__":
    http_fake.main(default_reply)
