"""What the agent tests share: a chat model over the scripted fake tools
server (the `fake` fixture of the test module), two small tools, and the
plan a scripted run follows."""
import json

import pytest

from tarnwick.providers import OpenAIChat
from tarnwick.tools import tool


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


@pytest.fixture(scope="module")
def planner(service):
    """The chat model over the fake tools server, shared by a module's tests
    (for fixtures that are themselves module-wide)."""
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=service.url + "/v1")


@tool
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


@tool
def shout(text: str) -> str:
    """Upper-case a text."""
    return text.upper()


def plan(*turns, answer="done") -> str:
    return json.dumps({"plan": [list(turn) for turn in turns], "answer": answer})
