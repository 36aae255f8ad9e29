"""tarnwick.store.InMemoryStore: namespaced JSON documents with expiry,
structured search and namespace listing. Values cross as JSON text, so the
oracles are the json module and str.lower()."""
import json
import threading
import time

import pytest

from tarnwick.store import InMemoryStore

NAMESPACE_SHAPE = "namespace must be a tuple/list of strings or a single string"
STR_ERROR = "'{}' object cannot be converted to 'PyString'"


@pytest.fixture
def store():
    return InMemoryStore()


@pytest.fixture
def clocked():
    """An InMemoryStore on a clock the test moves (`clocked.advance(ms)`
    stops it at the present and moves it on), from the test-only module."""
    from tarnwick_testing import ManualClockStore
    return ManualClockStore()


def test_surface():
    assert InMemoryStore.__text_signature__ == "()"
    assert InMemoryStore.__module__ == "tarnwick.store"
    assert InMemoryStore.put.__text_signature__ == "($self, namespace, key, value, ttl_ms=None)"
    assert InMemoryStore.put.__doc__ == ("Insert / replace a JSON document at `(namespace, key)`. `ttl_ms` is\n"
                                         "relative-from-now milliseconds; omit for non-expiring entries.")
    assert InMemoryStore.pop.__doc__ == "Pop a key — returns the value or raises KeyError."
    assert InMemoryStore.search.__text_signature__ == (
        "($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)")
    assert InMemoryStore.list_namespaces.__text_signature__ == "($self, prefix=None, limit=None)"
    assert [name for name in vars(InMemoryStore) if not name.startswith("_")] == [
        "put", "get", "delete", "pop", "search", "list_namespaces"]
    # No private method: tests move the clock through a test-only store.
    assert [name for name in vars(InMemoryStore) if name.startswith("_") and not name.startswith("__")] == []
    store = InMemoryStore()
    assert (len(store), repr(store)) == (0, "InMemoryStore(items=0)")
    with pytest.raises(TypeError):
        InMemoryStore(1)
    with pytest.raises(TypeError):
        class Sub(InMemoryStore):  # noqa: F841
            pass


def test_item_dict_and_value_round_trip(store):
    store.put(("users", "alice"), "prefs", {"theme": "dark", "lang": "en"})
    item = store.get(["users", "alice"], "prefs")
    assert list(item) == ["namespace", "key", "value", "expires_at_ms", "created_at_ms", "updated_at_ms"]
    assert list(item["value"]) == ["lang", "theme"]
    assert item["namespace"] == ["users", "alice"] and item["key"] == "prefs"
    assert item["expires_at_ms"] is None
    assert item["created_at_ms"] == item["updated_at_ms"] and abs(item["created_at_ms"] - time.time() * 1000) < 60_000
    assert (len(store), repr(store)) == (1, "InMemoryStore(items=1)")


def sorted_keys(value):
    if isinstance(value, dict):
        return {key: sorted_keys(value[key]) for key in sorted(value, key=lambda text: text.encode())}
    if isinstance(value, list):
        return [sorted_keys(element) for element in value]
    return value


@pytest.mark.parametrize("value", [
    None, True, 0, -5, 2**63, 2**64 - 1, 2**70, 1.0, 0.1, 1e16, -0.0, "text é ∑", [1, [2.5, None]], (1, "a"),
    {3: "int key", "b": {"z": 1, "a": 2}}, "x" * 1000,
], ids=repr)
def test_values_come_back_as_json_loads_of_json_dumps(store, value):
    store.put("n", "k", value)
    got = store.get("n", "k")["value"]
    # Keys come back sorted; integers beyond 64 bits become floats.
    expected = sorted_keys(json.loads(json.dumps(value)))
    if isinstance(expected, int) and not isinstance(expected, bool) and not -2**63 <= expected < 2**64:
        expected = float(expected)
    assert got == expected and repr(got) == repr(expected)


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_nesting_of_127_levels_is_kept_and_128_refused(store):
    store.put("n", "deep", nested(127))
    assert store.get("n", "deep")["value"] == nested(127)
    with pytest.raises(RuntimeError, match="^json decode: "):
        store.put("n", "deeper", nested(128))


