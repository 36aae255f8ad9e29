"""tarnwick.tools: FunctionTool and the tool decorator. The schemas and the
calls are observed where they matter, through a ReactAgent against the fake
OpenAI service (tests/fakes/openai_tools_server.py)."""
import json
import sys
from typing import Any, Dict, List, Literal, Optional

import pytest

import tarnwick
import tarnwick.tools
from chat_fakes import service_fixtures
from tarnwick.agents import ReactAgent
from tarnwick.providers import OpenAIChat
from tarnwick.tools import FunctionTool, tool

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def plan(*turns, answer="done") -> str:
    return json.dumps({"plan": [list(turn) for turn in turns], "answer": answer})


def offered_tools(fake) -> list[dict]:
    """The function definitions of the first request the fake received."""
    return [entry["function"] for entry in fake.bodies()[0]["tools"]]


def run_calls(chat, tools, *calls) -> list[str]:
    """Runs one turn that asks for `calls` and returns the tool results, in call order."""
    result = ReactAgent(chat, tools).invoke(plan(calls))
    return [message["content"] for message in result["messages"] if message["role"] == "tool"]


def test_module_holds_the_classes_built_so_far():
    assert tarnwick.tools.__all__[0] == "FunctionTool" and tarnwick.tools.__all__[-1] == "tool"
    assert all(getattr(tarnwick.tools, name).__module__ == "tarnwick.tools" for name in tarnwick.tools.__all__)
    assert FunctionTool.__module__ == "tarnwick.tools"
    assert FunctionTool.__doc__ == "Wraps a Python callable with a tool schema. Pass to `ReactAgent` as a tool."
    assert FunctionTool.__text_signature__ == "(name, description, parameters, func)"
    assert tool.__text_signature__ == "(func, name=None)"
    assert tool.__doc__.startswith("Turns a Python function into a `FunctionTool` for the agents.")


@pytest.mark.parametrize("parameters, offered", [
    ({"type": "object", "properties": {"q": {"type": "string"}}}, {"type": "object", "properties": {"q": {"type": "string"}}}),
    ('{"type": "object"}', {"type": "object"}),
    ("[1, 2]", [1, 2]),
    (type("Schema", (dict,), {})(type="object"), {"type": "object"}),
])
def test_function_tool_offers_its_schema_as_given(fake, chat, parameters, offered):
    search = FunctionTool("search", "Search the web.", parameters, lambda **kwargs: "ok")
    assert (search.name, repr(search)) == ("search", "FunctionTool(name='search')")
    ReactAgent(chat, [search]).invoke("hi")
    assert offered_tools(fake) == [{"name": "search", "description": "Search the web.", "parameters": offered}]


@pytest.mark.parametrize("arguments, exception, message", [
    (("t", "d", 7, print), ValueError, r"^parameters must be a dict or a JSON string$"),
    (("t", "d", ["a"], print), ValueError, r"^parameters must be a dict or a JSON string$"),
    (("t", "d", "{not json", print), ValueError, r"^bad JSON schema: "),
    (("t", "d", {1: "x"}, print), TypeError, None),
    ((7, "d", {}, print), TypeError, r"^argument 'name': "),
    (("t", None, {}, print), TypeError, r"^argument 'description': "),
])
def test_function_tool_refuses_bad_arguments(arguments, exception, message):
    with pytest.raises(exception, match=message):
        FunctionTool(*arguments)


@pytest.mark.parametrize("subject", [print, "search", None, {"name": "x"}, FunctionTool])
def test_the_tool_extractor_refuses_what_is_no_tool_object(subject):
    import tarnwick_testing as probes

    with pytest.raises(ValueError, match=r"^expected a tarnwick\.tools tool \(FunctionTool, BraveSearchTool, \.\.\.\)$"):
        probes.extract_tool_name(subject)


def test_tool_objects_are_not_callable():
    @tool
    def search(query: str) -> str:
        return query

    assert isinstance(search, FunctionTool)
    with pytest.raises(TypeError):
        search("x")
    with pytest.raises(TypeError, match="missing"):
        tool(name="x")
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        tool(print, name=3)


def search(query: str, limit: int = 10):
    """Search the docs for `query`."""


def paragraphs(a):
    """First line.

    More text that is not part of the description."""


def blank_doc(a):
    """   """


def indented_separator(a):
    """First part.
    \n    Second part."""


def stars(*args, **kwargs):
    pass


def keyword_only(a: float, *, b: bool, c: dict = None, **rest):
    pass


