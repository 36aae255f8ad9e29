"""tarnwick.tools: CachedTool, RetryTool and TimeoutTool around other tool
objects, called the way an agent calls them: a ReactAgent against the fake
OpenAI service plays the calls (tests/fakes/openai_tools_server.py)."""
import gc
import sqlite3
import threading
import time
import weakref

import pytest

from chat_fakes import service_fixtures
from tarnwick.providers import OpenAIChat
from tarnwick.tools import CachedTool, CalculatorTool, FunctionTool, RetryTool, SqliteQueryTool, TimeoutTool, tool
from test_tools import run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


class Recorder:
    """A function tool "lookup" that counts its calls; `behaviour(call_number)`
    may sleep or raise before it answers with the call number."""

    def __init__(self, behaviour=lambda call: None):
        self.calls = 0
        self.lock = threading.Lock()
        self.behaviour = behaviour

        def lookup(**arguments) -> str:
            with self.lock:
                number = self.calls
                self.calls += 1
            self.behaviour(number)
            return f"answer {number}"

        self.tool = FunctionTool("lookup", "Looks things up.", {"type": "object"}, lookup)


def lookups(chat, wrapper, *arguments) -> list[str]:
    return run_calls(chat, [wrapper], *({"name": "lookup", "arguments": item} for item in arguments))


def test_wrapper_surfaces():
    inner = Recorder().tool
    cached = CachedTool(inner)
    assert (len(cached), repr(cached)) == (0, "CachedTool(inner_size=0)")
    assert not hasattr(cached, "name")
    assert CachedTool.__text_signature__ == "(tool, ttl_seconds=3600, max_entries=256)"
    assert CachedTool.clear.__doc__ == "Drop all entries \u2014 useful for tests + manual invalidation."
    assert CachedTool.__doc__.startswith("Wraps a tool and answers repeated calls with identical arguments")
    retry = RetryTool(cached)
    assert (retry.name, repr(retry)) == ("lookup", "RetryTool(inner=lookup)")
    assert RetryTool.__text_signature__ == "(inner, max_attempts=3, initial_delay_s=0.1, max_delay_s=5.0, multiplier=2.0)"
    assert "Retrying repeats side effects" in RetryTool.__doc__
    timeout = TimeoutTool(retry, 10)
    assert (timeout.name, repr(timeout)) == ("lookup", "TimeoutTool(inner=lookup)")
    assert TimeoutTool.__text_signature__ == "(inner, timeout_s)"
    assert repr(RetryTool(CalculatorTool())) == "RetryTool(inner=calculator)"


@pytest.mark.parametrize("make", [
    lambda subject: CachedTool(subject),
    lambda subject: RetryTool(subject),
    lambda subject: TimeoutTool(subject, 1),
])
@pytest.mark.parametrize("subject", [print, "lookup", None])
def test_wrappers_take_only_tool_objects(make, subject):
    with pytest.raises(ValueError, match=r"^expected a tarnwick\.tools tool \(FunctionTool, BraveSearchTool, \.\.\.\)$"):
        make(subject)


@pytest.mark.parametrize("build, exception", [
    (lambda inner: CachedTool(inner, -1), OverflowError),
    (lambda inner: CachedTool(inner, "1"), TypeError),
    (lambda inner: RetryTool(inner, max_attempts=2**32), OverflowError),
    (lambda inner: RetryTool(inner, multiplier="2"), TypeError),
    (lambda inner: TimeoutTool(inner, "ten"), TypeError),
])
def test_wrappers_refuse_bad_settings(build, exception):
    with pytest.raises(exception):
        build(Recorder().tool)


def test_cached_tool_answers_repeated_calls_from_memory(chat):
    recorder = Recorder()
    cached = CachedTool(recorder.tool, max_entries=2)
    assert lookups(chat, cached, {"a": 1, "b": 2}) == ["answer 0"]
    # Member order does not matter; values and number kinds do.
    assert lookups(chat, cached, {"b": 2, "a": 1}) == ["answer 0"]
    assert lookups(chat, cached, {"a": 1.0, "b": 2}) == ["answer 1"]
    assert (recorder.calls, len(cached), repr(cached)) == (2, 2, "CachedTool(inner_size=2)")
    cached.clear()
    assert len(cached) == 0
    assert lookups(chat, cached, {"b": 2, "a": 1}) == ["answer 2"]
    # Another wrapper around the same tool has a cache of its own.
    assert lookups(chat, CachedTool(recorder.tool), {"b": 2, "a": 1}) == ["answer 3"]