@pytest.mark.parametrize("value, error, text", [
    (float("nan"), RuntimeError, "^json decode: "),
    (float("inf"), RuntimeError, "^json decode: "),
    ("\ud800", RuntimeError, "^json decode: "),
    ({1, 2}, TypeError, "^Object of type set is not JSON serializable$"),
    (b"bytes", TypeError, "^Object of type bytes is not JSON serializable$"),
])
def test_refused_values_store_nothing(store, value, error, text):
    with pytest.raises(error, match=text):
        store.put("n", "k", value)
    assert len(store) == 0


def test_circular_value_raises_the_json_modules_error(store):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        store.put("n", "k", loop)


@pytest.mark.parametrize("same", ["users", ["users"], ("users",)])
def test_namespace_forms(store, same):
    store.put(("users",), "k", 1)
    store.put("users/alice", "k", 2)
    store.put((), "k", 3)
    assert store.get(same, "k")["value"] == 1
    assert store.get("users/alice", "k")["namespace"] == ["users/alice"]
    assert store.get(("users", "alice"), "k") is None
    assert store.get([], "k")["value"] == 3


@pytest.mark.parametrize("method, arguments", [
    ("put", lambda ns, key: (ns, key, 1)),
    ("get", lambda ns, key: (ns, key)),
    ("delete", lambda ns, key: (ns, key)),
    ("pop", lambda ns, key: (ns, key)),
])
def test_conversion_errors_in_order(store, method, arguments):
    call = getattr(store, method)
    # The key is converted before the namespace.
    with pytest.raises(TypeError, match="^argument 'key': " + STR_ERROR.format("int")):
        call(*arguments(123, 456))
    for bad in [{"a": 1}, b"users", 123, None, "\ud800"]:
        with pytest.raises(RuntimeError, match="^" + NAMESPACE_SHAPE + "$"):
            call(*arguments(bad, "k"))
    with pytest.raises(TypeError, match="^" + STR_ERROR.format("int") + "$"):
        call(*arguments(("users", 1), "k"))
    with pytest.raises(UnicodeEncodeError):
        call(*arguments(("users", "\ud800"), "k"))
    with pytest.raises(UnicodeEncodeError):
        call(*arguments("users", "\ud800"))
    assert len(store) == 0


def test_put_converts_key_ttl_namespace_then_value(store):
    with pytest.raises(TypeError, match="^argument 'ttl_ms': "):
        store.put(123, "k", {1, 2}, "soon")
    with pytest.raises(OverflowError):
        store.put(123, "k", {1, 2}, -1)
    with pytest.raises(OverflowError):
        store.put("n", "k", 1, 2**64)
    with pytest.raises(RuntimeError, match=NAMESPACE_SHAPE):
        store.put(123, "k", {1, 2}, 5)
    with pytest.raises(TypeError, match="^Object of type set"):
        store.put("n", "k", {1, 2}, 5)
    assert len(store) == 0


def test_expiry_is_lazy(clocked):
    store = clocked.store
    clocked.advance(0)  # the clock stands still from here
    store.put("n", "gone", 1, ttl_ms=0)
    store.put("n", "brief", 1, ttl_ms=50)
    store.put("n", "forever", 1, ttl_ms=2**64 - 1)
    assert store.get("n", "forever")["expires_at_ms"] == 2**64 - 1
    assert len(store) == 3
    assert store.list_namespaces() == [["n"]]
    assert store.get("n", "gone") is None
    assert len(store) == 2
    assert store.get("n", "brief")["value"] == 1
    clocked.advance(49)
    assert store.get("n", "brief")["value"] == 1
    clocked.advance(1)
    assert [item["key"] for item in store.search("n")] == ["forever"]
    assert len(store) == 1
    store.put("n", "dead", 1, ttl_ms=0)
    assert store.delete("n", "dead") is True
    assert store.delete("n", "dead") is False


def test_put_again_keeps_created_and_replaces_expiry(clocked):
    store = clocked.store
    clocked.advance(0)
    store.put("n", "k", 1, ttl_ms=0)
    created = store.list_namespaces()  # the expired item is still there
    assert created == [["n"]]
    clocked.advance(5)
    store.put("n", "k", 2)
    item = store.get("n", "k")
    assert item["created_at_ms"] + 5 == item["updated_at_ms"] and item["expires_at_ms"] is None


