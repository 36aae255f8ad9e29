"""The event streams of the agents (ReactAgent.stream and stream_tokens,
TextReActAgent and its stream) against the fake OpenAI service that plays
tool-calling turns (tests/fakes/openai_tools_server.py)."""
import gc
import json
import threading
import time

import pytest

from chat_fakes import chunk, completion, service_fixtures, sse
from tarnwick.agents import AgentEventStream, ReactAgent, TextReActAgent, TextReactEventStream
from tarnwick.tools import FunctionTool, tool
from agent_fixtures import chat, add, plan  # noqa: F401 - chat is a fixture

service, fake = service_fixtures("openai_tools_server.py")

GENERAL_TOOLS_TEXT = ("tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, "
                      "DuckDuckGoSearchTool, CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, "
                      "ListDirectoryTool, ShellTool, SqliteQueryTool, WhisperTranscribeTool, DalleImageTool, "
                      "TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, or McpTool")


@tool
def nap(seconds: float) -> str:
    """Sleep a while."""
    time.sleep(seconds)  # releases the interpreter lock
    return f"slept {seconds}"


def broken(**kwargs):
    raise KeyError("gone")


def forever() -> str:
    return json.dumps({"plan": "forever", "forever_call": {"name": "add", "arguments": {"a": 1, "b": 1}}})


def types(events):
    return [event["type"] for event in events]


def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not condition():
        time.sleep(0.02)
    return condition()


# ---- ReactAgent.stream ---------------------------------------------------

def test_an_answer_at_once_and_the_end_of_the_stream(fake, chat):
    stream = ReactAgent(chat, [add], system_prompt="Be brief.").stream("hi")
    assert isinstance(stream, AgentEventStream) and iter(stream) is stream
    events = list(stream)
    assert events == [
        {"type": "iteration_start", "iteration": 1},
        {"type": "llm_message", "message": {"role": "assistant", "content": "Hello from the fake"}},
        {"type": "final", "iterations": 1, "messages": [{"role": "user", "content": "hi"},
                                                         {"role": "assistant", "content": "Hello from the fake"}]},
    ]
    for _ in range(2):
        with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
            next(stream)
    # The prompt leads the request only.
    assert fake.bodies()[0]["messages"][0] == {"role": "system", "content": "Be brief."}


def test_tool_turns_announce_every_call_first_and_tell_the_story_of_invoke(fake, chat):
    agent = ReactAgent(chat, [nap, add, FunctionTool("broken", "fails", {}, broken)])
    user = plan([{"name": "nap", "arguments": {"seconds": 0.5}}, {"name": "nap", "arguments": {"seconds": 0.01}},
                 {"name": "missing"}, {"name": "broken"}])
    events = list(agent.stream(user))
    assert types(events[:6]) == ["iteration_start", "llm_message"] + ["tool_call_start"] * 4
    assert [event["call_id"] for event in events[2:6]] == ["call_0_0", "call_0_1", "call_0_2", "call_0_3"]
    assert events[2]["arguments"] == '{"seconds":0.5}' and events[4]["arguments"] == "{}"
    results = events[6:10]
    assert types(results) == ["tool_call_result"] * 4
    # Results come as the calls finish: the long nap last.
    assert results[-1]["call_id"] == "call_0_0" and results[-1]["result"] == "slept 0.5"
    by_id = {event["call_id"]: event for event in results}
    assert by_id["call_0_1"]["result"] == "slept 0.01" and by_id["call_0_1"]["is_error"] is False
    assert by_id["call_0_2"]["result"] == "error: unknown tool `missing`" and by_id["call_0_2"]["is_error"] is True
    assert by_id["call_0_3"]["result"] == "error: other: tool `broken` failed: KeyError: 'gone'"
    assert by_id["call_0_3"]["is_error"] is True
    assert all(type(event["duration_ms"]) is int and event["duration_ms"] >= 0 for event in results)
    assert by_id["call_0_0"]["duration_ms"] >= 500
    assert types(events[10:]) == ["iteration_start", "llm_message", "final"]
    # The conversation is the one invoke returns: tool results in call order.
    assert events[-1]["messages"] == agent.invoke(user)["messages"]
    assert [message.get("tool_call_id") for message in events[-1]["messages"][2:6]] == [
        "call_0_0", "call_0_1", "call_0_2", "call_0_3"]


