"""McpClient against the MCP reference servers from npm, started through
npx (so the server is a grandchild of ours), installed by scripts/install-deps
under build/deps/npm."""
import os
import pathlib
import sys

import pytest

from tarnwick.mcp import McpClient

NPM_PREFIX = str(pathlib.Path(__file__).resolve().parents[2] / "build" / "deps" / "npm")


def npx(program, *args, **options):
    return McpClient.connect_stdio("npx", ["--prefix", NPM_PREFIX, "--no-install", program, *args], **options)


@pytest.fixture(scope="module")
def everything():
    return npx("mcp-server-everything", "stdio")


def text_of(result):
    return result["content"][0]["text"]


def test_the_everything_server_lists_and_calls(everything):
    names = [tool["name"] for tool in everything.list_tools()]
    assert {"echo", "get-sum", "get-env"} <= set(names)
    assert "hi" in text_of(everything.call_tool("echo", {"message": "hi"}))
    assert "42" in text_of(everything.call_tool("get-sum", {"a": 40, "b": 2}))


def test_a_grandchild_server_sees_only_the_minimal_environment(everything, monkeypatch):
    os.environ.setdefault("HOME", "/root")
    seen = text_of(everything.call_tool("get-env", {}))
    assert "TARNWICK_TEST_SECRET" not in seen
    monkeypatch.setenv("TARNWICK_TEST_SECRET", "s3cret")
    fresh = npx("mcp-server-everything", "stdio", env={"GIVEN_BY_CALLER": "yes"})
    seen = text_of(fresh.call_tool("get-env", {}))
    assert "s3cret" not in seen and "GIVEN_BY_CALLER" in seen


def test_the_filesystem_server_reads_within_its_root(tmp_path):
    (tmp_path / "note.txt").write_text("remote hello")
    client = npx("mcp-server-filesystem", str(tmp_path))
    tools = {tool.name: tool for tool in client.tools()}
    assert "read_text_file" in tools or "read_file" in tools
    name = "read_text_file" if "read_text_file" in tools else "read_file"
    assert "remote hello" in text_of(client.call_tool(name, {"path": str(tmp_path / "note.txt")}))
    outside = client.call_tool(name, {"path": "/etc/passwd"})
    assert outside.get("isError") is True


def test_a_long_operation_amid_the_servers_notifications():
    # With its simulated logging on, the server sends log messages (and a
    # list change) on its own, before and during the call; they are
    # notifications, never taken for the reply, and change nothing. Progress
    # reports need a progress token, which calls do not send.
    client = npx("mcp-server-everything", "stdio")
    assert "Started simulated" in text_of(client.call_tool("toggle-simulated-logging", {}))
    result = client.call_tool("trigger-long-running-operation", {"duration": 1, "steps": 2})
    assert text_of(result) == "Long running operation completed. Duration: 1 seconds, Steps: 2."
    assert "42" in text_of(client.call_tool("get-sum", {"a": 40, "b": 2}))
