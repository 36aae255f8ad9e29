"""tarnwick.agents.ReactAgent against the fake OpenAI service that plays
tool-calling turns (tests/fakes/openai_tools_server.py)."""
import gc
import json
import os
import threading
import time
import weakref

import pytest

import tarnwick.agents
from chat_fakes import completion, service_fixtures
from tarnwick.agents import ReactAgent
from tarnwick.middleware import MiddlewareChain, MiddlewareChat, SystemPromptMiddleware
from tarnwick.providers import FallbackChat, OpenAIChat, RaceChat, TimeoutChat
from tarnwick.tools import FunctionTool, tool
from agent_fixtures import chat, add, shout, plan  # noqa: F401 - chat is a fixture

service, fake = service_fixtures("openai_tools_server.py")

MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
              "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
              "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")
TOOLS_TEXT = ("tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
              "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, "
              "SqliteQueryTool, WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, "
              "WebhookTool, PlanningTool, VirtualFilesystemTool, or McpTool")


def forever(call=None) -> str:
    return json.dumps({"plan": "forever", "forever_call": call or {"name": "add", "arguments": {"a": 1, "b": 1}}})


def test_module_and_class_surface():
    assert tarnwick.agents.__all__[0] == "ReactAgent"  # the whole order: test_agents_concurrent.py
    assert ReactAgent.__module__ == "tarnwick.agents"
    assert ReactAgent.__text_signature__ == "(model, tools, system_prompt=None, max_iterations=10)"
    assert ReactAgent.__doc__.startswith("A prebuilt tool-calling agent of the ReAct kind.\n")
    assert ReactAgent.invoke.__text_signature__ == "($self, user)"
    assert "create_deep_agent" not in dir(tarnwick.agents)


def test_invoke_runs_the_loop_and_returns_the_conversation(fake, chat):
    agent = ReactAgent(chat, [add, shout], system_prompt="Be exact.")
    result = agent.invoke(plan([{"name": "add", "arguments": {"a": 2, "b": 3}},
                                {"name": "shout", "arguments": {"text": "hi"}}],
                               [{"name": "add", "arguments": {"a": 5, "b": 5}}], answer="all done"))
    assert list(result) == ["iterations", "messages"]
    assert result["iterations"] == 3
    messages = result["messages"]
    assert [message["role"] for message in messages] == ["user", "assistant", "tool", "tool", "assistant", "tool",
                                                         "assistant"]
    assert messages[1] == {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_0_0", "name": "add", "arguments": '{"a":2,"b":3}'},
        {"id": "call_0_1", "name": "shout", "arguments": '{"text":"hi"}'}]}
    assert messages[2] == {"role": "tool", "content": "5", "tool_call_id": "call_0_0"}
    assert messages[3] == {"role": "tool", "content": "HI", "tool_call_id": "call_0_1"}
    assert messages[-1] == {"role": "assistant", "content": "all done | 10"}

    bodies = fake.bodies()
    assert len(bodies) == 3
    # The system prompt leads every request and never enters the conversation.
    assert all(body["messages"][0] == {"role": "system", "content": "Be exact."} for body in bodies)
    assert [entry["function"]["name"] for entry in bodies[0]["tools"]] == ["add", "shout"]
    assert bodies[1]["messages"][-2:] == [{"role": "tool", "content": "5", "tool_call_id": "call_0_0"},
                                          {"role": "tool", "content": "HI", "tool_call_id": "call_0_1"}]