@pytest.mark.parametrize("cap", [0, 3, 20])
def test_the_cap_alone_ends_a_stream(fake, chat, cap):
    events = list(ReactAgent(chat, [add], max_iterations=cap).stream(forever()))
    last = events[-1]
    assert last["type"] == "max_iterations_reached" and last["iterations"] == cap
    assert len(last["messages"]) == 1 + 2 * cap
    assert types(events).count("iteration_start") == cap
    assert len(fake.requests()) == cap


def test_a_failed_model_call_is_the_last_item(fake, chat):
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    stream = ReactAgent(chat, [add]).stream("hi")
    assert next(stream) == {"type": "iteration_start", "iteration": 1}
    with pytest.raises(RuntimeError, match=r"^model error: provider error: 500"):
        next(stream)
    with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
        next(stream)


def test_streams_of_one_agent_are_independent(fake, chat):
    agent = ReactAgent(chat, [add])
    first = agent.stream(plan([{"name": "add", "arguments": {"a": 1, "b": 2}}], answer="one"))
    second = agent.stream(plan([{"name": "add", "arguments": {"a": 3, "b": 4}}], answer="two"))
    assert list(second)[-1]["messages"][-1]["content"] == "two | 7"
    assert list(first)[-1]["messages"][-1]["content"] == "one | 3"


def test_a_second_reader_is_refused_while_one_waits(fake, chat):
    fake.script(completion("late", usage=(1, 1, 2)) | {"head_delay_ms": 800})
    stream = ReactAgent(chat, [add]).stream("hi")
    assert next(stream)["type"] == "iteration_start"
    reader = threading.Thread(target=lambda: next(stream))
    reader.start()

    def reader_holds_it():
        try:
            iter(stream)
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            return True
        return False

    assert wait_until(reader_holds_it)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(stream)
    reader.join()
    assert types(stream) == ["final"]


def test_a_reply_that_asks_for_tools_without_naming_any_ends_the_run(fake, chat):
    fake.script(completion("nothing to call", finish_reason="tool_calls"),
                completion("nothing to call", finish_reason="tool_calls"))
    agent = ReactAgent(chat, [add])
    events = list(agent.stream("hi"))
    assert types(events) == ["iteration_start", "llm_message", "final"]
    assert events[-1]["messages"] == agent.invoke("hi")["messages"]


def test_dropping_a_stream_abandons_its_run(fake, chat):
    fake.script(completion("never read") | {"head_delay_ms": 30000})
    stream = ReactAgent(chat, [add]).stream("hi")
    assert next(stream)["type"] == "iteration_start"
    assert wait_until(lambda: len(fake.requests()) == 1)
    del stream
    gc.collect()
    [request] = fake.requests()

    def closed():
        return next(item for item in fake.connections() if item["id"] == request["connection"])["closed_at"]

    assert wait_until(lambda: closed() is not None)


# ---- ReactAgent.stream_tokens ---------------------------------------------

def test_token_deltas_come_before_the_turns_message(fake, chat):
    fake.script(sse(chunk({"role": "assistant", "content": "He"}), chunk({"content": ""}), chunk({"content": "llo"}),
                    chunk({}, "stop")))
    events = list(ReactAgent(chat, [add]).stream_tokens("hi"))
    assert events[:3] == [{"type": "iteration_start", "iteration": 1}, {"type": "token_delta", "text": "He"},
                          {"type": "token_delta", "text": "llo"}]
    assert events[3] == {"type": "llm_message", "message": {"role": "assistant", "content": "Hello"}}
    assert types(events[4:]) == ["final"]
    assert fake.bodies()[0]["stream"] is True