def typed(a: Optional[int], b: list, c: List[str], d: Dict[str, int], e: tuple, f: set, g: frozenset, h: bytes,
          i: Literal["x"], j: Any, k: "int", m, n: Optional[list] = None, o: Optional[None] = None):
    pass


def no_doc(x):
    pass


no_doc.__doc__ = None


@pytest.mark.parametrize("function, name, expected", [
    (search, None, {"name": "search", "description": "Search the docs for `query`.", "parameters": {
        "properties": {"limit": {"type": "integer"}, "query": {"type": "string"}}, "required": ["query"],
        "type": "object"}}),
    (search, "lookup", {"name": "lookup", "description": "Search the docs for `query`.", "parameters": {
        "properties": {"limit": {"type": "integer"}, "query": {"type": "string"}}, "required": ["query"],
        "type": "object"}}),
    (paragraphs, None, {"name": "paragraphs", "description": "First line.", "parameters": {
        "properties": {"a": {"type": "string"}}, "required": ["a"], "type": "object"}}),
    (blank_doc, None, {"name": "blank_doc", "description": "blank_doc", "parameters": {
        "properties": {"a": {"type": "string"}}, "required": ["a"], "type": "object"}}),
    (no_doc, None, {"name": "no_doc", "description": "no_doc", "parameters": {
        "properties": {"x": {"type": "string"}}, "required": ["x"], "type": "object"}}),
    # From 3.13 the compiler strips a docstring's indentation: the line of
    # spaces is empty then, and ends the first paragraph.
    (indented_separator, None, {"name": "indented_separator",
                                "description": "First part." if sys.version_info >= (3, 13) else
                                "First part.\n    \n    Second part.",
                                "parameters": {"properties": {"a": {"type": "string"}}, "required": ["a"],
                                               "type": "object"}}),
    (stars, None, {"name": "stars", "description": "stars", "parameters": {
        "properties": {}, "required": [], "type": "object"}}),
    (keyword_only, None, {"name": "keyword_only", "description": "keyword_only", "parameters": {
        "properties": {"a": {"type": "number"}, "b": {"type": "boolean"}, "c": {"type": "object"}},
        "required": ["a", "b"], "type": "object"}}),
    (typed, None, {"name": "typed", "description": "typed", "parameters": {
        "properties": {
            "a": {"type": "integer"}, "b": {"items": {}, "type": "array"}, "c": {"items": {}, "type": "array"},
            "d": {"type": "object"}, "e": {"items": {}, "type": "array"}, "f": {"items": {}, "type": "array"},
            "g": {"items": {}, "type": "array"}, "h": {"type": "string"}, "i": {"type": "string"},
            "j": {"type": "string"}, "k": {"type": "string"}, "m": {"type": "string"},
            "n": {"items": {}, "type": "array"}, "o": {"type": "string"}},
        "required": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "m"], "type": "object"}}),
])
def test_tool_derives_the_schema_from_signature_and_docstring(fake, chat, function, name, expected):
    derived = tool(function) if name is None else tool(function, name=name)
    assert repr(derived) == f"FunctionTool(name='{expected['name']}')"
    ReactAgent(chat, [derived]).invoke("hi")
    assert offered_tools(fake) == [expected]


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the | form of unions")
def test_a_pipe_union_is_a_string_but_optional_is_its_member_until_the_two_are_one(fake, chat):
    def both(a: int | None, b: Optional[int]):
        pass

    ReactAgent(chat, [tool(both)]).invoke("hi")
    # From 3.14 `int | None` is typing's Union itself, so it reads as Optional does.
    pipe = {"type": "integer"} if sys.version_info >= (3, 14) else {"type": "string"}
    assert offered_tools(fake)[0]["parameters"]["properties"] == {"a": pipe, "b": {"type": "integer"}}


def test_postponed_annotations_are_all_strings(fake, chat):
    namespace = {}
    exec("from __future__ import annotations\ndef count(n: int, items: list, flag: bool = False):\n    pass\n",
         namespace)
    ReactAgent(chat, [tool(namespace["count"])]).invoke("hi")
    assert offered_tools(fake)[0]["parameters"]["properties"] == {
        "flag": {"type": "string"}, "items": {"type": "string"}, "n": {"type": "string"}}


@pytest.mark.parametrize("subject, exception", [(max, ValueError), (42, TypeError)])
def test_tool_passes_the_signature_errors_on(subject, exception):
    with pytest.raises(exception):
        tool(subject)


