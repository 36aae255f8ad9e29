"""The binding layer through its test-only tour class `Example` (module
tarnwick_testing): type objects, docstrings and text signatures, argument
matching, receivers and borrows, object creation and the absence of leaks."""
import gc
import inspect
import sys
import threading
import time
import tracemalloc
import weakref

import pytest

import tarnwick
import tarnwick_testing as t
from tarnwick_testing import Example


def panic_class():
    """The panic exception class of the test module, found by raising it."""
    try:
        Example().fail("panic")
    except BaseException as error:  # noqa: BLE001 - it is a BaseException by design
        return type(error)
    raise AssertionError("no panic")


# ---- type objects ---------------------------------------------------------


def test_type_names_and_module():
    assert Example.__module__ == "tarnwick_testing"
    assert Example.__name__ == "Example"
    assert Example.__qualname__ == "Example"
    assert repr(Example) == "<class 'tarnwick_testing.Example'>"
    assert Example.__bases__ == (object,)


def test_classes_without_constructor_refuse_every_call():
    for arguments, keywords in [((), {}), ((1, 2), {}), ((), {"label": "x"})]:
        with pytest.raises(TypeError, match=r"^No constructor defined for Token$"):
            t.Token(*arguments, **keywords)
    with pytest.raises(TypeError, match=r"^No constructor defined for Opaque$"):
        t.Opaque()


def test_types_refuse_subclassing_attributes_and_weak_references():
    example = Example()
    with pytest.raises(TypeError):
        type("Derived", (Example,), {})
    with pytest.raises(AttributeError):
        example.undefined = 1
    with pytest.raises(AttributeError):
        example.total = 5
    with pytest.raises(TypeError):
        weakref.ref(example)
    assert not hasattr(example, "__dict__")
    # Example keeps the arguments it was made with (to pickle), Plain nothing.
    assert gc.is_tracked(example) and not gc.is_tracked(t.Plain())
    with pytest.raises(TypeError):  # Lazy has the same instance size, not the same layout
        example.__class__ = type(example.lazy())


def test_instances_compare_and_hash_by_identity():
    first, second = Example(1), Example(1)
    assert first != second and first == first
    assert {first: 1, second: 2}[first] == 1


def test_static_methods_through_class_and_instance():
    assert Example.from_total(4).total == 4
    assert Example().from_total(4).total == 4
    assert Example.zero().total == 0 and Example(3).zero().total == 0
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        Example.zero(1)


def test_len_iter_next_and_repr():
    example = Example(3, step=1)
    assert repr(example) == "Example(total=3, step=1)"
    assert len(example) == 3
    assert iter(example) is example
    assert list(example) == [3, 2, 1]
    with pytest.raises(StopIteration, match=r"^example exhausted$"):
        next(example)
    with pytest.raises(TypeError):
        len(example.token())
    assert repr(Example.__new__(Example)) == "Example(total=0, step=1)"


def test_length_beyond_index_range_raises_overflow_without_message():
    with pytest.raises(OverflowError) as caught:
        len(Example(-1))
    assert caught.value.args == ()


def test_add_returns_new_object_or_not_implemented():
    left, right = Example(2), Example(5)
    total = left + right
    assert type(total) is Example and total.total == 7
    assert (left.total, right.total) == (2, 5)
    assert (left + left).total == 4  # the object is borrowed twice, shared
    for operation in [lambda: left + 5, lambda: 5 + left, lambda: left + left.token()]:
        with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+"):
            operation()


def test_getters_read_a_method_or_a_field():
    payload = object()
    token = Example().token("x", payload)
    assert token.label == "x"
    assert token.payload is payload
    assert Example(2, 3).step == 3 and Example(2, 3).total == 2
    assert Example.total.__doc__ is None


def test_lazily_created_class_belongs_to_no_module():
    assert not hasattr(t, "Lazy")
    lazy = Example(9).lazy()
    assert type(lazy).__module__ == "tarnwick_testing"
    assert type(lazy).__name__ == "Lazy"
    assert list(lazy) == [9]
    assert type(Example(1).lazy()) is type(lazy)


def test_type_creation_failure_at_registration_is_chained():
    with pytest.raises(RuntimeError, match=r"^An error occurred while initializing class BadDoc$") as caught:
        t.register_bad_doc(t)
    assert type(caught.value.__cause__) is ValueError
    assert str(caught.value.__cause__) == "class doc cannot contain nul bytes"
    assert not hasattr(t, "BadDoc")


