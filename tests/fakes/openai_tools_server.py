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
openai_server.py. A planned turn asked for as a stream is streamed: the
reply's text word by word (each word with the space before it), then each
tool call whole in one piece, then the finish reason with the usage.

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
    if "status" in plan:
        return {"status": plan["status"], "json": {"error": {"message": plan.get("message", "refused")}},
                "head_delay_ms": plan.get("delay_ms", 0)}
    reply = planned_turn(plan, messages, body.get("model", ""))
    reply["head_delay_ms"] = plan.get("delay_ms", 0)
    return reply


def planned_turn(plan: dict, messages: list[dict], model: str) -> dict:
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


def streamed(reply: dict) -> dict:
    """The event stream of a whole planned reply."""
    body = reply["json"]
    choice = body["choices"][0]
    message = choice["message"]
    words = (message.get("content") or "").split(" ")
    events = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": word if index == 0 else " " + word}}]}
              for index, word in enumerate(words) if word or index == 0]
    for index, call in enumerate(message.get("tool_calls") or []):
        events.append({"choices": [{"index": 0, "delta": {"tool_calls": [dict(call, index=index)]}}]})
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": choice["finish_reason"]}],
                   "usage": body["usage"], "model": body["model"]})
    return {"headers": [["Content-Type", "text/event-stream"]], "pieces": http_fake.sse_pieces(events)}


def default_reply(request: http_fake.RecordedRequest) -> dict:
    if request["path"].endswith("/chat/completions"):
        try:
            reply = planned_reply(request)
            if reply is not None and "json" in reply and request.json_body.get("stream"):
                reply = streamed(reply)
        except (ValueError, KeyError, TypeError, AttributeError):
            return {"status": 400, "json": {"error": {"message": "invalid request body"}}}
        if reply is not None:
            return reply
    return openai_server.default_reply(request)


if __name__ == "__main__":
    http_fake.main(default_reply)
