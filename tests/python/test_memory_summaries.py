"""Summarisation in tarnwick.memory: summarize_conversation, the
summarize-and-compact of BufferMemory and SummaryBufferMemory, against the
scripted chat-completions fake (request bodies recorded)."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick
from chat_fakes import completion, fake, service  # noqa: F401  (fixtures)
from tarnwick.memory import BufferMemory, SummaryBufferMemory, summarize_conversation
from tarnwick.providers import OpenAIChat

SYSTEM_PROMPT = ("You are a meticulous note-taker. Produce concise factual summaries \u2014 no filler, no hedging, "
                 "no apology. Preserve names, numbers, decisions verbatim.")
DISTILL = ("Conversation transcript:\n{}\n\nDistill into a brief summary that preserves facts, decisions, and "
           "unresolved questions so a future assistant can pick up the thread. Stay terse \u2014 drop pleasantries.")
UPDATE = ("Previous summary:\n{}\n\nNew conversation turns to incorporate:\n{}\n\nUpdate the summary so it reflects "
          "both the prior summary and the new turns. Stay terse \u2014 preserve facts, decisions, and unresolved "
          "questions. Drop pleasantries.")
MARKER = "\n\n[Conversation summary so far]\n"
PREFIX = "[Conversation summary so far]\n"


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def user(text):
    return {"role": "user", "content": text}


def system(text):
    return {"role": "system", "content": text}


def request_body(prompt):
    return {"model": "gpt-test", "messages": [{"role": "system", "content": SYSTEM_PROMPT},
                                              {"role": "user", "content": prompt}],
            "temperature": 0.0, "max_tokens": 800, "stream": False}


def snapshot_bytes(system_message, history):
    return json.dumps({"version": 1, "system": system_message, "history": history}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def stored(role, text):
    return {"role": role, "content": [{"type": "text", "text": text}]}


# ---- summarize_conversation -------------------------------------------------------

def test_the_prompt_constants():
    assert len(SYSTEM_PROMPT.encode()) == 150
    assert len(MARKER.encode()) == 32 and len(PREFIX.encode()) == 30


@pytest.mark.parametrize("prior, prompt", [
    (None, DISTILL.format("user: hi")),
    ("", DISTILL.format("user: hi")),
    ("S", UPDATE.format("S", "user: hi")),
    ("  S  ", UPDATE.format("  S  ", "user: hi")),
])
def test_summarize_conversation_request_bodies(fake, chat, prior, prompt):
    fake.script(completion("  the summary \n"))
    assert summarize_conversation(chat, [user("hi")], prior) == "  the summary \n"
    assert fake.bodies() == [request_body(prompt)]
    # The texts travel as they are: the em dashes as UTF-8, nothing escaped.
    raw = fake.requests()[0]["body"]
    assert json.dumps(SYSTEM_PROMPT, ensure_ascii=False) in raw and json.dumps(prompt, ensure_ascii=False) in raw
    assert [request["path"] for request in fake.requests()] == ["/v1/chat/completions"]


def test_transcript_lines(fake, chat):
    fake.script(completion("s"))
    summarize_conversation(chat, [
        {"role": "assistant", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]},
        {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "http://x/i.png"}}]},
        {"role": "tool", "content": "42"},
        system("rules"),
    ])
    assert fake.bodies()[0]["messages"][1]["content"] == DISTILL.format("assistant: ab\nuser: \ntool: 42\nsystem: rules")


@pytest.mark.parametrize("prior, result", [(None, ""), ("abc", "abc"), ("", "")])
def test_no_messages_make_no_call(fake, chat, prior, result):
    assert summarize_conversation(chat, [], prior) == result
    assert fake.requests() == []


def test_summarize_conversation_failures(fake, chat):
    fake.script(completion(None, tool_calls=[{"id": "c1", "type": "function",
                                              "function": {"name": "f", "arguments": "{}"}}]))
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        summarize_conversation(chat, [user("hi")])
    fake.script({"status": 500, "body": "boom"})
    with pytest.raises(RuntimeError, match="^provider error: "):
        summarize_conversation(chat, [user("hi")])


@pytest.mark.parametrize("arguments, error, text", [
    # messages is checked first, then prior_summary, then the model, then the dicts.
    (("not a model", (user("x"),)), TypeError, "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
    (("not a model", ["x"], 5), TypeError, "argument 'prior_summary': 'int' object cannot be converted to 'PyString'"),
    (("not a model", ["x"]), ValueError, "model must be OpenAIChat, "),
    ((None, ["x"]), ValueError, "model must be "),
])
def test_summarize_conversation_check_order(arguments, error, text):
    with pytest.raises(error) as raised:
        summarize_conversation(*arguments)
    assert str(raised.value).startswith(text)


def test_summarize_conversation_dict_errors(fake, chat):
    with pytest.raises(ValueError, match="^message must be dict$"):
        summarize_conversation(chat, ["x"])
    assert fake.requests() == []


def test_module_function_names():
    assert summarize_conversation.__module__ == "tarnwick.memory"
    assert summarize_conversation.__text_signature__ == "(model, messages, prior_summary=None)"
    assert summarize_conversation.__doc__.startswith(
        "Distill a list of messages into a brief running summary via `model`.")
    assert tarnwick.memory.__name__ == "memory"
    assert sys.modules["tarnwick.memory"] is tarnwick.memory
    assert SummaryBufferMemory.__module__ == "tarnwick.memory"


# ---- BufferMemory.summarize_and_compact -------------------------------------------

def five_turns(memory):
    memory.append(system("Be brief"))
    for index in range(1, 6):
        memory.append(user(f"m{index}"))
    return memory


def test_summarize_and_compact_docstring():
    assert BufferMemory.summarize_and_compact.__text_signature__ == "($self, model, summarize_count)"
    assert BufferMemory.summarize_and_compact.__doc__.startswith(
        "Summarize the oldest `summarize_count` messages via `model` and replace\n")


def test_summarize_and_compact_folds_the_oldest_and_the_pin(fake, chat):
    memory = five_turns(BufferMemory())
    fake.script(completion("S1"))
    assert memory.summarize_and_compact(chat, 3) is None
    assert fake.bodies() == [request_body(UPDATE.format("Be brief", "user: m1\nuser: m2\nuser: m3"))]
    assert memory.messages() == [system("S1"), user("m4"), user("m5")]
    fake.script(completion("S2"))
    memory.summarize_and_compact(model=chat, summarize_count=2)
    assert memory.messages() == [system("S2")]


@pytest.mark.parametrize("count", [0, 6, 2 ** 64 - 1])
def test_summarize_and_compact_without_work(fake, chat, count):
    memory = five_turns(BufferMemory())
    before = memory.to_bytes()
    assert memory.summarize_and_compact(chat, count) is None
    assert fake.requests() == [] and memory.to_bytes() == before


def test_summarize_and_compact_failures_leave_the_memory(fake, chat):
    memory = five_turns(BufferMemory())
    before = memory.to_bytes()
    fake.script({"status": 500, "body": "down"})
    with pytest.raises(RuntimeError, match="^provider error: "):
        memory.summarize_and_compact(chat, 5)
    fake.script(completion(""))
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        memory.summarize_and_compact(chat, 5)
    assert memory.to_bytes() == before
    with pytest.raises(OverflowError):
        memory.summarize_and_compact(chat, -1)
    with pytest.raises(TypeError, match="^argument 'summarize_count'"):
        memory.summarize_and_compact("not a model", "3")  # the count is converted first
    with pytest.raises(ValueError, match="^model must be "):
        memory.summarize_and_compact("not a model", 3)


def test_whole_history_with_an_empty_pin_uses_the_plain_prompt(fake, chat):
    memory = BufferMemory(3)
    memory.set_system({"role": "user", "content": ""})
    memory.append(user("a"))
    fake.script(completion("S"))
    memory.summarize_and_compact(chat, 1)
    assert fake.bodies()[0]["messages"][1]["content"] == DISTILL.format("user: a")
    assert memory.messages() == [system("S")]


def held(fake, text, hold_ms=700):
    fake.script({**completion(text), "head_delay_ms": hold_ms})


def wait_for_request(fake):
    deadline = time.monotonic() + 10
    while not fake.requests() and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.mark.parametrize("limit, kept", [
    (5, ["m4", "m5", "m6", "m7"]),
    # m1 is gone before, m2 and m3 while the model works; the summary took m2 to m4
    (4, ["m5", "m6", "m7"]),
    (2, ["m6", "m7"]),
])
def test_messages_appended_during_a_compaction_survive(fake, chat, limit, kept):
    memory = five_turns(BufferMemory(limit))
    held(fake, "S")
    worker = threading.Thread(target=memory.summarize_and_compact, args=(chat, min(3, limit)))
    worker.start()
    wait_for_request(fake)
    memory.append(user("m6"))
    memory.append(user("m7"))
    worker.join(10)
    assert memory.messages() == [system("S")] + [user(text) for text in kept]


@pytest.mark.parametrize("reset", [
    lambda memory: memory.clear(),
    lambda memory: memory.set_system(system("new pin")),
    lambda memory: memory.append(system("new pin")),
    lambda memory: memory.restore(snapshot_bytes(None, [stored("user", "r")])),
])
def test_a_reset_during_a_compaction_wins(fake, chat, reset):
    memory = five_turns(BufferMemory())
    held(fake, "S")
    worker = threading.Thread(target=memory.summarize_and_compact, args=(chat, 3))
    worker.start()
    wait_for_request(fake)
    reset(memory)
    expected = memory.to_bytes()
    worker.join(10)
    assert memory.to_bytes() == expected


# ---- SummaryBufferMemory ------------------------------------------------------------

def filled(count, **limits):
    memory = SummaryBufferMemory(**limits)
    for index in range(count):
        memory.append(user(f"r{index}"))
    return memory


def test_summary_buffer_surface():
    memory = SummaryBufferMemory()
    assert repr(memory) == "SummaryBufferMemory(recent=0, summary=no)"
    assert memory.running_summary() is None and memory.recent_len() == 0 and memory.needs_compact() is False
    assert SummaryBufferMemory.__text_signature__ == "(max_recent_messages=20, summarize_chunk=10)"
    assert SummaryBufferMemory.__doc__.startswith("Rolling buffer + LLM-distilled running summary of evicted turns.")
    assert SummaryBufferMemory.compact.__doc__.startswith(
        "Summarize the oldest `summarize_chunk` messages into the running\nsummary IFF the buffer exceeds "
        "`max_recent_messages`.")
    assert SummaryBufferMemory.compact_all.__doc__ == (
        "Force-summarize the ENTIRE recent buffer into the running summary.\nUseful at session boundaries.")
    assert SummaryBufferMemory.from_bytes.__text_signature__ == "(max_recent_messages, summarize_chunk, bytes)"
    with pytest.raises(TypeError, match="^argument 'summarize_chunk'"):
        SummaryBufferMemory(3, "x")
    with pytest.raises(OverflowError):
        SummaryBufferMemory(-1)


@pytest.mark.parametrize("count, compacted, left, still_due", [(20, False, 20, False), (21, True, 11, False),
                                                                (35, True, 25, True)])
def test_compact_folds_one_chunk(fake, chat, count, compacted, left, still_due):
    memory = filled(count)
    fake.script(completion("S"))
    assert memory.needs_compact() is (count > 20)
    assert memory.compact(chat) is compacted
    assert memory.recent_len() == left and memory.needs_compact() is still_due
    assert len(fake.requests()) == (1 if compacted else 0)
    if compacted:
        assert fake.bodies()[0]["messages"][1]["content"] == DISTILL.format(
            "\n".join(f"user: r{index}" for index in range(10)))
        assert memory.running_summary() == "S"


def test_limits_of_zero_are_one(fake, chat):
    memory = filled(2, max_recent_messages=0, summarize_chunk=0)
    assert memory.needs_compact()
    fake.script(completion("S"))
    assert memory.compact(chat)
    assert memory.messages() == [system("Summary of earlier turns:\nS"), user("r1")]


def test_compact_all_and_the_prior_summary(fake, chat):
    memory = SummaryBufferMemory()
    assert memory.compact_all(chat) is False and fake.requests() == []
    memory.append(system("P"))
    for index in range(3):
        memory.append(user(f"r{index}"))
    fake.script(completion("S1"), completion(" S2 "))
    assert memory.compact_all(chat) is True
    assert memory.recent_len() == 0 and memory.running_summary() == "S1"
    memory.append(user("r3"))
    assert memory.compact_all(chat) is True
    assert fake.bodies()[1]["messages"][1]["content"] == UPDATE.format("S1", "user: r3")
    assert memory.running_summary() == " S2 "
    assert memory.messages() == [system("P"), system("Summary of earlier turns:\n S2 ")]
    assert repr(memory) == "SummaryBufferMemory(recent=0, summary=yes)"
    memory.clear()
    assert memory.messages() == [system("P")] and memory.running_summary() is None


def test_a_user_pin_comes_back_as_a_system_pin_after_a_compaction(fake, chat):
    memory = filled(2, max_recent_messages=1, summarize_chunk=1)
    memory.set_system({"role": "user", "content": "P", "cache": True})
    assert memory.messages()[0] == {"role": "user", "content": "P", "cache": True}
    fake.script(completion("S"))
    memory.compact(chat)
    assert memory.messages() == [system("P"), system("Summary of earlier turns:\nS"), user("r1")]
    assert memory.compact(chat) is False  # nothing due; written back all the same
    assert memory.messages()[0] == system("P")


def test_compaction_failures_leave_the_memory(fake, chat):
    memory = filled(25)
    before = memory.to_bytes()
    fake.script({"status": 500, "body": "down"}, completion(None, tool_calls=[
        {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}]))
    with pytest.raises(RuntimeError, match="^provider error: "):
        memory.compact(chat)
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        memory.compact_all(chat)
    assert memory.to_bytes() == before
    with pytest.raises(ValueError, match="^model must be "):
        memory.compact("no model")


# The join and split of the pin and the summary in snapshot bytes, both ways.
JOIN_SPLIT = [
    # (pin, summary, the snapshot's system text or None)
    (None, None, None),
    (None, "S", PREFIX + "S"),
    ("P", "S", "P" + MARKER + "S"),
    ("P", None, "P"),
    (None, "", PREFIX),
]


@pytest.mark.parametrize("pin, summary, text", JOIN_SPLIT)
def test_join_and_split(pin, summary, text):
    data = snapshot_bytes(None if text is None else stored("system", text), [stored("user", "r1")])
    memory = SummaryBufferMemory.from_bytes(20, 10, data)
    assert memory.running_summary() == summary
    assert memory.messages() == ([system(pin)] if pin else []) + (
        [system("Summary of earlier turns:\n" + summary)] if summary is not None else []) + [user("r1")]
    assert memory.to_bytes() == data
    assert repr(memory) == f"SummaryBufferMemory(recent=1, summary={'no' if summary is None else 'yes'})"
    plain = BufferMemory.from_bytes(5, data)  # an ordinary snapshot: the joined message is its pin
    assert plain.to_bytes() == data


@pytest.mark.parametrize("text, pin, summary", [
    ("P" + MARKER, "P", None),
    (MARKER + "S", None, "S"),
    ("P" + MARKER + "S" + MARKER + "T", "P", "S" + MARKER + "T"),
    ("", None, None),
])
def test_split_edges(text, pin, summary):
    memory = SummaryBufferMemory()
    memory.restore(snapshot_bytes(stored("system", text), []))
    assert memory.running_summary() == summary
    expected_pin = [] if pin is None else [system(pin)]
    if text == "":
        expected_pin = [system("")]  # no marker, no prefix: the message stays the pin
    assert memory.messages()[:len(expected_pin)] == expected_pin


def test_a_pin_with_an_image_survives_without_a_summary():
    pin = {"role": "user", "content": [{"type": "image", "source": {"kind": "url", "url": "u"}}], "cache": True}
    data = snapshot_bytes(pin, [])
    memory = SummaryBufferMemory.from_bytes(1, 1, data)
    assert memory.to_bytes() == data


def test_restore_keeps_every_message_and_this_objects_limits():
    data = snapshot_bytes(None, [stored("user", str(index)) for index in range(50)])
    memory = SummaryBufferMemory(20, 10)
    memory.restore(data)
    assert memory.recent_len() == 50 and memory.needs_compact()
    assert SummaryBufferMemory.from_bytes(60, 10, data).needs_compact() is False
    with pytest.raises(RuntimeError, match="^other: memory snapshot version mismatch: got 2, expected 1$"):
        memory.restore(b'{"version":2,"history":[]}')
    with pytest.raises(TypeError, match="^argument 'bytes'"):
        memory.restore(bytearray(data))
    assert memory.recent_len() == 50


def test_a_message_appended_during_a_held_compaction_survives(fake, chat):
    memory = filled(3, max_recent_messages=1, summarize_chunk=2)
    held(fake, "S")
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("flag", memory.compact(chat)))
    worker.start()
    wait_for_request(fake)
    memory.append(user("late"))
    assert memory.recent_len() == 4  # the compaction works on a copy
    worker.join(10)
    assert result == {"flag": True}
    assert memory.messages() == [system("Summary of earlier turns:\nS"), user("r2"), user("late")]


def test_ctrl_c_during_a_held_model_call_leaves_the_memories(fake):
    fake.script({"hang": True}, {"hang": True})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, sys, threading, time
        from tarnwick.memory import BufferMemory, SummaryBufferMemory
        from tarnwick.providers import OpenAIChat
        chat = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=sys.argv[1] + "/v1")
        def interrupt():
            time.sleep(0.5)
            os.kill(os.getpid(), signal.SIGINT)
        for memory, call in ((SummaryBufferMemory(1, 1), lambda m: m.compact_all(chat)),
                             (BufferMemory(), lambda m: m.summarize_and_compact(chat, 1))):
            memory.append({"role": "user", "content": "a"})
            before = memory.to_bytes()
            threading.Thread(target=interrupt).start()
            started = time.monotonic()
            try:
                call(memory)
                print("returned")
            except KeyboardInterrupt:
                print("interrupted", time.monotonic() - started < 5, memory.to_bytes() == before)
    """), fake.url], capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["interrupted True True"] * 2