def test_type_creation_failure_after_import_prints_and_panics_every_time(capsys):
    for _ in range(2):  # the cell stays empty: every demand tries again
        with pytest.raises(BaseException) as caught:
            t.make_bad_doc()
        assert type(caught.value) is panic_class()
        assert str(caught.value) == "failed to create type object for BadDoc"
        assert "ValueError: class doc cannot contain nul bytes" in capsys.readouterr().err


def test_panic_is_a_base_exception_and_releases_borrows():
    example = Example()
    with pytest.raises(BaseException) as caught:
        example.fail("panic")
    assert not isinstance(caught.value, Exception)
    assert caught.value.__class__.__name__ == "PanicException"
    assert str(caught.value) == "example panic"
    example.reset()  # the exclusive borrow is available again


@pytest.mark.parametrize(
    "kind, exception, message",
    [("core", RuntimeError, "other error: example failure"), ("value", ValueError, "bad value"),
     ("type", TypeError, "bad type")],
)
def test_errors_of_a_body_are_not_named_after_an_argument(kind, exception, message):
    with pytest.raises(exception) as caught:
        Example().fail(kind)
    assert type(caught.value) is exception and str(caught.value) == message


# ---- docstrings and text signatures -----------------------------------------


def test_class_docstring_and_text_signature():
    assert Example.__text_signature__ == "(start=0, step=1)"
    assert Example.__doc__ == (
        "A running total that advances by a step.\n\nUsed only to test the binding layer → every entry kind.")
    assert str(inspect.signature(Example)) == "(start=0, step=1)"