def test_token_streams_run_tool_turns(fake, chat):
    events = list(ReactAgent(chat, [add]).stream_tokens(
        plan([{"name": "add", "arguments": {"a": 2, "b": 3}}], answer="the sum is")))
    assert types(events) == ["iteration_start", "llm_message", "tool_call_start", "tool_call_result",
                             "iteration_start", "token_delta", "token_delta", "token_delta", "token_delta",
                             "token_delta", "llm_message", "final"]
    assert events[1]["message"]["tool_calls"] == [{"id": "call_0_0", "name": "add", "arguments": '{"a":2,"b":3}'}]
    assert "".join(event["text"] for event in events if event["type"] == "token_delta") == "the sum is | 5"
    assert events[-1]["messages"][-1] == {"role": "assistant", "content": "the sum is | 5"}


@pytest.mark.parametrize("reply, error", [
    (sse(chunk({"content": "cut"}), "{not json", chunk({}, "stop")), r"^stream chunk: "),
    ({"status": 503, "json": {"error": {"message": "busy"}}}, r"^model stream: provider error: 503"),
])
def test_token_stream_failures(fake, chat, reply, error):
    fake.script(reply)
    stream = ReactAgent(chat, [add]).stream_tokens("hi")
    seen = []
    with pytest.raises(RuntimeError, match=error):
        for event in stream:
            seen.append(event["type"])
    assert seen[0] == "iteration_start" and "final" not in seen
    with pytest.raises(StopIteration):
        next(stream)


def test_a_fast_token_stream_waits_for_a_slow_reader_and_loses_nothing(fake, chat):
    pieces = [f"w{index} " for index in range(2000)]
    fake.script(sse(*[chunk({"content": piece}) for piece in pieces], chunk({}, "stop")))
    stream = ReactAgent(chat, [add]).stream_tokens("hi")
    time.sleep(0.5)  # the run fills the channel and waits
    deltas = [event["text"] for event in stream if event["type"] == "token_delta"]
    assert deltas == pieces


# ---- TextReActAgent ---------------------------------------------------------

def text_agent(chat, tools, **options):
    return TextReActAgent(chat, tools, **options)


def test_text_agent_surface():
    assert TextReActAgent.__text_signature__ == (
        "(model, tools, system_prompt=None, max_iterations=10, auto_format_instructions=True)")
    assert TextReActAgent.__module__ == "tarnwick.agents"
    assert TextReActAgent.invoke.__text_signature__ == "($self, user)"
    assert TextReActAgent.stream.__text_signature__ == "($self, user)"
    with pytest.raises(TypeError, match="^No constructor defined for TextReactEventStream$"):
        TextReactEventStream()


def test_text_agent_runs_a_tool_then_answers(fake, chat):
    fake.script(completion("Thought: add them\nAction: add\nAction Input: {\"a\": 2, \"b\": 3}"),
                completion("Thought: done\nFinal Answer: 5"))
    result = text_agent(chat, [add], system_prompt="Be exact.").invoke("2+3?")
    assert list(result) == ["final_answer", "iterations", "stopped_reason", "trace"]
    assert (result["final_answer"], result["iterations"], result["stopped_reason"]) == ("5", 2, "final_answer")
    action, final = result["trace"]
    assert action == {"kind": "action", "raw_response": "Thought: add them\nAction: add\nAction Input: {\"a\": 2, \"b\": 3}",
                      "thought": "add them", "tool": "add", "input": {"a": 2, "b": 3}, "observation": "5",
                      "is_error": False}
    assert final == {"kind": "final", "raw_response": "Thought: done\nFinal Answer: 5", "thought": "done", "answer": "5"}
    first, second = fake.bodies()
    assert [message["role"] for message in first["messages"]] == ["system", "system", "user"]
    assert first["messages"][0]["content"] == "Be exact."
    assert "add: Add two integers." in first["messages"][1]["content"]
    assert "tools" not in first
    assert second["messages"][-2:] == [
        {"role": "assistant", "content": "Thought: add them\nAction: add\nAction Input: {\"a\": 2, \"b\": 3}"},
        {"role": "user", "content": "Observation: 5"}]


