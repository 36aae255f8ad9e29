"""A durable store's state_history makes each state's objects straight from
its stored MessagePack; the in-memory store's goes through the JSON value.
Both must give the same history for the same rows: the same values of the
same types with keys in the same order, or the same failure in the same
words. Every case here is put into all three stores and compared."""
import random
import struct

import msgpack
import pytest

from checkpoint_stores import fresh_location, open_store
from store_servers import postgres_server
from tarnwick.graph import StateGraph


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield dsn


def compiled_on(store):
    graph = StateGraph()
    graph.add_node("a", lambda state: {})
    graph.set_entry("a")
    return graph.compile(checkpointer=store)


def outcome(store, thread):
    """The history as repr() (types and key order show), or its failure."""
    try:
        return "ok", repr(compiled_on(store).state_history(thread))
    except Exception as error:  # noqa: BLE001 - the class is compared too
        return type(error).__name__, str(error)


@pytest.fixture
def stores(tmp_path, server_dsn):
    return [open_store(kind, fresh_location(kind, tmp_path, server_dsn)) for kind in ("memory", "sqlite", "postgres")]


def same_history(stores, rows, thread="t"):
    """Puts rows of (step, state bytes) into each store; returns the one
    outcome they all give."""
    for store in stores:
        for step, state in rows:
            store.put(thread, step, state, next_nodes=["a"], ts_ms=step)
    outcomes = [outcome(store, thread) for store in stores]
    assert outcomes[1] == outcomes[0] and outcomes[2] == outcomes[0], outcomes
    return outcomes[0]


def str16(text):
    data = text.encode()
    return b"\xda" + struct.pack(">H", len(data)) + data


def map_of(*members):
    """A fixmap of (key bytes, value bytes) members, written in the order given."""
    return bytes([0x80 | len(members)]) + b"".join(key + value for key, value in members)


def fixstr(text):
    data = text.encode() if isinstance(text, str) else text
    return bytes([0xA0 | len(data)]) + data


VALUES = [
    {"n": 0, "text": "checkpointed " * 800},
    {"max": 2**64 - 1, "big": 2**63, "min": -(2**63), "neg": -1, "zero": 0},
    {"f": 1.5, "tiny": 5e-324, "neg": -0.0, "whole": 2.0},
    {"t": True, "f": False, "n": None, "l": [], "d": {}},
    {"é": "ü" * 40, "日本": "語", "emoji": "\U0001F600" * 20, "long key " * 10: "v"},
    {"nested": {"deeper": [{"z": 1, "a": [1, [2, [3, {"k": "v"}]]]}]}},
    {"short": "abc", "sixteen bytes ok": "x" * 16, "seventeen bytes!!": "y" * 17},
]


@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_stored_states_read_back_as_they_were_written(stores, value):
    status, history = same_history(stores, [(1, msgpack.packb(value))])
    assert status == "ok"
    assert compiled_on(stores[2]).state_history("t")[0]["state"] == value


@pytest.mark.parametrize("state, expected", [
    # Keys written out of order (by another writer) come sorted, as from a JSON object.
    (map_of((fixstr("b"), b"\x01"), (fixstr("a"), b"\x02"), (fixstr("c"), b"\x03")), "{'a': 2, 'b': 1, 'c': 3}"),
    (map_of((fixstr("z"), map_of((fixstr("y"), b"\x01"), (fixstr("x"), b"\x02"))), (fixstr("a"), b"\x90")),
     "{'a': [], 'z': {'x': 2, 'y': 1}}"),
    # By UTF-8 bytes: "é" after "z".
    (map_of((fixstr("é"), b"\x01"), (fixstr("z"), b"\x02"), (fixstr(""), b"\x03")), "{'': 3, 'z': 2, 'é': 1}"),
    # float 32, and integers in wider forms than needed.
    (map_of((fixstr("f"), b"\xca" + struct.pack(">f", 0.25)), (fixstr("i"), b"\xd3" + struct.pack(">q", 7)),
            (fixstr("u"), b"\xcf" + struct.pack(">Q", 2**64 - 1))),
     "{'f': 0.25, 'i': 7, 'u': 18446744073709551615}"),
])
def test_states_in_forms_the_system_does_not_write_read_back_as_json_values(stores, state, expected):
    status, history = same_history(stores, [(1, state)])
    assert status == "ok"
    assert repr(compiled_on(stores[1]).state_history("t")[0]["state"]) == expected


