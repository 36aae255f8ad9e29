"""The concurrent functions of tarnwick.agents (batch_chat,
tool_dispatch_concurrent, multiplex_chat_streams, broadcast_chat_stream)
against the fake OpenAI service that plays planned turns
(tests/fakes/openai_tools_server.py) and Python function tools."""
import gc
import json
import textwrap
import threading
import time

import pytest

import tarnwick.agents
from chat_fakes import chunk, service_fixtures, sse
from tarnwick.agents import (BroadcastHandle, BroadcastSubscriber, MultiplexStream, batch_chat,
                             broadcast_chat_stream, multiplex_chat_streams, tool_dispatch_concurrent)
from tarnwick.providers import OpenAIChat
from tarnwick.tools import FunctionTool, tool

service, fake = service_fixtures("openai_tools_server.py")

AGENT_NAMES = ["ReactAgent", "SupervisorAgent", "PlanAndExecuteAgent", "AgentEventStream", "TextReActAgent",
               "TextReactEventStream", "batch_chat", "MultiplexStream", "multiplex_chat_streams",
               "tool_dispatch_concurrent", "BroadcastHandle", "BroadcastSubscriber", "broadcast_chat_stream",
               "abatch_chat", "atool_dispatch_concurrent"]
USER_HI = [{"role": "user", "content": "hi"}]


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def ask(answer="", delay_ms=0, **failure):
    """A conversation that the fake answers with `answer`, after `delay_ms`,
    or with the error status of `failure`."""
    return [{"role": "user", "content": json.dumps({"plan": [], "answer": answer, "delay_ms": delay_ms, **failure})}]


class Peak:
    """A Python tool body that counts how many of its calls overlap."""

    def __init__(self, seconds=0.05):
        self.seconds = seconds
        self.lock = threading.Lock()
        self.running = self.peak = self.calls = 0

    def __call__(self, **kwargs):
        with self.lock:
            self.running += 1
            self.calls += 1
            self.peak = max(self.peak, self.running)
        time.sleep(kwargs.get("seconds", self.seconds))
        with self.lock:
            self.running -= 1
        if kwargs.get("fail"):
            raise ValueError(kwargs["fail"])
        return kwargs.get("value", "ok")


def test_the_module_lists_its_names_in_order():
    names = tarnwick.agents.__all__
    assert names == [name for name in AGENT_NAMES if name in names]
    assert set(AGENT_NAMES) == set(names)
    for name in ("AgentEventStream", "MultiplexStream", "BroadcastHandle", "BroadcastSubscriber"):
        assert getattr(tarnwick.agents, name).__module__ == "tarnwick.agents"
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(tarnwick.agents, name)()
    assert batch_chat.__text_signature__ == "(model, inputs, max_concurrency=8, fail_fast=False)"
    assert tool_dispatch_concurrent.__text_signature__ == "(tools, calls, max_concurrency=8, fail_fast=False)"
    assert multiplex_chat_streams.__text_signature__ == "(models, messages, temperature=None, max_tokens=None)"
    assert broadcast_chat_stream.__text_signature__ == (
        "(model, messages, capacity=64, temperature=None, max_tokens=None)")


# ---- batch_chat -------------------------------------------------------------

def test_batch_results_keep_input_order_and_failures_keep_their_place(fake, chat):
    inputs = [ask("first", delay_ms=400), ask(status=500, message="down"), ask("third")]
    results = batch_chat(chat, inputs)
    assert results[0]["text"] == "first" and results[2]["text"] == "third"
    assert list(results[0]) == ["text", "finish_reason", "usage", "model"]
    assert list(results[1]) == ["error"] and results[1]["error"].startswith("provider error: 500")
    assert batch_chat(chat, []) == [] and batch_chat(chat, [], fail_fast=True) == []


def test_batch_fail_fast_raises_the_first_failure_in_input_order(fake, chat):
    inputs = [ask("a"), ask(status=500, message="second", delay_ms=300), ask("c"), ask(status=429, message="fourth")]
    with pytest.raises(RuntimeError, match=r"^provider error: 500.*second"):
        batch_chat(chat, inputs, fail_fast=True)


def test_batch_fail_fast_starts_nothing_after_a_failure(fake, chat):
    inputs = [ask("a"), ask(status=500, message="stop here")] + [ask(str(index)) for index in range(6)]
    with pytest.raises(RuntimeError, match="stop here"):
        batch_chat(chat, inputs, max_concurrency=1, fail_fast=True)
    assert len(fake.requests()) == 2
    fake.reset()
    assert len(batch_chat(chat, inputs, max_concurrency=1)) == 8
    assert len(fake.requests()) == 8