@pytest.mark.parametrize("replies, options, expected", [
    ([], {"max_iterations": 0}, (None, 0, "max_iterations", [])),
    (["I am not sure."], {}, (None, 1, "parse_error", ["parse_error"])),
    (["Action: missing\nAction Input: {}"], {}, (None, 1, "tool_not_found", ["action"])),
    (["Action: add\nAction Input: {\"a\": 1, \"b\": 1}"] * 2, {"max_iterations": 2},
     (None, 2, "max_iterations", ["action", "action"])),
])
def test_text_agent_endings(fake, chat, replies, options, expected):
    fake.script(*[completion(text) for text in replies])
    result = text_agent(chat, [add], **options).invoke("go")
    final_answer, iterations, reason, kinds = expected
    assert (result["final_answer"], result["iterations"], result["stopped_reason"]) == (final_answer, iterations, reason)
    assert [turn["kind"] for turn in result["trace"]] == kinds
    assert len(fake.requests()) == len(replies)
    if reason == "parse_error":
        assert result["trace"][0]["error"].startswith("parse error: ReAct parse: ")
    if reason == "tool_not_found":
        assert result["trace"][0]["observation"] == "tool `missing` not found. Available: add"
        assert result["trace"][0]["is_error"] is True


def test_text_agent_tool_outputs_and_failures(fake, chat):
    echo = FunctionTool("echo", "echoes", {}, lambda **kwargs: kwargs)
    fake.script(completion("Action: broken\nAction Input: {}"), completion("Action: echo\nAction Input: {\"b\": 1}"),
                completion("Final Answer: ok"))
    result = text_agent(chat, [FunctionTool("broken", "fails", {}, broken), echo]).invoke("go")
    broken_turn, echo_turn, _ = result["trace"]
    assert broken_turn["observation"] == "tool error: other: tool `broken` failed: KeyError: 'gone'"
    assert broken_turn["is_error"] is True
    assert echo_turn["observation"] == '{"b":1}' and echo_turn["thought"] is None


def test_text_agent_model_failure_raises(fake, chat):
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    with pytest.raises(RuntimeError, match=r"^provider error: 500"):
        text_agent(chat, [add]).invoke("go")


def test_text_agent_without_instructions_sends_only_the_user_message(fake, chat):
    fake.script(completion("Final Answer: 1"))
    text_agent(chat, [add], auto_format_instructions=False).invoke("go")
    assert fake.bodies()[0]["messages"] == [{"role": "user", "content": "go"}]


@pytest.mark.parametrize("make, exception, message", [
    (lambda chat: TextReActAgent(chat, (add,)), TypeError, r"^argument 'tools': "),
    (lambda chat: TextReActAgent(chat, [add], max_iterations=-1), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda chat: TextReActAgent(chat, [add], auto_format_instructions=1), TypeError,
     r"^argument 'auto_format_instructions': "),
    (lambda chat: TextReActAgent("gpt", [add]), ValueError, "^model must be "),
    (lambda chat: TextReActAgent(chat, [add, "x"]), ValueError, "^" + GENERAL_TOOLS_TEXT + "$"),
])
def test_text_agent_refuses_bad_arguments(chat, make, exception, message):
    with pytest.raises(exception, match=message):
        make(chat)


def test_text_agent_refuses_two_tools_of_one_name_but_not_one_tool_twice(fake, chat):
    other = FunctionTool("add", "another add", {}, lambda **kwargs: "later")
    with pytest.raises(ValueError, match=r"^invalid input: two different tools are named `add`; "
                                         r"give each tool a name of its own$"):
        text_agent(chat, [add, other])
    fake.script(completion("Action: add\nAction Input: {\"a\": 1, \"b\": 2}"), completion("Final Answer: x"))
    result = text_agent(chat, [add, add]).invoke("go")
    assert result["trace"][0]["observation"] == "3"
    assert fake.bodies()[0]["messages"][0]["content"].count("add: ") == 1


# ---- TextReActAgent.stream --------------------------------------------------

