"""Documents as Python dicts: the one conversion every retrieval, splitter and
loader binding uses (driven here through the test-only module)."""

import pytest

import tarnwick_testing as t


def test_round_trip_keeps_content_id_and_metadata_as_text():
    docs = [
        {"content": "a", "metadata": {"page": 3, "ok": True, "tags": ["x", "y"], "none": None, "f": 1.5}},
        {"content": "b", "id": "", "score": 0.9, "other": object()},
        {"content": "é\u0000z", "id": "d1", "metadata": {"k": "plain", "nested": {"a": 1}}},
    ]
    out = t.round_trip_docs(docs)
    assert out == [
        {"content": "a", "metadata": {"page": "3", "ok": "True", "tags": "['x', 'y']", "none": "None", "f": "1.5"}},
        {"content": "b", "id": "", "metadata": {}},
        {"content": "é\u0000z", "id": "d1", "metadata": {"k": "plain", "nested": "{'a': 1}"}},
    ]
    assert list(out[1]) == ["content", "id", "metadata"]
    assert t.round_trip_docs([]) == []


def test_native_documents_give_keys_in_order_and_json_texts():
    [doc] = t.scored_doc("c", "i", 0.1, '{"s": "abc", "n": 3, "b": false, "z": null, "a": [1, 2], "o": {"b": 1, "a": 2}}')
    assert list(doc) == ["content", "id", "score", "metadata"]
    assert doc["score"] == 0.10000000149011612
    assert doc["metadata"] == {"s": "abc", "n": "3", "b": "false", "z": "null", "a": "[1,2]", "o": '{"a":2,"b":1}'}
    [plain] = t.scored_doc("c", None, None, "{}")
    assert list(plain) == ["content", "metadata"]


class Loud:
    def __str__(self):
        raise KeyError("no text")


class Defaulting(dict):
    def __missing__(self, key):
        return "made up"

    def __getitem__(self, key):
        return "made up"


@pytest.mark.parametrize(
    "docs, error, text",
    [
        ([{"content": "ok"}, "b"], ValueError, "doc must be dict"),
        ([{"id": "x"}], ValueError, "missing 'content'"),
        ([Defaulting(id="x")], ValueError, "missing 'content'"),
        ([{"content": "a", "id": None}], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ([{"content": 3}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"content": "a", "metadata": None}], ValueError, "metadata must be dict"),
        ([{"content": "a", "metadata": {1: "x"}}], TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"content": "a", "metadata": {"k": Loud()}}], KeyError, "no text"),
        ([{"content": "\ud800"}], UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_bad_documents_raise_and_convert_nothing(docs, error, text):
    with pytest.raises(error, match=text):
        t.round_trip_docs(docs)


def test_metadata_changed_by_str_is_a_panic():
    metadata = {}

    class Grows:
        def __str__(self):
            metadata["more"] = 1
            return "g"

    metadata["k"] = Grows()
    with pytest.raises(BaseException, match="dictionary changed size during iteration") as raised:
        t.round_trip_docs([{"content": "a", "metadata": metadata}])
    assert not isinstance(raised.value, Exception)  # the panic exception, not an ordinary error


def test_walk_stops_at_the_length_it_started_with():
    docs = []

    class Appends:
        def __str__(self):
            docs.append({"content": "late"})
            return "x"

    docs.extend([{"content": "a", "metadata": {"k": Appends()}}, {"content": "b"}])
    assert [d["content"] for d in t.round_trip_docs(docs)] == ["a", "b"]
