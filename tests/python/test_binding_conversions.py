"""Conversions of the binding layer for the built-in kinds and JSON values,
driven through the echo functions of the test-only module: each takes one
argument `value` of its kind and returns it converted back."""
import math
import os

import pytest

import tarnwick_testing as t


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message


class Seven:
    def __index__(self):
        return 7


def _numpy_like_bool(has_truth):
    namespace = {"__module__": "numpy"}
    if has_truth:
        namespace["__bool__"] = lambda self: True
    return type("bool_", (), namespace)()


def test_bool_accepts_only_true_false_and_numpy_booleans():
    assert t.echo_bool(True) is True and t.echo_bool(False) is False
    assert t.echo_bool(_numpy_like_bool(True)) is True
    for value, name in [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str")]:
        _raises(lambda: t.echo_bool(value), TypeError,
                f"argument 'value': '{name}' object cannot be converted to 'PyBool'")
    _raises(lambda: t.echo_bool(_numpy_like_bool(False)), TypeError,
            "argument 'value': object of type 'bool_' does not define a '__bool__' conversion")


@pytest.mark.parametrize(
    "function, low, high",
    [(t.echo_i8, -2**7, 2**7 - 1), (t.echo_i16, -2**15, 2**15 - 1), (t.echo_i32, -2**31, 2**31 - 1),
     (t.echo_i64, -2**63, 2**63 - 1), (t.echo_u8, 0, 2**8 - 1), (t.echo_u16, 0, 2**16 - 1),
     (t.echo_u32, 0, 2**32 - 1), (t.echo_u64, 0, 2**64 - 1)],
)
def test_integers_of_each_width(function, low, high):
    assert function(low) == low and function(high) == high
    assert function(Seven()) == 7 and function(True) == 1
    for outside in (low - 1, high + 1):
        with pytest.raises(OverflowError):
            function(outside)
    _raises(lambda: function(1.0), TypeError, "argument 'value': 'float' object cannot be interpreted as an integer")
    _raises(lambda: function("1"), TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")


def test_narrow_integer_overflow_text():
    for call in (lambda: t.echo_u8(256), lambda: t.echo_i32(-2**31 - 1), lambda: t.echo_u32(-1),
                 lambda: t.echo_u32(2**32)):
        _raises(call, OverflowError, "out of range integral type conversion attempted")
    # Beyond the signed 64-bit range the interpreter's own text stands.
    with pytest.raises(OverflowError) as caught:
        t.echo_u32(2**64)
    assert "out of range integral" not in str(caught.value)


def test_floats():
    assert t.echo_f64(1.5) == 1.5 and t.echo_f64(2) == 2.0 and type(t.echo_f64(2)) is float
    assert t.echo_f64(Seven()) == 7.0 and math.isnan(t.echo_f64(math.nan))
    assert t.echo_f32(0.1) == pytest.approx(0.1, rel=1e-7)
    _raises(lambda: t.echo_f64("1"), TypeError, "argument 'value': must be real number, not str")


def test_strings_and_bytes():
    class Text(str):
        pass

    assert t.echo_str("héllo → ∞") == "héllo → ∞"
    assert t.echo_str(Text("sub")) == "sub" and type(t.echo_str(Text("sub"))) is str
    _raises(lambda: t.echo_str(b"x"), TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'")
    with pytest.raises(UnicodeEncodeError):  # not a TypeError: passes unnamed
        t.echo_str("\udcff")
    assert t.echo_bytes(b"a\0b") == b"a\0b"
    _raises(lambda: t.echo_bytes(bytearray(b"x")), TypeError,
            "argument 'value': 'bytearray' object cannot be converted to 'PyBytes'")


def test_optional():
    assert t.echo_optional_str() is None and t.echo_optional_str(None) is None
    assert t.echo_optional_str("x") == "x"
    _raises(lambda: t.echo_optional_str(3), TypeError,
            "argument 'value': 'int' object cannot be converted to 'PyString'")


def test_lists_take_any_sequence_but_a_str():
    assert t.echo_str_list(["a", "b"]) == ["a", "b"]
    assert t.echo_str_list(("a",)) == ["a"] and t.echo_int_list(range(3)) == [0, 1, 2]
    assert t.echo_int_list([]) == []
    _raises(lambda: t.echo_str_list("ab"), TypeError, "argument 'value': Can't extract `str` to `Vec`")
    _raises(lambda: t.echo_str_list(5), TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'")
    _raises(lambda: t.echo_str_list(["a", 1]), TypeError,
            "argument 'value': 'int' object cannot be converted to 'PyString'")


def _numeric_sequences():
    import array

    import numpy as np

    values = np.array([0.1, -2.5, 1e39, -1e-46, math.inf, 3.0, math.nan, 7.25], dtype=np.float64)
    with np.errstate(over="ignore"):
        return _numeric_sequences_of(values)


def _numeric_sequences_of(values):
    import array

    import numpy as np

    return [
        values, values.astype(np.float32), values[::3], values.astype(np.float32)[::-2],
        values.astype(">f8"), values.astype(np.float16), np.arange(5, dtype=np.int32), np.array([True, False]),
        array.array("d", values.tolist()), array.array("f", values.tolist()), memoryview(array.array("d", [1.5, 2.5])),
        np.zeros(0, dtype=np.float32), bytearray(b"\x00\x07"),
    ]


@pytest.mark.parametrize("sequence", _numeric_sequences(), ids=lambda sequence: type(sequence).__name__)
def test_numeric_buffers_read_as_their_items_do(sequence):
    """Buffers of float32/float64 are read without an object per item; every
    sequence gives exactly what converting its items one by one gives."""
    items = list(sequence)
    for echo, item_echo in ((t.echo_f32_list, t.echo_f32), (t.echo_f64_list, t.echo_f64)):
        expected = [item_echo(item) for item in items]
        got = echo(sequence)
        assert len(got) == len(expected)
        assert all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(got, expected)), (got, expected)


def test_numeric_rows_of_a_matrix():
    import numpy as np

    matrix = np.arange(12, dtype=np.float32).reshape(3, 4) / 7
    assert t.echo_f32_rows(matrix) == [t.echo_f32_list(row.tolist()) for row in matrix]
    assert t.echo_f32_rows(matrix.T) == [t.echo_f32_list(row.tolist()) for row in matrix.T]


def test_list_shrinking_while_its_items_convert():
    values = [1, 2, 3]

    class Shrinker:
        def __index__(self):
            values.clear()
            return 0

    values.insert(0, Shrinker())
    assert t.echo_int_list(values) == [0]


class _ListChanger:
    """A number whose conversion changes the list that holds it, once."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        change, self.change = self.change, lambda: None
        change()
        return 0.5


def _float_list_case(kind):
    values = [1.5, 2.5]
    changes = {"exact": None, "shrinks": values.clear, "grows": lambda: values.append(4.5)}
    if changes[kind] is not None:
        values.insert(1, _ListChanger(changes[kind]))
    values.insert(1, 3)  # an int among the floats
    return values


@pytest.mark.parametrize("kind, expected", [
    ("exact", [1.5, 3.0, 2.5]),
    ("shrinks", [1.5, 3.0, 0.5]),
    ("grows", [1.5, 3.0, 0.5, 2.5, 4.5]),
])
def test_float_lists_convert_as_their_iterator_gives_items(kind, expected):
    """Exact floats are read without a look at the list's size; an item
    whose conversion changes the list ends or extends the walk there."""
    for echo in (t.echo_f32_list, t.echo_f64_list):
        assert echo(_float_list_case(kind)) == expected


def test_dicts_and_tuples():
    assert t.echo_int_dict({"b": 2, "a": 1}) == {"a": 1, "b": 2}
    _raises(lambda: t.echo_int_dict([]), TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'")
    _raises(lambda: t.echo_int_dict({1: 1}), TypeError,
            "argument 'value': 'int' object cannot be converted to 'PyString'")
    assert t.echo_pair(("a", 1)) == ("a", 1)
    _raises(lambda: t.echo_pair(["a", 1]), TypeError,
            "argument 'value': 'list' object cannot be converted to 'PyTuple'")
    _raises(lambda: t.echo_pair(("a",)), ValueError, "expected tuple of length 2, but got tuple of length 1")


def test_built_dicts_keep_their_keys_past_many_names_and_in_a_forked_child():
    """Keys made once and kept: more of them than the key table first holds,
    in order, and the same in a child of fork, which makes new ones."""
    expected = {f"k{index:03}": index for index in range(320)}
    assert list(t.many_keys_dict(100).items()) == list(expected.items())[:100]
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            ok = list(t.many_keys_dict(320).items()) == list(expected.items())
            code = 0 if ok and t.many_keys_dict(0) == {} else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert list(t.many_keys_dict(320).items()) == list(expected.items())


def test_python_objects_kept_as_they_are():
    marker, table, items = object(), {"k": 1}, [1]
    assert t.echo_object(marker) is marker and t.echo_object(None) is None
    assert t.echo_dict(table) is table and t.echo_list(items) is items
    _raises(lambda: t.echo_dict([]), TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'")
    _raises(lambda: t.echo_list(()), TypeError, "argument 'value': 'tuple' object cannot be converted to 'PyList'")


# ---- JSON values -------------------------------------------------------------


class Color:
    def __str__(self):
        return "red"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None), (True, True), (False, False), (1, 1), (-5, -5), (1.0, 1.0),
        (2**63 - 1, 2**63 - 1), (-2**63, -2**63),
        # Integers beyond 64 bits keep their exact digits, as Python's json writes them.
        (2**63, 2**63), (2**64 - 1, 2**64 - 1), (-2**63 - 1, -2**63 - 1), (10**400, 10**400),
        (math.nan, None), (math.inf, None), (-math.inf, None),
        ("text", "text"), ((1, 2), "(1, 2)"), ({1}, "{1}"), (b"x", "b'x'"), (Color(), "red"), (Seven(), 7),
        ([], []), ({}, {}), ([1, {"a": [None, "x"]}], [1, {"a": [None, "x"]}]),
    ],
)
def test_python_to_json_and_back(value, expected):
    result = t.echo_json(value)
    assert result == expected and type(result) is type(expected)


def test_json_kinds_are_tested_in_order():
    class Flag(int):
        pass

    class Text(str):
        pass

    class Items(list):
        pass

    class Table(dict):
        pass

    assert t.echo_json(Flag(3)) == 3 and t.echo_json(Text("x")) == "x"
    assert t.echo_json(Items([1])) == [1] and t.echo_json(Table(a=1)) == {"a": 1}
    assert t.echo_json(_numpy_like_bool(True)) is True


def test_json_text_with_lone_surrogate_falls_through_to_str():
    with pytest.raises(UnicodeEncodeError):
        t.echo_json("\udcff")


def test_json_objects_sort_their_keys():
    result = t.echo_json({"b": 1, "a": 2, "é": 3, "Z": 4})
    assert list(result) == ["Z", "a", "b", "é"]
    assert list(t.parse_json('{"b": 1, "a": {"d": 1, "c": 2}}')["a"]) == ["c", "d"]


def test_json_numbers_from_native_values():
    assert t.parse_json("18446744073709551615") == 18446744073709551615
    assert t.parse_json("-9223372036854775808") == -2**63
    assert t.parse_json("[1.5, true, null]") == [1.5, True, None]


def test_json_refusals():
    _raises(lambda: t.echo_json({1: 2}), TypeError,
            "argument 'value': 'int' object cannot be converted to 'PyString'")

    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        t.echo_json([1, {"a": [Broken()]}])


def test_json_self_containing_values_raise_recursion_error():
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        t.echo_json(looped)
    table = {}
    table["self"] = table
    with pytest.raises(RecursionError):
        t.echo_json(table)
    with pytest.raises(RecursionError):
        t.parse_json("[" * 100_000 + "]" * 100_000)


def test_json_dict_changed_during_conversion_raises_runtime_error():
    grows = {}

    class Grower:
        def __str__(self):
            grows["new"] = 1
            return "x"

    grows["a"] = Grower()
    with pytest.raises(RuntimeError) as caught:
        t.echo_json(grows)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "dictionary changed size during iteration"

    swaps = {}

    class Swapper:
        def __str__(self):
            del swaps["a"]
            swaps["b"] = 1
            return "x"

    swaps["a"] = Swapper()
    with pytest.raises(RuntimeError) as caught:
        t.echo_json(swaps)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "dictionary keys changed during iteration"