def test_text_stream_events_of_a_tool_turn_and_an_answer(fake, chat):
    fake.script(completion("Thought: t\nAction: add\nAction Input: {\"a\": 2, \"b\": 3}"),
                completion("Final Answer: 5"))
    stream = text_agent(chat, [add]).stream("go")
    assert isinstance(stream, TextReactEventStream) and iter(stream) is stream
    events = list(stream)
    assert types(events) == ["iteration_start", "llm_response", "parsed_action", "tool_start", "tool_result",
                             "iteration_start", "llm_response", "parsed_final", "final"]
    assert events[2] == {"type": "parsed_action", "iteration": 1, "thought": "t", "tool": "add", "input": {"a": 2, "b": 3}}
    assert events[3] == {"type": "tool_start", "iteration": 1, "tool": "add", "input": {"a": 2, "b": 3}}
    result = events[4]
    assert list(result) == ["type", "iteration", "tool", "observation", "is_error", "duration_ms"]
    assert (result["observation"], result["is_error"]) == ("5", False) and type(result["duration_ms"]) is int
    assert events[7] == {"type": "parsed_final", "iteration": 2, "thought": None, "answer": "5"}
    assert events[8] == {"type": "final", "answer": "5", "iterations": 2}
    for _ in range(2):
        with pytest.raises(StopIteration, match="^text-react event stream exhausted$"):
            next(stream)


@pytest.mark.parametrize("replies, options, expected", [
    ([], {"max_iterations": 0}, [{"type": "max_iterations", "iterations": 0}]),
    (["no markers"], {}, ["iteration_start", "llm_response", "parse_error"]),
    (["Action: nope\nAction Input: {}"], {}, ["iteration_start", "llm_response", "parsed_action",
                                              {"type": "tool_not_found", "iteration": 1, "tool": "nope",
                                               "available": ["add", "nap"]}]),
])
def test_text_stream_endings(fake, chat, replies, options, expected):
    fake.script(*[completion(text) for text in replies])
    events = list(text_agent(chat, [add, nap], **options).stream("go"))
    if "available" in events[-1]:
        events[-1]["available"].sort()  # the tools' order is the agent's to choose
    assert [event if isinstance(want, dict) else event["type"] for event, want in zip(events, expected)] == expected
    assert len(events) == len(expected)
    if expected[-1] == "parse_error":
        assert events[-1]["error"].startswith("parse error: ReAct parse: ")
        assert events[-1]["raw_response"] == "no markers"


def test_text_stream_yields_the_turns_start_before_the_model_answers(fake):
    from tarnwick.providers import OpenAIChat

    asked, answer = threading.Event(), threading.Event()

    def hold(model_name, body):  # the model call waits here until the test lets it go
        asked.set()
        answer.wait(30)

    held = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1", on_request=hold)
    fake.script(completion("Final Answer: late"))
    stream = text_agent(held, [add]).stream("go")
    first = []
    reader = threading.Thread(target=lambda: first.append(next(stream)))
    reader.start()
    try:
        assert asked.wait(20)
        assert wait_until(lambda: first == [{"type": "iteration_start", "iteration": 1}])
    finally:
        answer.set()
        reader.join()
    assert types(stream) == ["llm_response", "parsed_final", "final"]


def test_text_stream_model_failure_in_the_second_turn(fake, chat):
    fake.script(completion("Action: add\nAction Input: {\"a\": 1, \"b\": 1}"),
                {"status": 500, "json": {"error": {"message": "down"}}})
    stream = text_agent(chat, [add]).stream("go")
    seen = []
    with pytest.raises(RuntimeError, match=r"^provider error: 500"):
        for event in stream:
            seen.append(event["type"])
    assert seen == ["iteration_start", "llm_response", "parsed_action", "tool_start", "tool_result", "iteration_start"]
    with pytest.raises(StopIteration, match="^text-react event stream exhausted$"):
        next(stream)


def test_a_cycle_through_a_tool_function_and_its_text_agent_is_collected(fake, chat):
    import weakref

    class Holder:
        agent = None

    holder = Holder()

    def uses_agent(**kwargs):
        return holder.agent

    holder.agent = TextReActAgent(chat, [FunctionTool("uses_agent", "d", {}, uses_agent),
                                         FunctionTool("uses_agent_too", "e", {}, uses_agent)])
    reference = weakref.ref(holder)
    del holder, uses_agent
    gc.collect()
    assert reference() is None