def test_pop(store):
    store.put("n", "k", {"a": 1})
    item = store.pop("n", "k")
    assert item["value"] == {"a": 1} and list(item)[0] == "namespace"
    assert store.get("n", "k") is None
    with pytest.raises(KeyError) as raised:
        store.pop("n", "k")
    assert raised.value.args == ("k",)
    store.put("n", "expired", 1, ttl_ms=0)
    with pytest.raises(KeyError):
        store.pop("n", "expired")
    assert len(store) == 0


def test_list_namespaces(store):
    for namespace in [("users", "bob"), ("users",), ("users", "alice"), ("teams", "x"), ("", "y")]:
        store.put(namespace, "k", 1)
    assert store.list_namespaces(("users",)) == [["users"], ["users", "alice"], ["users", "bob"]]
    assert store.list_namespaces("users", limit=2) == [["users"], ["users", "alice"]]
    assert store.list_namespaces(("users", "alice", "x")) == []
    assert store.list_namespaces("") == [["", "y"]]
    everything = [["", "y"], ["teams", "x"], ["users"], ["users", "alice"], ["users", "bob"]]
    assert store.list_namespaces() == store.list_namespaces(None) == store.list_namespaces([]) == everything
    assert store.list_namespaces(limit=0) == []
    assert InMemoryStore().list_namespaces() == []
    with pytest.raises(TypeError, match="^argument 'limit': "):
        store.list_namespaces(5, "x")


def test_search_sorts_newest_first_then_map_order(clocked):
    store = clocked.store
    store.put(("users", "b"), "1", 1)
    store.put(("users",), "2", 2)
    clocked.advance(5)
    store.put(("users", "a"), "3", 3)
    store.put(("other",), "4", 4)
    keys = [item["key"] for item in store.search(("users",))]
    assert keys[0] == "3" and sorted(keys) == ["1", "2", "3"]
    assert [item["key"] for item in store.search(())][:2] in (["4", "3"], ["3", "4"])
    assert [item["key"] for item in store.search("users", limit=1, offset=1)] == [keys[1]]
    assert store.search("users", limit=0) == []
    assert store.search("users", offset=3) == []
    assert store.search("users", offset=2**64 - 1, limit=2**64 - 1) == []


def test_search_in_one_millisecond_keeps_map_order(clocked):
    store = clocked.store
    clocked.advance(0)
    keys = [f"k{index:03}" for index in range(200)]
    for key in reversed(keys):
        store.put("n", key, 1)
    # Items of one millisecond are in map (key) order among themselves.
    assert len({item["updated_at_ms"] for item in store.search("n")}) == 1
    assert [item["key"] for item in store.search("n")] == keys


QUERY_VALUES = [
    {"name": "Alice", "city": "Zürich"},
    {"name": "ΟΔΟΣ"},
    {"title": "İstanbul"},
    {"name": "bob", "score": 1.0, "big": 1e16},
    ["STRASSE", "straße"],
    "quote \" and \\ backslash\ttab",
    {"nested": {"deep": ["ǅ", None, True]}},
]


@pytest.mark.parametrize("query", [
    "ALICE", "zürich", "ZÜRICH", "οδος", "οδος\"", "ὀδός", "i̇stanbul", "\"name\"", "name", "1.0", "strasse",
    "straße", "STRASSE", "\\\"", "\\t", "ǆ", "null,true", ",", "", "absent", "{\"name\":\"bob\"",
])
def test_query_text_matches_like_python_lower(store, query):
    for index, value in enumerate(QUERY_VALUES):
        store.put("n", str(index), value)
    expected = {str(index) for index, value in enumerate(QUERY_VALUES)
                if query.lower() in json.dumps(value, separators=(",", ":"), sort_keys=True,
                                               ensure_ascii=False).lower()}
    assert {item["key"] for item in store.search("n", query_text=query)} == expected


def test_query_text_sees_numbers_in_the_stores_written_form(store):
    store.put("n", "k", {"big": 1e16, "small": 1.5e-7, "one": 1.0})
    assert [len(store.search("n", query_text=text)) for text in ["1e16", "1.5e-7", "1.0", "1e+16"]] == [1, 1, 1, 0]