def test_tool_failures_are_answered_and_the_run_goes_on(fake, chat):
    def broken(**kwargs):
        raise KeyError("gone")

    agent = ReactAgent(chat, [add, FunctionTool("broken", "fails", {}, broken)])
    result = agent.invoke(plan([{"name": "broken"}, {"name": "missing"}, {"name": "add", "arguments": {"a": 1}}]))
    assert [message.get("content") for message in result["messages"][2:5]] == [
        "error: other: tool `broken` failed: KeyError: 'gone'",
        "error: unknown tool `missing`",
        "error: other: tool `add` failed: TypeError: add() missing 1 required positional argument: 'b'",
    ]
    assert [message["tool_call_id"] for message in result["messages"][2:5]] == ["call_0_0", "call_0_1", "call_0_2"]
    assert result["messages"][-1]["content"].startswith("done | error: other: tool `broken`")
    assert [call["arguments"] for call in result["messages"][1]["tool_calls"]] == ["{}", "{}", '{"a":1}']


def runtime_thread_count() -> int:
    """The threads of this process that the module's runtime started."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() == "tarnwick-rt"
        except OSError:
            pass  # the thread ended meanwhile
    return count


def test_results_keep_call_order_while_the_calls_overlap(fake, chat):
    def nap(seconds: float) -> str:
        time.sleep(seconds)  # releases the interpreter lock
        return f"slept {seconds}"

    agent = ReactAgent(chat, [tool(nap)])
    agent.invoke("warm up")
    workers = max(2, len(os.sched_getaffinity(0)))
    allowed = max(runtime_thread_count(), workers)
    peak = 0
    done = threading.Event()

    def watch():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, runtime_thread_count())
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    naps = [0.4, 0.1, 0.25] + [0.2] * 9
    started = time.monotonic()
    try:
        result = agent.invoke(plan([{"name": "nap", "arguments": {"seconds": seconds}} for seconds in naps]))
    finally:
        elapsed = time.monotonic() - started
        done.set()
        watcher.join()
    assert [message["content"] for message in result["messages"][2:14]] == [f"slept {seconds}" for seconds in naps]
    assert elapsed < 1.5  # side by side, not one after another (2.55 s)
    # Python tools that wait do not make the runtime start threads beyond its workers.
    assert 0 < peak <= allowed


def test_max_iterations_ends_the_run_at_the_cap(fake, chat):
    for cap, expected in [(0, 0), (3, 3), (10, 10), (20, 20)]:
        fake.reset()
        result = ReactAgent(chat, [add], max_iterations=cap).invoke(forever())
        assert result["iterations"] == expected
        assert len(result["messages"]) == 1 + 2 * expected
        assert len(fake.requests()) == expected
        if expected:
            assert result["messages"][-1]["role"] == "tool"


def test_an_answer_after_the_twelfth_call_is_kept(fake, chat):
    turns = [[{"name": "add", "arguments": {"a": turn, "b": 0}}] for turn in range(13)]
    result = ReactAgent(chat, [add], max_iterations=20).invoke(plan(*turns, answer="late"))
    assert result["iterations"] == 14
    assert result["messages"][-1]["content"] == "late | 12"


def test_a_failed_model_call_raises_runtime_error(fake, chat):
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    agent = ReactAgent(chat, [add])
    with pytest.raises(RuntimeError, match=r"^model error: provider error: 500"):
        agent.invoke("hi")
    assert agent.invoke("hi")["messages"][-1]["content"] == "Hello from the fake"  # still usable


def test_a_reply_with_too_many_calls_is_answered_whole(fake, chat):
    calls = [{"name": "add", "arguments": {"a": index, "b": 0}} for index in range(70)]
    result = ReactAgent(chat, [add]).invoke(plan(calls))
    tool_messages = [message for message in result["messages"] if message["role"] == "tool"]
    assert [message["tool_call_id"] for message in tool_messages] == [f"call_0_{index}" for index in range(70)]
    assert [message["content"] for message in tool_messages[:64]] == [str(index) for index in range(64)]
    assert {message["content"] for message in tool_messages[64:]} == {
        "error: too many tool calls in one reply; only the first 64 were run"}


@pytest.mark.parametrize("make, exception, message", [
    (lambda chat: ReactAgent(chat, (add,)), TypeError, r"^argument 'tools': "),
    (lambda chat: ReactAgent(chat, [add], max_iterations=-1), OverflowError, None),
    (lambda chat: ReactAgent(chat, [add], max_iterations=2 ** 32), OverflowError, None),
    (lambda chat: ReactAgent(chat, [add], max_iterations="3"), TypeError, r"^argument 'max_iterations': "),
    (lambda chat: ReactAgent(chat, [add], system_prompt=3), TypeError, r"^argument 'system_prompt': "),
    (lambda chat: ReactAgent("gpt", [add]), ValueError, "^" + MODEL_TEXT + "$"),
    (lambda chat: ReactAgent(None, [add]), ValueError, "^" + MODEL_TEXT + "$"),
    (lambda chat: ReactAgent("gpt", [add], max_iterations=-1), OverflowError, None),
    (lambda chat: ReactAgent(chat, [add, "shell", shout]), ValueError, "^" + TOOLS_TEXT + "$"),
    (lambda chat: ReactAgent(chat, [add, print]), ValueError, "^" + TOOLS_TEXT + "$"),
    (lambda chat: ReactAgent(chat, [add, FunctionTool("add", "another add", {}, print)]), ValueError,
     r"^invalid input: two different tools are named `add`; give each tool a name of its own$"),
])
def test_constructor_refuses_bad_arguments_in_order(chat, make, exception, message):
    with pytest.raises(exception, match=message):
        make(chat)


def test_the_same_tool_twice_is_one_tool_offered_twice(fake, chat):
    result = ReactAgent(chat, [add, add]).invoke(plan([{"name": "add", "arguments": {"a": 1, "b": 2}}]))
    assert result["messages"][-1]["content"] == "done | 3"
    assert [entry["function"]["name"] for entry in fake.bodies()[0]["tools"]] == ["add", "add"]


def test_every_kind_of_chat_object_drives_an_agent(fake, chat):
    retrying = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    retrying.with_retry()
    wrapped = [
        chat,
        retrying,
        MiddlewareChat(chat, MiddlewareChain().with_(SystemPromptMiddleware("from middleware"))),
        RaceChat([chat]),
        TimeoutChat(chat, 30000),
        FallbackChat([chat]),
    ]
    for model in wrapped:
        result = ReactAgent(model, [add]).invoke(plan([{"name": "add", "arguments": {"a": 1, "b": 1}}]))
        assert result["messages"][-1]["content"] == "done | 2", model


def test_runs_of_one_agent_in_threads_keep_their_own_conversations(fake, chat):
    agent = ReactAgent(chat, [shout])
    results = {}

    def run(word):
        results[word] = agent.invoke(plan([{"name": "shout", "arguments": {"text": word}}]))

    threads = [threading.Thread(target=run, args=(f"word{index}",)) for index in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for word, result in results.items():
        assert result["messages"][-1]["content"] == f"done | {word.upper()}"
        assert len(result["messages"]) == 4
    assert len(results) == 6


def test_a_tool_may_call_the_module_back(fake, chat):
    inner = ReactAgent(chat, [add])

    @tool
    def delegate(question: str) -> str:
        return inner.invoke(plan([{"name": "add", "arguments": {"a": 20, "b": 22}}], answer=question))["messages"][-1][
            "content"]

    result = ReactAgent(chat, [delegate]).invoke(plan([{"name": "delegate", "arguments": {"question": "sum"}}]))
    assert result["messages"][-1]["content"] == "done | sum | 42"


def test_a_cycle_through_a_tool_function_and_its_agent_is_collected(fake, chat):
    class Holder:
        agent = None

    holder = Holder()

    def uses_agent(**kwargs):
        return holder.agent

    holder.agent = ReactAgent(chat, [FunctionTool("uses_agent", "d", {}, uses_agent)])
    reference = weakref.ref(holder)
    del holder, uses_agent
    gc.collect()
    assert reference() is None
