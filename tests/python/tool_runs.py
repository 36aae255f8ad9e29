"""Runs tools the way a model does: a ReactAgent over the fake OpenAI service
(tests/fakes/openai_tools_server.py) that asks for one turn of tool calls,
run side by side, and reads back what each call returned."""
import json

from tarnwick.agents import ReactAgent


class ToolError(Exception):
    """A call that failed: its text is what the model read after "error: "."""


def outcome(content: str):
    if content.startswith("error: "):
        return ToolError(content[len("error: "):])
    return json.loads(content)


def run_calls(chat, tool, *arguments) -> list:
    """The outcome of each call, in call order: a result value or a ToolError."""
    plan = json.dumps({"plan": [[{"name": tool.name, "arguments": each} for each in arguments]], "answer": "done"})
    messages = ReactAgent(chat, [tool]).invoke(plan)["messages"]
    return [outcome(message["content"]) for message in messages if message["role"] == "tool"]


def run_call(chat, tool, arguments):
    """The result of one call; raises its ToolError."""
    [result] = run_calls(chat, tool, arguments)
    if isinstance(result, ToolError):
        raise result
    return result