MATCH_VALUE = {"tags": ["a"], "a/b": 1, "a~b": 2.0, "obj": {"x": 1, "y": [1, 2]}, "s": "text"}


@pytest.mark.parametrize("path, expected, found", [
    ("/tags/0", "a", True), ("tags/0", "a", True), ("/tags/+0", "a", True), ("/tags/00", "a", True),
    ("/tags/-1", "a", False), ("/tags/1", "a", False), ("/tags/x", "a", False),
    ("/a~1b", 1, True), ("/a~1b", 1.0, False), ("/a~0b", 2.0, True), ("/a~0b", 2, False),
    ("/obj", {"y": [1, 2], "x": 1}, True), ("/obj", {"x": 1}, False), ("/obj/y", (1, 2), True),
    ("", MATCH_VALUE, True), ("/", MATCH_VALUE, True), ("/s/0", "t", False), ("/missing", None, False),
    ("/s", "text", True), ("/s", "TEXT", False),
])
def test_matches(store, path, expected, found):
    store.put("n", "k", MATCH_VALUE)
    assert len(store.search("n", matches=[(path, expected)])) == int(found)


def test_matches_shapes(store):
    store.put("n", "k", {"a": 1, "b": 2})
    assert len(store.search("n", matches=[("/a", 1), ("/b", 2)])) == 1
    assert len(store.search("n", matches=[("/a", 1), ("/b", 3)])) == 0
    assert len(store.search("n", matches=[])) == 1

    class Pair(tuple):
        pass

    assert len(store.search("n", matches=[Pair(("/a", 1))])) == 1
    with pytest.raises(RuntimeError, match="^matches entries must be \\(path, value\\) tuples$"):
        store.search("n", matches=[["/a", 1]])
    with pytest.raises(RuntimeError, match="^matches tuples must be length 2$"):
        store.search("n", matches=[("/a",)])
    with pytest.raises(TypeError, match="^argument 'matches': 'tuple' object cannot be converted to 'PyList'$"):
        store.search("n", matches=("/a", 1))
    with pytest.raises(TypeError, match="^" + STR_ERROR.format("int") + "$"):
        store.search("n", matches=[(1, 1)])
    with pytest.raises(RuntimeError, match="^json decode: "):
        store.search("n", matches=[("/a", float("nan"))])
    with pytest.raises(RuntimeError, match="^" + NAMESPACE_SHAPE + "$"):
        store.search(None)
    # query_text, matches, limit and offset are converted before the prefix.
    with pytest.raises(TypeError, match="^argument 'query_text': "):
        store.search(None, 5)
    with pytest.raises(TypeError, match="^argument 'offset': "):
        store.search(None, None, [("x",)], 1, "x")
    # The prefix is converted before the matches' entries.
    with pytest.raises(RuntimeError, match="^" + NAMESPACE_SHAPE + "$"):
        store.search(None, None, [("x",)])


def test_pop_never_returns_an_item_a_put_replaced():
    """pop is one step: a put between its read and its removal is never lost
    while pop returns the older item."""
    store = InMemoryStore()
    stop = time.monotonic() + 1.5
    lost = []

    def writer(index):
        round_ = 0
        while time.monotonic() < stop:
            store.put("n", f"k{index}", round_)
            popped = store.pop("n", f"k{index}")
            if popped["value"] != round_:
                lost.append((index, round_, popped["value"]))
            round_ += 1

    threads = [threading.Thread(target=writer, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert lost == [] and len(store) == 0


def test_a_searchs_purge_keeps_items_put_again():
    store = InMemoryStore()
    stop = time.monotonic() + 1.5
    lost = []

    def searcher():
        while time.monotonic() < stop:
            store.search("n")

    thread = threading.Thread(target=searcher)
    thread.start()
    round_ = 0
    while time.monotonic() < stop:
        key = f"k{round_ % 10}"
        store.put("n", key, round_, ttl_ms=0)
        store.put("n", key, round_)
        item = store.get("n", key)
        if item is None or item["value"] != round_:
            lost.append(round_)
        round_ += 1
    thread.join()
    assert lost == []


def test_a_method_called_through_the_class_checks_its_receiver():
    with pytest.raises(TypeError, match="InMemoryStore"):
        InMemoryStore.get(object(), "n", "k")