def test_batch_rate_limit_text(fake, chat):
    fake.script({"status": 429, "json": {"error": {"message": "slow down"}}})
    [result] = batch_chat(chat, [USER_HI])
    assert list(result) == ["error"] and result["error"].startswith("rate limited (retry after ")


@pytest.mark.parametrize("call, exception, message", [
    (lambda chat: batch_chat("gpt", [USER_HI]), ValueError, "^model must be "),
    (lambda chat: batch_chat(chat, (USER_HI,)), TypeError, r"^argument 'inputs': "),
    (lambda chat: batch_chat(chat, [tuple(USER_HI)]), ValueError, "^each input must be a list of message dicts$"),
    (lambda chat: batch_chat(chat, [[{"role": "user"}], "x"]), ValueError, None),
    (lambda chat: batch_chat(chat, [USER_HI], max_concurrency=-1), OverflowError, None),
    (lambda chat: batch_chat(chat, [USER_HI], max_concurrency=None), TypeError, r"^argument 'max_concurrency': "),
    (lambda chat: batch_chat(chat, [USER_HI], fail_fast=1), TypeError, r"^argument 'fail_fast': "),
    (lambda chat: batch_chat(chat, [USER_HI], max_concurrency=2 ** 61), ValueError,
     "^max_concurrency must be at most 2305843009213693951$"),
])
def test_batch_refuses_bad_arguments_before_any_call(fake, chat, call, exception, message):
    with pytest.raises(exception, match=message):
        call(chat)
    assert fake.requests() == []


# ---- tool_dispatch_concurrent -----------------------------------------------

def test_dispatch_keeps_call_order_and_isolates_failures():
    body = Peak()
    slow = FunctionTool("slow", "sleeps", {}, body)
    results = tool_dispatch_concurrent(
        [slow, FunctionTool("broken", "fails", {}, lambda **kwargs: {}["x"])],
        [("slow", {"seconds": 0.3, "value": 1}), {"name": "slow", "args": {"seconds": 0.0, "value": [2]}},
         ("missing", {}), {"name": "broken"}, ("slow", {"value": {"three": 3}})])
    assert results == [1, [2], {"error": "other: unknown tool `missing`"},
                       {"error": "other: tool `broken` failed: KeyError: 'x'"}, {"three": 3}]
    assert tool_dispatch_concurrent([slow], []) == []
    assert tool_dispatch_concurrent([], [("slow", {})]) == [{"error": "other: unknown tool `slow`"}]


def test_dispatch_gives_the_whole_error_text_past_a_nul():
    def fails(**kwargs):
        raise RuntimeError("before\0after")

    text = "other: tool `broken` failed: RuntimeError: before\0after"
    broken = FunctionTool("broken", "fails", {}, fails)
    assert tool_dispatch_concurrent([broken], [("broken", {})]) == [{"error": text}]
    with pytest.raises(RuntimeError) as raised:
        tool_dispatch_concurrent([broken], [("broken", {})], fail_fast=True)
    assert str(raised.value) == text


def test_dispatch_docstring_example_runs_as_written():
    from fake_servers import FakeServer
    from tarnwick.tools import CalculatorTool, HttpRequestTool

    example = textwrap.dedent(tool_dispatch_concurrent.__doc__.split("\n\n")[-1])
    with FakeServer("http_fake.py") as server:
        server.script([{"status": 200, "body": "hello"}])
        scope = {"tool_dispatch_concurrent": tool_dispatch_concurrent, "CalculatorTool": CalculatorTool,
                 "HttpRequestTool": lambda: HttpRequestTool(allow_private=["127.0.0.1"])}
        exec(example.replace("https://example.com", server.url), scope)
        assert [request["method"] for request in server.requests()] == ["GET"]
    assert [isinstance(result, dict) and "error" in result for result in scope["results"]] == [False, False]


def test_dispatch_call_forms():
    seen = []
    recorder = FunctionTool("rec", "records", {}, lambda **kwargs: seen.append(kwargs) or len(seen))
    tool_dispatch_concurrent([recorder], [{"name": "rec"}], max_concurrency=1)
    assert seen == [{}]
    for calls, exception, message in [
        ([("rec", {}, 3)], ValueError, r"^tuple call must be \(name, args\)$"),
        ([["rec", {}]], ValueError, r"^each call must be a \(name, args\) tuple or a \{name, args\} dict$"),
        ([{"args": {}}], ValueError, "^missing 'name'$"),
        ([(3, {})], TypeError, None),
    ]:
        with pytest.raises(exception, match=message):
            tool_dispatch_concurrent([recorder], [("rec", {})] + calls)
    assert seen == [{}]  # a bad call stops everything before any tool runs