class NotACoroutine:
    def __await__(self):
        return iter([])


@pytest.mark.parametrize("function, arguments, expected", [
    (lambda query: f"found {query}", {"query": "cats"}, "found cats"),
    (lambda text: f"got {text!r}", "plain", "got 'plain'"),
    (lambda: "no arguments", {}, "no arguments"),
    (lambda **kwargs: kwargs, {"b": [1, {"c": None}], "a": True}, '{"a":true,"b":[1,{"c":null}]}'),
    (lambda **kwargs: [sorted(kwargs)], {"b": 1, "a": 2}, '[["a","b"]]'),
    (lambda: (1, 2), {}, "(1, 2)"),
    (lambda: None, {}, "null"),
    (lambda: {"z": 1.5, "a": [True]}, {}, '{"a":[true],"z":1.5}'),
    (lambda: 7, {}, "7"),
    (lambda: 1 / 0, {}, "error: other: tool `subject` failed: ZeroDivisionError: division by zero"),
    (lambda query: query, {"other": 1}, "error: other: tool `subject` failed: TypeError: <lambda>() got an unexpected "
                                        "keyword argument 'other'"),
    # asyncio.run takes any awaitable from 3.14; before, only a coroutine.
    (lambda: NotACoroutine(), {}, "null" if sys.version_info >= (3, 14) else
     "error: other: tool `subject` failed: ValueError: a coroutine was expected, got "),
])
def test_function_tool_calls_the_function_with_the_models_arguments(fake, chat, function, arguments, expected):
    subject = FunctionTool("subject", "d", {}, function)
    [result] = run_calls(chat, [subject], {"name": "subject", "arguments": arguments})
    assert result.startswith(expected) if expected.endswith("got ") else result == expected


def test_texts_holding_nul_reach_the_model_whole(fake, chat, tmp_path):
    from tarnwick.tools import CalculatorTool, ShellTool

    def fails():
        raise RuntimeError("before\x00after")

    results = run_calls(chat, [FunctionTool("subject", "d", {}, fails), CalculatorTool(),
                               ShellTool(str(tmp_path), ["printf"])],
                        {"name": "subject", "arguments": {}},
                        {"name": "calculator", "arguments": {"expression": "1 +\x00 2"}},
                        {"name": "shell", "arguments": {"command": "print\x00f"}})
    assert results[0] == "error: other: tool `subject` failed: RuntimeError: before\x00after"
    assert results[1].startswith("error: invalid input: calculator: ") and "\x00" in results[1]
    assert results[2] == "error: invalid input: shell: 'print\x00f' is not in the allowlist (1 entries)"
    # Raised in Python, the text stays whole too.
    from tarnwick.graph import StateGraph
    graph = StateGraph()
    graph.add_node("node", lambda state: fails())
    graph.set_entry("node")
    with pytest.raises(RuntimeError) as raised:
        graph.compile().invoke({})
    assert str(raised.value).endswith("RuntimeError: before\x00after")


def test_an_async_function_is_run_to_completion(fake, chat):
    import asyncio

    @tool
    async def slow_add(a: int, b: int) -> int:
        await asyncio.sleep(0.01)
        return a + b

    assert run_calls(chat, [slow_add], {"name": "slow_add", "arguments": {"a": 2, "b": 3}}) == ["5"]

    # Also when the caller runs an event loop of its own: the run then leaves its thread.
    async def main():
        return run_calls(chat, [slow_add], {"name": "slow_add", "arguments": {"a": 4, "b": 5}})

    assert asyncio.run(main()) == ["9"]


def test_arguments_of_any_depth_reach_the_function_or_fail_cleanly(fake, chat):
    deep = current = {}
    for _ in range(120):
        current["n"] = {}
        current = current["n"]

    def depth(**value):
        count = 0
        while value:
            value, count = value["n"], count + 1
        return count

    subject = FunctionTool("depth", "d", {}, depth)
    assert run_calls(chat, [subject], {"name": "depth", "arguments": deep}) == ["120"]


def test_a_function_that_refers_to_its_own_tool_is_collected():
    import gc
    import weakref

    class Box:
        tool = None

    box = Box()

    def refers_back():
        return box.tool

    box.tool = FunctionTool("refers_back", "d", {}, refers_back)
    decorated = tool(refers_back)
    reference = weakref.ref(box)
    del box, refers_back, decorated
    gc.collect()
    assert reference() is None
