import subprocess
import sys
import textwrap

import pytest

import tarnwick


def test_version():
    assert tarnwick.__version__ == "0.1.2"


def test_root_names_in_registration_order():
    assert tarnwick.__all__[:2] == ["__version__", "sum_as_string"]
    assert tarnwick.__doc__ == ""


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((), {"a": 2, "b": 3}, "5"),
        ((2,), {"b": 3}, "5"),
        ((0, 0), {}, "0"),
        ((2**64 - 1, 0), {}, "18446744073709551615"),
        # The sum is exact even past 2^64 - 1.
        ((2**64 - 1, 2**64 - 1), {}, "36893488147419103230"),
        ((True, 1), {}, "2"),
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert tarnwick.sum_as_string(*args, **kwargs) == expected


def test_sum_as_string_accepts_index_objects():
    class Seven:
        def __index__(self):
            return 7

    assert tarnwick.sum_as_string(Seven(), 1) == "8"


@pytest.mark.parametrize(
    "args, kwargs, exception, message",
    [
        ((-1, 1), {}, OverflowError, None),
        ((1, 2**64), {}, OverflowError, None),
        ((1.5, 1), {}, TypeError, r"^argument 'a': "),
        ((1, "2"), {}, TypeError, r"^argument 'b': "),
        ((), {}, TypeError, r"^sum_as_string\(\) missing 2 required positional arguments: 'a' and 'b'$"),
        ((1,), {}, TypeError, r"^sum_as_string\(\) missing 1 required positional argument: 'b'$"),
        ((1, 2, 3), {}, TypeError, r"^sum_as_string\(\) takes 2 positional arguments but 3 were given$"),
        ((1, 2), {"c": 3}, TypeError, r"^sum_as_string\(\) got an unexpected keyword argument 'c'$"),
        ((1, 2), {"a": 3}, TypeError, r"^sum_as_string\(\) got multiple values for argument 'a'$"),
    ],
)
def test_sum_as_string_refuses_bad_arguments(args, kwargs, exception, message):
    with pytest.raises(exception, match=message):
        tarnwick.sum_as_string(*args, **kwargs)


def test_import_starts_no_thread_and_is_idempotent():
    # A fresh interpreter, so that nothing else has touched the module yet.
    code = textwrap.dedent(
        """
        import sys, threading, importlib, os
        before = set(os.listdir('/proc/self/task'))
        import tarnwick
        after = set(os.listdir('/proc/self/task'))
        assert before == after, (before, after)
        del sys.modules['tarnwick']
        again = importlib.import_module('tarnwick')
        assert again is tarnwick
        print('ok')
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={"PYTHONPATH": ":".join(sys.path)})
    assert result.stdout.strip() == "ok", result.stderr