def test_dispatch_the_later_tool_of_a_name_wins():
    first = FunctionTool("t", "first", {}, lambda **kwargs: "first")
    second = FunctionTool("t", "second", {}, lambda **kwargs: "second")
    assert tool_dispatch_concurrent([first, second], [("t", {})]) == ["second"]


@pytest.mark.parametrize("limit, expected_peak", [(0, 1), (1, 1), (3, 3)])
def test_dispatch_limits_the_calls_in_flight(limit, expected_peak):
    body = Peak(0.05)
    results = tool_dispatch_concurrent([FunctionTool("p", "peak", {}, body)], [("p", {})] * 9, max_concurrency=limit)
    assert results == ["ok"] * 9
    assert body.peak <= expected_peak
    if expected_peak == 1:
        assert body.peak == 1


def test_dispatch_fail_fast_raises_the_lowest_failure_and_starts_nothing_after_it():
    body = Peak(0.0)
    peak = FunctionTool("p", "peak", {}, body)
    calls = [("p", {}), ("p", {"fail": "second", "seconds": 0.3}), ("p", {}), ("p", {"fail": "fourth"}), ("p", {})]
    with pytest.raises(RuntimeError, match="ValueError: second$"):
        tool_dispatch_concurrent([peak], calls, fail_fast=True)
    body.calls = 0
    with pytest.raises(RuntimeError, match="ValueError: second$"):
        tool_dispatch_concurrent([peak], calls, max_concurrency=1, fail_fast=True)
    assert body.calls == 2


def test_dispatch_refuses_bad_arguments():
    add = FunctionTool("add", "adds", {}, lambda **kwargs: 0)
    with pytest.raises(TypeError, match=r"^argument 'tools': "):
        tool_dispatch_concurrent((add,), [])
    with pytest.raises(TypeError, match=r"^argument 'fail_fast': "):
        tool_dispatch_concurrent([add], [], fail_fast=1)
    with pytest.raises(ValueError, match="^tools must be FunctionTool, .* or McpTool$"):
        tool_dispatch_concurrent([add, "x"], [])
    with pytest.raises(ValueError, match="^max_concurrency must be at most "):
        tool_dispatch_concurrent([add], [("add", {})], max_concurrency=2 ** 61)


# ---- multiplex_chat_streams -------------------------------------------------

def test_multiplex_merges_labelled_streams(fake, chat):
    stream = multiplex_chat_streams([("a", chat), ("b", chat)], USER_HI, temperature=0.7, max_tokens=9)
    assert isinstance(stream, MultiplexStream) and iter(stream) is stream
    events = list(stream)
    assert len(events) == 10
    for label in ("a", "b"):
        mine = [event for event in events if event["model_label"] == label]
        assert [event["type"] for event in mine] == ["delta"] * 4 + ["done"]
        assert "".join(event["text"] for event in mine[:4]) == "Hello from the fake"
        assert mine[-1] == {"model_label": label, "type": "done", "text": "Hello from the fake",
                            "finish_reason": "stop", "model": "gpt-test"}
    assert list(events[0]) == ["model_label", "type", "text"]
    for body in fake.bodies():
        assert body["max_tokens"] == 9 and abs(body["temperature"] - 0.7) < 1e-6
    with pytest.raises(StopIteration, match="^multiplex stream exhausted$"):
        next(stream)


def test_multiplex_a_model_that_cannot_stream_gives_one_error(fake, chat):
    dead = OpenAIChat(api_key="sk-test", model="gpt-test", base_url="http://127.0.0.1:9/v1")
    events = list(multiplex_chat_streams([("dead", dead), ("live", chat), ("", dead)], USER_HI))
    errors = [event for event in events if event["type"] == "error"]
    assert len(errors) == 2
    labelled = next(event for event in errors if event["model_label"] == "dead")
    assert list(labelled) == ["type", "model_label", "error"]
    assert labelled["error"].startswith("stream init: provider error: ")
    unlabelled = next(event for event in errors if event["model_label"] == "?")
    assert unlabelled["error"].startswith("other: [] stream init: ")
    assert [event["type"] for event in events if event["model_label"] == "live"] == ["delta"] * 4 + ["done"]


@pytest.mark.parametrize("models, exception, message", [
    ([], ValueError, r"^multiplex_chat_streams: need at least one \(label, model\) pair$"),
    ((("a", None),), TypeError, r"^argument 'models': "),
    ([["a", None]], ValueError, r"^each model entry must be a \(label, model\) tuple$"),
    ([("a", None, 1)], ValueError, r"^each tuple must be exactly \(label, model\)$"),
    ([(1, None)], TypeError, None),
    ([("a", "gpt")], ValueError, "^model must be "),
])
def test_multiplex_refuses_bad_arguments(fake, models, exception, message):
    with pytest.raises(exception, match=message):
        multiplex_chat_streams(models, USER_HI)