def test_constructor_without_parameters_or_prose():
    assert t.Plain.__text_signature__ == "()"
    assert t.Plain.__doc__ is None or t.Plain.__doc__ == ""
    assert str(inspect.signature(t.Plain)) == "()"
    with pytest.raises(TypeError, match=r"^Plain\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        t.Plain(1)


def test_classes_without_constructor_carry_prose_alone_or_nothing():
    assert t.Token.__doc__ == "A label handed out by `Example.token`."
    assert t.Token.__text_signature__ is None
    assert t.Opaque.__doc__ is None


def test_method_and_function_signatures():
    assert Example.add.__text_signature__ == "($self, a, b=1)"
    assert Example.add.__doc__ == "Returns a + b."
    assert str(inspect.signature(Example(1).add)) == "(a, b=1)"
    assert Example.reset.__text_signature__ == "($self)"
    assert str(inspect.signature(Example.from_total)) == "(total)"
    assert str(inspect.signature(Example.zero)) == "()"
    assert str(inspect.signature(Example.describe)) == (
        "(self, /, name, count=3, ratio=0.5, flag=False, label='x', tags=None, limit=Ellipsis, extra=None)")
    assert str(inspect.signature(t.join3)) == "(a, b, c)"
    assert str(inspect.signature(tarnwick.sum_as_string)) == "(a, b)"
    assert tarnwick.sum_as_string.__module__ == "tarnwick"


# ---- argument matching -------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Example().add(), "Example.add() missing 1 required positional argument: 'a'"),
        (lambda: t.join3(), "join3() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: t.join3("x"), "join3() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: t.join3(c="z"), "join3() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: Example().add(1, 2, 3), "Example.add() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: t.total_of(1, 2), "total_of() takes 1 positional arguments but 2 were given"),
        (lambda: Example(1, 2, 3), "Example.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: Example().add(1, c=2), "Example.add() got an unexpected keyword argument 'c'"),
        (lambda: Example(bogus=1), "Example.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: Example().add(1, a=2), "Example.add() got multiple values for argument 'a'"),
        (lambda: Example(1, start=2), "Example.__new__() got multiple values for argument 'start'"),
        (lambda: Example.from_total(), "Example.from_total() missing 1 required positional argument: 'total'"),
    ],
)
def test_argument_matching_texts(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError and str(caught.value) == message


def test_arguments_by_position_keyword_and_default():
    example = Example(start=1, step=2)
    assert (example.total, example.step) == (1, 2)
    assert example.add(2) == 3 and example.add(2, 5) == 7 and example.add(b=5, a=2) == 7
    assert t.join3("a", c="c", b="b") == "abc"
    keyword = "".join(["a"])  # a keyword name that is not interned
    assert example.add(**{keyword: 4}) == 5
    assert example.describe("n") == {
        "name": "n", "count": 3, "ratio": 0.5, "flag": False, "label": "x", "tags": None, "limit": None,
        "extra": "None"}
    described = example.describe("n", 4, 1.5, True, "y", ["t"], 7, extra=object())
    assert described["limit"] == 7 and described["tags"] == ["t"] and described["extra"] == "object"
    assert example.describe("n", limit=None)["limit"] is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Example().absorb(None), "argument 'other': 'NoneType' object cannot be converted to 'Example'"),
        (lambda: t.total_of(Example().token()), "argument 'example': 'Token' object cannot be converted to 'Example'"),
        (lambda: Example().describe("n", count="3"),
         "argument 'count': 'str' object cannot be interpreted as an integer"),
        (lambda: Example().describe("n", flag=1), "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
        (lambda: Example().describe(5), "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (lambda: Example(step=1.5), "argument 'step': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_conversion_errors_name_the_argument(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError and str(caught.value) == message
    assert caught.value.__cause__ is None


def test_overflow_of_an_argument_is_not_renamed():
    with pytest.raises(OverflowError) as caught:
        Example().describe("n", count=2**31)
    assert not str(caught.value).startswith("argument")


class _QualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return cls.fake_qualname()
        return super().__getattribute__(name)


def _odd_object(fake):
    return _QualnameMeta("Odd", (), {"fake_qualname": staticmethod(fake)})()


class _Text(str):
    pass


def _raise():
    raise KeyError("qualname")


@pytest.mark.parametrize(
    "fake, shown",
    [(lambda: 5, "<failed to extract type name>"), (_raise, "<failed to extract type name>"),
     (lambda: "\udcff", "<failed to extract type name>"), (lambda: _Text("Renamed"), "Renamed")],
)
def test_conversion_error_reads_the_qualified_name(fake, shown):
    with pytest.raises(TypeError) as caught:
        t.total_of(_odd_object(fake))
    assert str(caught.value) == f"argument 'example': '{shown}' object cannot be converted to 'Example'"


# ---- receivers and borrows ---------------------------------------------------


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message


def test_exclusive_call_refused_while_shared():
    example = Example(2)
    example.call_shared(lambda: _raises(example.reset, RuntimeError, "Already borrowed"))
    example.call_shared(lambda: _raises(lambda: example.call_exclusive(lambda: None), RuntimeError,
                                        "Already borrowed"))
    example.call_shared(lambda: _raises(lambda: next(example), RuntimeError, "Already borrowed"))
    assert example.call_shared(lambda: example.add(1, 1)) == 2  # shared beside shared
    assert example.call_shared(lambda: (example.total, repr(example), len(example), iter(example))) == (
        2, "Example(total=2, step=1)", 2, example)
    example.reset()


def test_shared_call_refused_while_exclusive():
    example = Example(2)
    mutably = "Already mutably borrowed"
    for call in [lambda: example.add(1), lambda: example.total, lambda: repr(example), lambda: len(example),
                 lambda: iter(example), lambda: Example(1).absorb(example), lambda: t.total_of(example)]:
        example.call_exclusive(lambda: _raises(call, RuntimeError, mutably))
    example.call_exclusive(lambda: _raises(lambda: next(example), RuntimeError, "Already borrowed"))
    example.call_exclusive(lambda: _raises(lambda: example + Example(), TypeError,
                                           "unsupported operand type(s) for +: 'tarnwick_testing.Example' and "
                                           "'tarnwick_testing.Example'"))
    _raises(lambda: example.absorb(example), RuntimeError, mutably)
    assert example.merged(example).total == 4
    example.reset()


def test_failed_calls_leave_the_counter_as_they_found_it():
    example = Example(2)
    failures = [
        lambda: example.describe("n", count="x"),  # after the receiver was borrowed shared
        lambda: example.absorb(None),  # after the receiver was taken exclusively
        lambda: example.absorb(example),
        lambda: example.add(),
        lambda: example.call_exclusive(lambda: 1 / 0),
        lambda: example.call_shared(lambda: 1 / 0),
        lambda: example.fail("value"),
    ]
    for failure in failures:
        with pytest.raises((TypeError, RuntimeError, ZeroDivisionError, ValueError)):
            failure()
        example.reset()
        assert example.add(1) == 2
    assert example.advance(3) is example and example.total == 3


def test_borrows_last_while_the_lock_is_released():
    example = Example(5)
    started = threading.Event()
    results = []

    def wait():
        started.set()
        results.append(example.wait(0.4))

    worker = threading.Thread(target=wait)
    worker.start()
    started.wait()
    time.sleep(0.1)  # the worker is inside wait(), without the lock
    _raises(example.reset, RuntimeError, "Already borrowed")
    assert example.add(1, 2) == 3  # shared calls proceed side by side
    worker.join()
    assert results == [5]
    example.reset()


def test_exclusive_borrow_across_a_released_lock():
    example = Example(5)
    worker = threading.Thread(target=example.wait_exclusive, args=(0.4,))
    worker.start()
    time.sleep(0.1)
    _raises(lambda: example.add(1), RuntimeError, "Already mutably borrowed")
    _raises(lambda: iter(example), RuntimeError, "Already mutably borrowed")
    _raises(lambda: next(example), RuntimeError, "Already borrowed")
    worker.join()
    assert next(example) == 5


def test_explicit_borrow_slots():
    example = Example(1)
    assert t.bump(example) == 2
    # Inside a body nothing names the argument.
    _raises(lambda: t.bump(None), TypeError, "'NoneType' object cannot be converted to 'Example'")
    example.call_shared(lambda: _raises(lambda: t.bump(example), RuntimeError, "Already borrowed"))
    assert example.total == 2


def test_roles_are_found_through_the_object_type():
    assert t.total_in_role(Example(5)) == 5
    assert t.total_in_role(t.Plain()) == 7  # a yield that reads the object itself
    for value in [t.Opaque, Example(1).token(), Example(2).lazy(), 5, None, Example]:
        assert t.total_in_role(value) is None
    example = Example(3)
    example.call_exclusive(lambda: _raises(lambda: t.total_in_role(example), RuntimeError,
                                           "Already mutably borrowed"))
    assert t.total_in_role(example) == 3


def test_results_become_new_objects():
    example = Example(4)
    merged = example.merged(Example(1))
    assert type(merged) is Example and merged is not example and merged.total == 5
    token = example.token()
    assert type(token) is t.Token and token.label == "token" and token.payload is None
    assert example.advance() is example


# ---- no leaks ----------------------------------------------------------------


def _calls(example, argument):
    def swallow(call):
        try:
            call()
        except BaseException:  # noqa: BLE001 - panics included
            pass

    example.add(7, 5)
    example.add(a=7, b=5)
    example.describe("n", ratio=argument, tags=["a", "b"], extra=argument)
    example.token("t", argument)
    example.merged(example)
    example + example
    swallow(lambda: example.absorb(argument))
    swallow(lambda: example.add(argument))
    swallow(lambda: example.add(1, 2, argument))
    swallow(lambda: example.add(1, c=argument))
    swallow(lambda: example.absorb(example))
    swallow(lambda: example.fail("panic"))
    swallow(lambda: example.fail("core"))
    swallow(lambda: example.describe("n", tags="text"))
    swallow(lambda: Example(argument))
    swallow(lambda: t.echo_json([argument, {"k": argument}]))
    swallow(lambda: t.echo_str_list([argument]))


def test_no_reference_or_memory_leak_per_call():
    example = Example(1)
    argument = 7.5
    for _ in range(200):
        _calls(example, argument)
    gc.collect()
    references = (sys.getrefcount(argument), sys.getrefcount(example))
    tracemalloc.start()
    try:
        for _ in range(200):
            _calls(example, argument)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(5000):
            _calls(example, argument)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(argument), sys.getrefcount(example)) == references
    assert after - before < 64 * 1024, f"{after - before} bytes kept over 5000 rounds"
    example.reset()  # and the object is free


def test_classes_that_hold_python_objects_take_part_in_garbage_collection():
    class Holder:
        pass

    holder = Holder()
    holder.token = Example().token("t", holder)
    alive = weakref.ref(holder)
    assert gc.is_tracked(holder.token) and not gc.is_tracked(t.Plain())
    del holder
    gc.collect()
    assert alive() is None
