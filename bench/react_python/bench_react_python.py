"""A 200-turn ReAct run from Python (ReactAgent.invoke with max_iterations=200
and a FunctionTool) against a fast local server whose every reply asks for
one tool call, beside a Python loop that replays the same exchanges by hand:
http.client over one kept-alive connection, json.dumps of the growing
conversation with the tool list, json.loads of each reply, the tool's
arguments read and the function called, its result appended as a tool
message."""
import http.client
import json
import pathlib

from harness import Result, best_seconds, with_local_server

import tarnwick
from tarnwick.agents import ReactAgent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import tool

TURNS = 200
SERVER = pathlib.Path(tarnwick.__file__).resolve().parent.parent / "bench" / "react_bench_server"
USER = "Add one and two, again and again."


def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


def run() -> list[Result]:
    return with_local_server([str(SERVER)], measure)


def measure(port: int) -> list[Result]:
    chat = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    agent = ReactAgent(chat, [tool(add)], max_iterations=TURNS)
    connection = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}
    tools = [{"type": "function", "function": {"name": "add", "description": "Add two integers.", "parameters": {
        "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}, "required": ["a", "b"],
        "type": "object"}}}]
    functions = {"add": add}

    def by_hand() -> list:
        messages = [{"role": "user", "content": USER}]
        for _ in range(TURNS):
            body = json.dumps({"model": "gpt-4o-mini", "messages": messages, "tools": tools})
            connection.request("POST", "/v1/chat/completions", body, headers)
            reply = json.loads(connection.getresponse().read())
            message = reply["choices"][0]["message"]
            messages.append(message)
            for call in message.get("tool_calls") or []:
                arguments = json.loads(call["function"]["arguments"])
                result = functions[call["function"]["name"]](**arguments)
                messages.append({"role": "tool", "content": json.dumps(result), "tool_call_id": call["id"]})
        return messages

    ours_messages = agent.invoke(USER)["messages"]
    theirs = by_hand()
    assert len(ours_messages) == len(theirs) == 1 + 2 * TURNS
    assert ours_messages[-1]["content"] == theirs[-1]["content"] == "3"

    ours_ms = best_seconds(lambda: agent.invoke(USER), repeats=5) * 1e3
    baseline_ms = best_seconds(by_hand, repeats=5) * 1e3
    connection.close()
    return [Result(f"ReactAgent.invoke, {TURNS} turns with a FunctionTool", "ms/run", ours_ms,
                   "http.client + json replay of the same exchanges", baseline_ms)]