def connections_closed(fake) -> bool:
    """Whether the connections of every request made so far were closed,
    waiting for that a while."""
    used = {request["connection"] for request in fake.requests()}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if all(item["closed_at"] is not None for item in fake.connections() if item["id"] in used):
            return True
        time.sleep(0.05)
    return False


def test_dropping_a_multiplex_stream_stops_it(fake, chat):
    fake.script(*[sse(*[chunk({"content": str(index)}) for index in range(200)], delay_ms=20)] * 2)
    stream = multiplex_chat_streams([("a", chat), ("b", chat)], USER_HI)
    assert next(stream)["type"] == "delta"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(fake.requests()) < 2:
        time.sleep(0.02)
    del stream
    gc.collect()
    assert connections_closed(fake)


# ---- broadcast_chat_stream --------------------------------------------------

def test_broadcast_to_two_subscribers(fake, chat):
    # The reply's first event waits, so that both subscribe before the pump sends it.
    words = ["Hello", " from", " the", " fake"]
    fake.script(sse(*[chunk({"content": word}) for word in words], chunk({}, "stop"), delay_ms=200))
    handle = broadcast_chat_stream(chat, USER_HI)
    assert isinstance(handle, BroadcastHandle)
    assert handle.receiver_count() == 0
    first, second = handle.subscribe(), handle.subscribe()
    assert isinstance(first, BroadcastSubscriber)
    assert repr(handle) in ("BroadcastHandle(receivers=2)", "BroadcastHandle(receivers=0)")
    del handle  # the pump runs on
    events = list(first)
    assert events == list(second)
    assert [event["type"] for event in events] == ["delta"] * 4 + ["done"]
    assert events[-1] == {"type": "done", "text": "Hello from the fake", "finish_reason": "stop", "model": "gpt-test"}
    for _ in range(2):
        with pytest.raises(StopIteration, match="^broadcast subscriber exhausted$"):
            next(first)


def test_a_subscriber_after_the_end_ends_at_once(fake, chat):
    handle = broadcast_chat_stream(chat, USER_HI)
    assert len(list(handle.subscribe())) == 5
    assert handle.receiver_count() == 0
    late = handle.subscribe()
    with pytest.raises(StopIteration, match="^broadcast subscriber exhausted$"):
        next(late)


@pytest.mark.parametrize("capacity", [0, 1, 100])
def test_a_slow_subscriber_is_told_what_it_missed(fake, chat, capacity):
    total = 300
    fake.script(sse(*[chunk({"content": f"{index} "}) for index in range(total - 1)], chunk({}, "stop")))
    handle = broadcast_chat_stream(chat, USER_HI, capacity=capacity)
    subscriber = handle.subscribe()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and handle.receiver_count() != 0:
        time.sleep(0.02)  # the pump reads the whole stream without waiting for the reader
    events = list(subscriber)
    lags = [event["skipped"] for event in events if event["type"] == "lagged"]
    delivered = [event for event in events if event["type"] != "lagged"]
    # Every item is either delivered, in order, or counted as missed.
    assert lags and len(delivered) + sum(lags) == total
    numbers = [int(event["text"]) for event in delivered if event["type"] == "delta"]
    assert numbers == sorted(numbers) and delivered[-1]["type"] == "done"


def test_broadcast_refuses_bad_arguments(fake, chat):
    with pytest.raises(TypeError, match=r"^argument 'capacity': "):
        broadcast_chat_stream(chat, USER_HI, capacity=None)
    with pytest.raises(TypeError, match=r"^argument 'messages': "):
        broadcast_chat_stream(chat, tuple(USER_HI))
    with pytest.raises(ValueError, match="^capacity must be at most 1048576$"):
        broadcast_chat_stream(chat, USER_HI, capacity=2 ** 21)
    with pytest.raises(ValueError, match="^model must be "):
        broadcast_chat_stream("gpt", USER_HI)
    assert fake.requests() == []
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    with pytest.raises(RuntimeError, match="^provider error: 500"):
        broadcast_chat_stream(chat, USER_HI)


def test_a_handle_dropped_without_subscribers_reads_nothing(fake, chat):
    fake.script(sse(*[chunk({"content": str(index)}) for index in range(100)], delay_ms=20))
    handle = broadcast_chat_stream(chat, USER_HI)
    del handle
    gc.collect()
    assert connections_closed(fake)
