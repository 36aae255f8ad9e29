"""tarnwick.tools.VirtualFilesystemTool and PlanningTool: the Python classes,
and the state an agent's run leaves in them (the actions themselves are
checked natively, tests/native/tools/workspace)."""
import json

import pytest

from chat_fakes import service_fixtures
from tarnwick.agents import ReactAgent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import PlanningTool, VirtualFilesystemTool

service, fake = service_fixtures("openai_tools_server.py")


def plan(*turns, answer="done") -> str:
    return json.dumps({"plan": [list(turn) for turn in turns], "answer": answer})


def test_surface():
    assert VirtualFilesystemTool.__text_signature__ == "(max_total_bytes=0)"
    assert "0 means unlimited" in VirtualFilesystemTool.__doc__
    assert "concurrent runs see" in VirtualFilesystemTool.__doc__
    assert VirtualFilesystemTool.snapshot.__doc__.endswith("Snapshot the filesystem as `{path: content}`.")
    assert PlanningTool.__text_signature__ == "()"
    assert PlanningTool.snapshot.__doc__.endswith(
        "Snapshot the current plan as a list of dicts. Useful for inspection\noutside the tool-call protocol.")
    files, todos = VirtualFilesystemTool(), PlanningTool()
    assert (files.name, todos.name) == ("vfs", "planning")
    assert repr(files) == "VirtualFilesystemTool(files=0, bytes=0)"
    assert repr(todos) == "PlanningTool(items=0)"
    assert files.snapshot() == {} and files.total_bytes() == 0
    assert todos.snapshot() == [] and todos.clear() == 0


@pytest.mark.parametrize("value, exception", [(-1, OverflowError), (2 ** 64, OverflowError), ("10", TypeError)])
def test_max_total_bytes_is_an_unsigned_count(value, exception):
    with pytest.raises(exception):
        VirtualFilesystemTool(value)


def test_an_agent_run_leaves_its_files_and_todos_readable(fake):
    chat = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    files, todos = VirtualFilesystemTool(max_total_bytes=8), PlanningTool()
    agent = ReactAgent(chat, [files, todos])
    result = agent.invoke(plan(
        [{"name": "vfs", "arguments": {"action": "write", "path": "b\\x.txt", "content": "h\u00e9!"}},
         {"name": "vfs", "arguments": {"action": "write", "path": "a", "content": "1"}},
         {"name": "planning", "arguments": {"action": "add", "items": ["one", "two"]}}],
        [{"name": "vfs", "arguments": {"action": "append", "path": "a", "content": "too long"}},
         {"name": "planning", "arguments": {"action": "set_status", "id": 2, "status": "doing"}}]))
    assert result["messages"][6]["content"] == "error: invalid input: vfs: total size cap exceeded (8 bytes max)"
    assert files.snapshot() == {"a": "1", "b/x.txt": "h\u00e9!"}
    assert list(files.snapshot()) == ["a", "b/x.txt"]
    assert files.total_bytes() == 5
    assert repr(files) == "VirtualFilesystemTool(files=2, bytes=5)"
    items = todos.snapshot()
    assert [(item["id"], item["content"], item["status"]) for item in items] == [(1, "one", "pending"),
                                                                               (2, "two", "in_progress")]
    assert list(items[0]) == ["content", "created_at_ms", "id", "status", "updated_at_ms"]
    assert items[1]["updated_at_ms"] >= items[1]["created_at_ms"] > 0
    assert repr(todos) == "PlanningTool(items=2)"
    assert todos.clear() == 2 and todos.snapshot() == []