@pytest.mark.parametrize("state, cause", [
    (map_of((fixstr("a"), b"\x01"), (fixstr("a"), b"\x02")), 'a map holds the key "a" twice'),
    (map_of((fixstr(""), b"\xa0"), (fixstr(""), b"\x56")), 'a map holds the key "" twice'),
    (map_of((fixstr("b"), b"\x01"), (fixstr("a"), b"\x02"), (fixstr("b"), b"\x90")), 'a map holds the key "b" twice'),
    # The second "a" is refused as its map begins, before the bad text in it.
    (map_of((fixstr("a"), b"\x01"), (fixstr("a"), map_of((fixstr("k"), b"\xa1\xff")))), 'a map holds the key "a" twice'),
    (map_of((fixstr("a"), b"\xa2\xc3\x28")), "a string is not valid UTF-8"),
    (map_of((b"\xa1\xff", b"\x01")), "a string is not valid UTF-8"),
    (map_of((b"\x01", b"\x01")), "a map key is not a string"),
    (map_of((b"\x90", b"\x01")), "a map key is not a string"),
    (map_of((fixstr("a"), b"\xc4\x01x")), "a bin value has no JSON form"),
    (map_of((fixstr("a"), b"\xd4\x01\x02")), "an ext value has no JSON form"),
    (map_of((fixstr("a"), b"\xcb" + struct.pack(">d", float("nan")))), "a float that is not finite has no JSON form"),
    (map_of((fixstr("a"), b"\xca" + struct.pack(">f", float("inf")))), "a float that is not finite has no JSON form"),
    (map_of((fixstr("a"), b"\x91" * 1100 + b"\x01")), "nesting deeper than 1024 levels"),
    (b"\x81\xa1a\xc1", "malformed data at offset 3"),
    (b"\x82\xa1a\x01", "unexpected end of data at offset 4"),
    (b"\x80\x80", "trailing bytes at offset 1"),
    (b"\xa1a", "the state is not a map but a string"),
    (b"\xc0", "the state is not a map but nil"),
])
def test_refused_states_are_refused_in_the_same_words(stores, state, cause):
    status, text = same_history(stores, [(1, b"\x80"), (2, state)])
    assert (status, text) == (
        "RuntimeError", f"checkpoint error: decode state: thread t, checkpoint 2 of 2 in stored order (step 2): {cause}")


def test_the_failure_named_is_the_first_in_step_order(stores):
    bad_utf8 = map_of((fixstr("a"), b"\xa1\xff"))
    duplicate = map_of((fixstr("a"), b"\x01"), (fixstr("a"), b"\x01"))
    status, text = same_history(stores, [(5, b"\x80"), (4, bad_utf8), (2, duplicate), (2, bad_utf8), (3, b"\x80")])
    assert (status, text) == (
        "RuntimeError", "checkpoint error: decode state: thread t, checkpoint 3 of 5 in stored order (step 2): "
                        'a map holds the key "a" twice')


def test_a_state_nested_past_the_recursion_limit_raises_as_the_conversion_does(stores):
    # Readable (under 1024 levels), but deeper than the interpreter converts.
    deep = map_of((fixstr("a"), b"\x91" * 1020 + b"\x01"))
    status, text = same_history(stores, [(2, deep), (1, b"\x80")])
    assert status == "RecursionError", text


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, -1, 127, 128, -33, 2**32, 2**64 - 1, -(2**63), rng.randrange(-2**63, 2**64)])
    if kind == 2:
        return rng.choice([0.0, -0.0, 1e300, rng.uniform(-1e6, 1e6)])
    if kind in (3, 4):
        return "".join(rng.choice("aZ09 éü日\U0001F600") for _ in range(rng.choice([0, 3, 16, 17, 70, 300])))
    if kind == 5:
        return rng.choice(["n", "text", "role", ""])
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {str(random_value(rng, 4)) if rng.random() < 0.5 else rng.choice("abcxyzé"): random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def test_random_states_and_their_damaged_copies_read_the_same_in_every_store(stores):
    rng = random.Random(20261217)
    rows = []
    for step in range(300):
        packed = msgpack.packb({str(rng.randrange(1000)): random_value(rng) for _ in range(rng.randrange(1, 5))})
        rows.append((step, packed))
    assert same_history(stores, rows, "whole")[0] == "ok"
    # Each damaged state alone on a thread of its own: a change of one byte,
    # or the bytes cut short; either may still read.
    for case in range(60):
        step, packed = rows[rng.randrange(len(rows))]
        damaged = bytearray(packed)
        if case % 3 == 0:
            damaged = damaged[:rng.randrange(1, len(damaged))]
        else:
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        same_history(stores, [(step, bytes(damaged))], f"damaged-{case}")
