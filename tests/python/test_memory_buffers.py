"""The count- and token-bounded memories of tarnwick.memory, their snapshot
bytes and the message dicts they take."""
import gc
import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from tarnwick.memory import BufferMemory, TokenBufferMemory


def user(text):
    return {"role": "user", "content": text}


def system(text):
    return {"role": "system", "content": text}


def snapshot_bytes(system_message, history):
    """The stored form, written by the standard library as the oracle."""
    return json.dumps({"version": 1, "system": system_message, "history": history}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def stored(role, text, **extra):
    return {"role": role, "content": [{"type": "text", "text": text}], **extra}


# ---- The class surface ----------------------------------------------------------

def test_buffer_memory_docstrings_and_module():
    assert BufferMemory.__module__ == "tarnwick.memory"
    assert BufferMemory.__text_signature__ == "(max_messages=20)"
    assert BufferMemory.__doc__ == (
        "Keep the last `max_messages` non-system messages in a sliding window.\n"
        "System messages set via `append({\"role\":\"system\",...})` or `set_system(...)`\n"
        "are pinned and always returned first. Drop a system message in to update\nthe pin.")
    assert BufferMemory.append.__doc__ == 'Append one message dict (`{"role": "...", "content": "..."}`).'
    assert BufferMemory.restore.__text_signature__ == "($self, bytes)"
    assert BufferMemory.from_bytes.__text_signature__ == "(max_messages, bytes)"
    assert TokenBufferMemory.__text_signature__ == "(max_tokens, counter)"
    assert TokenBufferMemory.__doc__.startswith(
        "Keep messages under `max_tokens`; evict oldest when over budget.")
    assert TokenBufferMemory.append.__text_signature__ == "($self, message)"
    with pytest.raises(TypeError):
        type("Sub", (BufferMemory,), {})


def test_buffer_memory_window_pin_and_repr():
    memory = BufferMemory(2)
    memory.append(system("s1"))
    for text in ("m1", "m2", "m3"):
        memory.append(user(text))
    memory.append(system("s2"))
    assert memory.messages() == [system("s2"), user("m2"), user("m3")]
    assert repr(memory) == "BufferMemory(messages=3)"
    memory.clear()
    assert memory.messages() == [system("s2")]
    memory.set_system({"role": "user", "content": "pinned"})
    assert memory.messages() == [user("pinned")]
    memory.set_system()
    assert memory.messages() == [] and repr(memory) == "BufferMemory(messages=0)"
    memory.set_system(system("x"))
    memory.set_system(None)
    assert memory.messages() == []


@pytest.mark.parametrize("arguments, kept", [((), 20), ((0,), 1), ((3,), 3)])
def test_buffer_memory_limit(arguments, kept):
    memory = BufferMemory(*arguments)
    for index in range(25):
        memory.append(user(str(index)))
    assert memory.messages() == [user(str(index)) for index in range(25 - kept, 25)]


@pytest.mark.parametrize("value, error, text", [
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
    ("3", TypeError, "argument 'max_messages'"),
])
def test_limit_conversion(value, error, text):
    with pytest.raises(error) as raised:
        BufferMemory(value)
    if text:
        assert str(raised.value).startswith(text)
    with pytest.raises(error):
        TokenBufferMemory(value, len)


def test_cache_flag_comes_back_only_when_set():
    memory = BufferMemory()
    memory.append({"role": "user", "content": "a", "cache": True})
    memory.append({"role": "user", "content": "b", "cache": 1})
    assert memory.messages() == [{"role": "user", "content": "a", "cache": True}, user("b")]


@pytest.mark.parametrize("message, error, text", [
    ("hi", ValueError, "message must be dict"),
    ({"content": "x"}, ValueError, "missing 'role'"),
    ({"role": "user"}, ValueError, "missing 'content'"),
    ({"role": "bot", "content": "x"}, ValueError, "bad role: bot"),
    ({"role": "user", "content": 5}, ValueError, "'content' must be a string or list of part dicts"),
    ({"role": "user", "content": [{"type": "video"}]}, ValueError, "unknown part type: video"),
    ({"role": 1, "content": "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
])
@pytest.mark.parametrize("make", [BufferMemory, lambda: TokenBufferMemory(100, lambda m: 1)])
def test_refused_dicts_leave_the_memory_unchanged(make, message, error, text):
    memory = make()
    memory.append(user("kept"))
    before = memory.to_bytes()
    with pytest.raises(error, match=f"^{__import__('re').escape(text)}$"):
        memory.append(message)
    with pytest.raises(error, match=f"^{__import__('re').escape(text)}$"):
        memory.set_system(message)
    assert memory.to_bytes() == before


# ---- Snapshot bytes ---------------------------------------------------------------

def test_snapshot_bytes_match_the_standard_library():
    assert BufferMemory().to_bytes() == b'{"version":1,"system":null,"history":[]}'
    text = 'q"b\\ t\t n\n \b \f \r \x01 \x1f / é 中 \U0001F600 \x7f'
    memory = BufferMemory()
    memory.append(system("Be brief"))
    memory.append(user(text))
    memory.append({"role": "assistant", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})
    expected = snapshot_bytes(stored("system", "Be brief"), [
        stored("user", text),
        {"role": "assistant", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}])
    assert memory.to_bytes() == expected
    assert BufferMemory.from_bytes(5, expected).to_bytes() == expected


def test_what_dicts_cannot_express_survives_restore():
    history = [
        {"role": "assistant", "content": [], "tool_calls": [{"id": "c1", "name": "search", "arguments": {"q": "x"}}],
         "name": "bot"},
        stored("tool", "42", tool_call_id="c1", cache=True),
    ]
    data = snapshot_bytes(None, history)
    for memory in (BufferMemory(), TokenBufferMemory(100, lambda m: 1)):
        memory.restore(data)
        assert memory.to_bytes() == data
        assert memory.messages() == [{"role": "assistant", "content": ""},
                                     {"role": "tool", "content": "42", "cache": True, "tool_call_id": "c1"}]


def test_restore_trims_to_this_objects_limit():
    source = BufferMemory(5)
    source.append(system("pin"))
    for index in range(5):
        source.append(user(str(index)))
    data = source.to_bytes()
    target = BufferMemory(2)
    target.append(user("old"))
    target.restore(data)
    assert target.messages() == [system("pin"), user("3"), user("4")]
    for made in (BufferMemory.from_bytes(2, data), target.from_bytes(2, data), BufferMemory.from_bytes(0, data)):
        assert type(made) is BufferMemory
    assert BufferMemory.from_bytes(2, data).messages() == target.messages()
    assert BufferMemory.from_bytes(0, data).messages() == [system("pin"), user("4")]


def test_restore_keeps_history_system_messages_and_drops_the_old_pin():
    memory = BufferMemory()
    memory.append(system("old pin"))
    memory.restore(snapshot_bytes(None, [stored("system", "in history"), stored("user", "u")]))
    assert memory.messages() == [system("in history"), user("u")]
    memory.append(system("new"))
    assert memory.messages() == [system("new"), system("in history"), user("u")]


READER_FAILURES = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"   ", "EOF while parsing a value at line 1 column 3"),
    (b"5", "invalid type: integer `5`, expected struct MemorySnapshot at line 1 column 1"),
    (b"{}", "missing field `version` at line 1 column 2"),
    (b'{"version":1}', "missing field `history` at line 1 column 13"),
    (b'{"system":null}', "missing field `version` at line 1 column 15"),
    (b'{"version":1,"version":1,"history":[]}', "duplicate field `version` at line 1 column 22"),
    (b"[1,null]", "invalid length 2, expected struct MemorySnapshot with 3 elements at line 1 column 8"),
    (b'{"version":1,"history":[]}x', "trailing characters at line 1 column 27"),
    (b'{"version":1,"history":[{"role":"bot","content":[]}]}',
     "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 37"),
]


@pytest.mark.parametrize("data, text", READER_FAILURES + [
    (b'{"version":2,"system":null,"history":[]}', None),
])
@pytest.mark.parametrize("make", [BufferMemory, lambda: TokenBufferMemory(100, lambda m: 1)])
def test_unreadable_snapshots_leave_the_memory_unchanged(make, data, text):
    memory = make()
    memory.append(user("kept"))
    before = memory.to_bytes()
    expected = ("other: memory snapshot version mismatch: got 2, expected 1" if text is None
                else "other: memory deserialize: " + text)
    with pytest.raises(RuntimeError) as raised:
        memory.restore(data)
    assert str(raised.value) == expected
    assert memory.to_bytes() == before
    if isinstance(memory, BufferMemory):
        with pytest.raises(RuntimeError) as raised:
            BufferMemory.from_bytes(3, data)
        assert str(raised.value) == expected


@pytest.mark.parametrize("data", [
    b'{"version":1,"history":[]}',
    b'{"history":[],"extra":{"a":[1,2]},"version":1}',
    b"[1,null,[]]",
])
def test_readable_snapshot_forms(data):
    memory = BufferMemory()
    memory.append(system("gone"))
    memory.restore(data)
    assert memory.messages() == []


@pytest.mark.parametrize("value", [bytearray(b"[1,null,[]]"), memoryview(b"[1,null,[]]"), "[1,null,[]]"])
def test_restore_takes_bytes_only(value):
    for memory in (BufferMemory(), TokenBufferMemory(1, len)):
        with pytest.raises(TypeError, match="^argument 'bytes': .*'PyBytes'"):
            memory.restore(value)
    with pytest.raises(TypeError, match="^argument 'bytes'"):
        BufferMemory.from_bytes(1, value)


# ---- The token budget -------------------------------------------------------------

class LoggingCounter:
    """A counter whose calls are logged: len(content) // 4 unless told otherwise."""

    def __init__(self, measure=lambda message: len(message["content"]) // 4):
        self.measure = measure
        self.calls = []

    def __call__(self, message):
        self.calls.append(dict(message))
        return self.measure(message)


class ReferenceTokenMemory:
    """The eviction rule in plain Python: counted again after every eviction."""

    def __init__(self, max_tokens, counter):
        self.max_tokens, self.counter = max_tokens, counter
        self.pin, self.history = None, []

    def total(self):
        counted = ([self.pin] if self.pin else []) + self.history
        return sum(self.counter(message) for message in counted) % 2 ** 64

    def evict(self):
        total = self.total()
        while self.history and total > self.max_tokens:
            self.history.pop(0)
            total = self.total()

    def append(self, message):
        if message["role"] == "system":
            self.pin = message
            return
        self.history.append(message)
        self.evict()

    def restore(self, pin, history):
        self.pin, self.history = pin, list(history)
        self.evict()

    def messages(self):
        return ([self.pin] if self.pin else []) + self.history


def test_token_memory_matches_the_reference_over_random_operations():
    rng = random.Random(84)
    roles = ["user", "assistant", "tool", "system"]
    for round_index in range(30):
        max_tokens = rng.choice([0, 1, 5, 12, 40])
        ours, theirs = LoggingCounter(), LoggingCounter()
        memory = TokenBufferMemory(max_tokens, ours)
        reference = ReferenceTokenMemory(max_tokens, theirs)
        for _ in range(40):
            operation = rng.random()
            if operation < 0.75:
                message = {"role": rng.choice(roles), "content": "x" * rng.randrange(0, 30) + "é" * rng.randrange(3)}
                memory.append(message)
                reference.append(message)
            elif operation < 0.85:
                memory.clear()
                reference.history.clear()
            elif operation < 0.9:
                pin = rng.choice([None, {"role": "user", "content": "p" * rng.randrange(20)}])
                memory.set_system(pin)
                reference.pin = pin
            else:
                history = [{"role": "user", "content": "r" * rng.randrange(20)} for _ in range(rng.randrange(6))]
                memory.restore(snapshot_bytes(None, [stored("user", item["content"]) for item in history]))
                reference.restore(None, history)
            assert memory.messages() == reference.messages(), round_index
            assert ours.calls == theirs.calls, round_index
            assert repr(memory) == f"TokenBufferMemory(messages={len(reference.messages())})"


def test_token_memory_edge_cases():
    counter = LoggingCounter(lambda message: len(message["content"]))
    memory = TokenBufferMemory(10, counter)
    memory.append(system("pin!"))
    assert counter.calls == []  # a pin is not counted when it is set
    for text in ("aaa", "bbb", "ccc"):
        memory.append(user(text))
    assert memory.messages() == [system("pin!"), user("bbb"), user("ccc")]  # 4 + 3 + 3 == 10 is kept
    counter.calls.clear()
    memory.append(user("12345678"))
    assert memory.messages() == [system("pin!")]
    assert counter.calls[:4] == [system("pin!"), user("bbb"), user("ccc"), user("12345678")]
    memory.append(system("x" * 20))
    memory.append(user("a"))
    assert memory.messages() == [system("x" * 20)]
    memory.clear()
    assert repr(memory) == "TokenBufferMemory(messages=1)"
    zero = TokenBufferMemory(0, lambda message: 1)
    zero.append(system("s"))
    zero.append(user("a"))
    assert zero.messages() == [system("s")]


@pytest.mark.parametrize("result, count", [
    (True, 1), (False, 0), (-5, 0), (2.9, 0), (None, 0), ("3", 0), (2 ** 63, 0), (2 ** 63 - 1, 2 ** 63 - 1),
])
def test_counter_results(result, count):
    # Budget 5: a message stays exactly when it counts at most 5.
    memory = TokenBufferMemory(5, lambda message: result)
    memory.append(user("hello"))
    assert memory.messages() == ([user("hello")] if count <= 5 else [])


class Index:
    def __index__(self):
        return 6


def test_counter_result_through_index():
    memory = TokenBufferMemory(5, lambda message: Index())
    memory.append(user("a"))
    assert memory.messages() == []


def raising_counter(message):
    raise ValueError("no")


@pytest.mark.parametrize("counter", [raising_counter, "not callable"])
@pytest.mark.parametrize("text, fits_in_2", [("é" * 11, True), ("é" * 12, False), ("", True)])
def test_counter_fallback_counts_code_points(counter, text, fits_in_2):
    # 11 code points in 22 bytes count 2; 12 count 3.
    memory = TokenBufferMemory(2, counter)
    memory.append(user(text))
    assert memory.messages() == ([user(text)] if fits_in_2 else [])


def test_counter_dict_has_role_and_content_only():
    counter = LoggingCounter()
    memory = TokenBufferMemory(100, counter)
    memory.restore(snapshot_bytes(None, [stored("tool", "42", tool_call_id="c", name="n", cache=True),
                                         {"role": "user", "content": [
                                             {"type": "image", "source": {"kind": "url", "url": "u"}},
                                             {"type": "text", "text": "t"}]}]))
    assert counter.calls == [{"role": "tool", "content": "42"}, {"role": "user", "content": "t"}]
    assert [list(call) for call in counter.calls] == [["role", "content"]] * 2


def test_restore_applies_this_budget_and_keeps_an_oversized_pin():
    big = TokenBufferMemory(1000, lambda message: len(message["content"]))
    big.append(system("p" * 50))
    for index in range(5):
        big.append(user(str(index) * 10))
    small = TokenBufferMemory(70, lambda message: len(message["content"]))
    small.restore(big.to_bytes())
    assert small.messages() == [system("p" * 50), user("3" * 10), user("4" * 10)]
    tiny = TokenBufferMemory(10, lambda message: len(message["content"]))
    tiny.restore(big.to_bytes())
    assert tiny.messages() == [system("p" * 50)]
    empty = TokenBufferMemory(10, len)
    empty.restore(TokenBufferMemory(1, len).to_bytes())
    assert empty.messages() == []


def test_keyboard_interrupt_in_the_counter_ends_the_call_and_leaves_the_memory():
    state = {"raise": None}

    def counter(message):
        if state["raise"] is not None:
            raise state["raise"]
        return 1

    memory = TokenBufferMemory(2, counter)
    memory.append(user("a"))
    memory.append(user("b"))
    before = memory.to_bytes()
    for exception in (KeyboardInterrupt, SystemExit(3)):
        state["raise"] = exception
        with pytest.raises(type(exception) if isinstance(exception, BaseException) else exception):
            memory.append(user("c"))
        assert memory.to_bytes() == before
        with pytest.raises(type(exception) if isinstance(exception, BaseException) else exception):
            memory.restore(snapshot_bytes(None, [stored("user", "x")] * 5))
        assert memory.to_bytes() == before
    state["raise"] = None
    memory.append(user("c"))
    assert memory.messages() == [user("b"), user("c")]


def test_eight_threads_on_one_memory():
    calls = []
    lock = threading.Lock()

    def counter(message):
        with lock:
            calls.append(threading.get_ident())
        return len(message["content"]) // 4

    memory = TokenBufferMemory(400, counter)
    errors = []

    def work(worker):
        try:
            for index in range(60):
                memory.append(user(f"{worker}-{index:03d}-" + "x" * 20))
                if index % 10 == 0:
                    memory.messages()
                    repr(memory)
                    memory.to_bytes()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors and not any(thread.is_alive() for thread in threads)
    kept = memory.messages()
    assert sum(len(message["content"]) // 4 for message in kept) <= 400
    assert len(kept) == 400 // 6  # 6 tokens each: the newest 66 fit
    for worker in range(8):  # each thread's messages stay in its order
        own = [message["content"] for message in kept if message["content"].startswith(f"{worker}-")]
        assert own == sorted(own)
    assert len(set(calls)) > 1


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})


def test_a_counter_that_calls_its_own_memory_is_refused_not_hung():
    result = run_child("""
        from tarnwick.memory import TokenBufferMemory
        seen = []
        def counter(message):
            seen.append(repr(memory))
            try:
                memory.messages()
            except RuntimeError as error:
                seen.append(str(error))
            memory.append({"role": "user", "content": "inner"})  # refused: the count falls back
            return 1
        memory = TokenBufferMemory(10, counter)
        memory.append({"role": "user", "content": "outer"})
        print(memory.messages())
        print(seen)
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "[{'role': 'user', 'content': 'outer'}]"
    assert lines[1] == ("['TokenBufferMemory(messages=0)', "
                        "'other: memory is in use by its own token counter']")


def test_lock_order_and_ctrl_c_in_a_fresh_interpreter():
    result = run_child("""
        import dis, os, signal, sys, threading, time
        from tarnwick.memory import TokenBufferMemory
        started = threading.Event()
        def slow_counter(message):
            started.set()
            deadline = time.monotonic() + 0.3
            while time.monotonic() < deadline:  # holds the interpreter lock in bursts
                sum(range(1000))
            return 1
        memory = TokenBufferMemory(100, slow_counter)
        worker = threading.Thread(target=memory.append, args=({"role": "user", "content": "a"},))
        worker.start()
        started.wait()
        # The worker holds the state lock and wants the interpreter lock back;
        # these wait for the state lock without holding it.
        print(repr(memory), memory.to_bytes() != b"", flush=True)
        worker.join()
        before = memory.to_bytes()
        def interrupt_when(event):
            event.wait()
            os.kill(os.getpid(), signal.SIGINT)
        counting = threading.Event()
        def endless(message):
            counting.set()
            while True:
                time.sleep(0.01)
        memory2 = TokenBufferMemory(100, endless)
        # Ctrl-C while the counter runs inside append.
        threading.Thread(target=interrupt_when, args=(counting,)).start()
        started_at = time.monotonic()
        try:
            memory2.append({"role": "user", "content": "b"})
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started_at < 5, memory2.messages())
        # Ctrl-C also ends a wait for the state lock held by a slow counter.
        holding = threading.Event()
        hold = TokenBufferMemory(100, lambda message: holding.set() or time.sleep(3) or 1)
        holder = threading.Thread(target=hold.append, args=({"role": "user", "content": "c"},))
        holder.start()
        holding.wait()
        def clear_hold():
            hold.clear()
        def interrupt_inside_clear():
            # Until the main thread is in the call of clear(): its frame is
            # clear_hold's, stopped at the CALL instruction.
            main = threading.main_thread().ident
            call = dis.opmap["CALL"]
            while True:
                frame = sys._current_frames().get(main)
                if frame.f_code.co_name == "clear_hold" and frame.f_code.co_code[frame.f_lasti] == call:
                    break
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_inside_clear).start()
        started_at = time.monotonic()
        try:
            clear_hold()
            print("cleared")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started_at < 2)
        holder.join()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["TokenBufferMemory(messages=1) True", "interrupted True []",
                                          "interrupted True"]


def test_a_counter_that_holds_its_memory_is_collected():
    collected = []

    class Counter:
        def __init__(self):
            self.memory = None

        def __call__(self, message):
            return 1

        def __del__(self):
            collected.append(True)

    counter = Counter()
    counter.memory = TokenBufferMemory(10, counter)
    counter.memory.append(user("a"))
    del counter
    gc.collect()
    assert collected == [True]


def test_each_count_sees_a_dict_of_its_own():
    kept, seen = [], []

    def keeping(message):
        kept.append(message)
        return 1

    def meddling(message):
        seen.append(sorted(message))
        message["extra"] = 1
        del message["role"]
        return 1

    for counter in (keeping, meddling):
        memory = TokenBufferMemory(100, counter)
        for text in ("a", "b", "c"):
            memory.append(user(text))
    assert kept == [user("a"), user("a"), user("b"), user("a"), user("b"), user("c")]
    assert len({id(item) for item in kept}) == len(kept)
    assert seen == [["content", "role"]] * 6