def test_cached_entries_expire(chat):
    recorder = Recorder()
    cached = CachedTool(recorder.tool, ttl_seconds=1)
    lookups(chat, cached, {"q": "x"})
    time.sleep(1.1)
    assert lookups(chat, cached, {"q": "x"}) == ["answer 1"]


def test_failures_are_neither_cached_nor_retried_unless_transient(chat):
    def fail_first(call):
        if call == 0:
            raise ValueError("boom")

    recorder = Recorder(fail_first)
    cached = CachedTool(RetryTool(recorder.tool, initial_delay_s=0))
    assert lookups(chat, cached, {"q": 1}) == ["error: other: tool `lookup` failed: ValueError: boom"]
    assert recorder.calls == 1  # a tool failure is terminal: no second attempt
    assert lookups(chat, cached, {"q": 1}) == ["answer 1"]
    assert len(cached) == 1


def test_a_timeout_inside_a_retry_is_retried(chat):
    def slow_first(call):
        if call == 0:
            time.sleep(2)

    recorder = Recorder(slow_first)
    stacked = RetryTool(TimeoutTool(CachedTool(recorder.tool), 0.3), initial_delay_s=0.05)
    # A later attempt answers (the second, unless a loaded machine made it miss its deadline too).
    [answer] = lookups(chat, stacked, {"q": 1})
    assert answer in ("answer 1", "answer 2")


def test_the_last_timeout_is_returned(chat):
    recorder = Recorder(lambda call: time.sleep(1))
    stacked = RetryTool(TimeoutTool(recorder.tool, 0.2), max_attempts=2, initial_delay_s=0)
    assert lookups(chat, stacked, {"q": 1}) == ["error: request timed out"]
    assert recorder.calls <= 2


def test_no_attempts_is_one_attempt(chat):
    recorder = Recorder(lambda call: time.sleep(0.5))
    stacked = RetryTool(TimeoutTool(recorder.tool, 0.1), max_attempts=0, multiplier=0.5)
    assert lookups(chat, stacked, {"q": 1}) == ["error: request timed out"]
    assert recorder.calls <= 1


def test_a_zero_timeout_answers_only_calls_that_never_wait(chat, tmp_path):
    assert run_calls(chat, [TimeoutTool(CalculatorTool(), 0)],
                     {"name": "calculator", "arguments": {"expression": "6 * 7"}}) == ['{"result":42}']
    path = tmp_path / "x.db"
    sqlite3.connect(path).close()
    forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    assert run_calls(chat, [TimeoutTool(SqliteQueryTool(str(path), ["c"]), 0)],
                     {"name": "sqlite_query", "arguments": {"sql": forever}}) == ["error: request timed out"]


def test_a_timeout_interrupts_a_runaway_query(chat, tmp_path):
    path = tmp_path / "x.db"
    sqlite3.connect(path).close()
    query = SqliteQueryTool(str(path), ["c"], timeout_s=3600)
    forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    assert run_calls(chat, [TimeoutTool(query, 0.5)],
                     {"name": "sqlite_query", "arguments": {"sql": forever}}) == ["error: request timed out"]


def test_decorated_function_tools_wrap_too(chat):
    @tool
    def double(n: int) -> int:
        """Doubles n."""
        return 2 * n

    wrapped = CachedTool(RetryTool(TimeoutTool(double, 5)))
    assert run_calls(chat, [wrapped], {"name": "double", "arguments": {"n": 21}}) == ["42"]


class Holder:
    """The Python object a tool's function refers back to."""


def holder_tool(holder):
    return FunctionTool("lookup", "Looks things up.", {"type": "object"}, lambda holder=holder: "x")


@pytest.mark.parametrize("build", [
    lambda h: CachedTool(holder_tool(h)),
    lambda h: RetryTool(holder_tool(h)),
    lambda h: TimeoutTool(holder_tool(h), 5),
    lambda h: CachedTool(RetryTool(TimeoutTool(holder_tool(h), 5))),
], ids=["CachedTool", "RetryTool", "TimeoutTool", "stacked"])
def test_a_cycle_through_a_wrapped_function_tool_is_collected(build):
    holder = Holder()
    holder.kept = build(holder)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_a_wrapped_tool_kept_only_by_its_wrapper_still_runs(chat):
    holder = Holder()
    wrapper = RetryTool(holder_tool(holder))
    holder.tool = wrapper
    del holder
    gc.collect()
    assert run_calls(chat, [wrapper], {"name": "lookup", "arguments": {}}) == ["x"]
