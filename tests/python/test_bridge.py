"""The blocking bridge: lock release, calls into Python from native threads,
error mapping, deferred releases and the process's exit, driven through the
probes of the tarnwick_testing extension."""
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick  # noqa: F401  (the probes live beside the module)
import tarnwick_testing as probes

PanicException = probes.panic_class()


def run_python(code: str, timeout: float = 30) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that sees the built modules."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})


def thread_name() -> str:
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class InnerError(Exception):
        pass


def test_a_native_wait_releases_the_lock():
    progress = 0
    stop = threading.Event()

    def count():
        nonlocal progress
        while not stop.is_set():
            progress += 1

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.02)
    before = progress
    started = time.monotonic()
    probes.block_natively(300)
    elapsed = time.monotonic() - started
    during = progress - before
    stop.set()
    counter.join()
    assert elapsed >= 0.3
    # With the lock held the other thread could not have counted at all.
    assert during > 10_000


def test_a_thread_that_wakes_late_gets_the_lock_from_threads_that_retake_it_at_once():
    # Each run lets go of the lock and takes it straight back around its
    # node. On one processor, a thread that runs only when nothing else
    # wants it (as on a busy machine, where a woken thread waits its turn)
    # never took the lock from three such threads: the main thread's first
    # sleep never returned.
    result = run_python(
        """
        import os, threading, time
        from tarnwick.graph import StateGraph
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        graph = StateGraph()
        graph.add_node("a", lambda state: {"n": state["n"] + 1})
        graph.set_entry("a")
        compiled = graph.compile()
        state = {"items": list(range(20_000)), "n": 0}

        def invoke_forever():
            while True:
                compiled.invoke(state)

        for _ in range(3):
            threading.Thread(target=invoke_forever, daemon=True).start()
        time.sleep(0.1)
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
        for _ in range(5):
            time.sleep(0.001)
        print("slept")
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "slept"


def test_a_child_of_fork_counts_none_of_its_parents_waiting_takes():
    # Threads that waited for the lock in the parent would count as waiting
    # in the child for ever, and its one thread would pause for them.
    result = run_python(
        """
        import os, threading, warnings
        import tarnwick_testing as probes
        warnings.simplefilter("ignore", DeprecationWarning)
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        items = list(range(2_000))

        def call_forever():
            while True:
                probes.call_on_this_thread(lambda: sum(items))

        for _ in range(3):
            threading.Thread(target=call_forever, daemon=True).start()
        seen, looks = 0, 0
        while seen < 5 and looks < 100_000:
            looks += 1
            if probes.lock_takes_waiting() == 0:
                continue
            seen += 1
            child = os.fork()
            if child == 0:
                os._exit(probes.lock_takes_waiting())
            assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
        print(seen)
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"


def test_lock_count_per_thread():
    assert probes.lock_count() == 1
    assert probes.lock_count_while_released() == 0
    # A callback holds the lock once through its adapter, the nested entry once more.
    assert probes.call_on_runtime_thread(probes.lock_count) == "2"
    assert probes.call_on_this_thread(probes.lock_count) == "2"


def test_callable_runs_on_a_runtime_thread():
    assert probes.call_on_runtime_thread(thread_name) == "tarnwick-rt"
    assert probes.call_on_runtime_thread(lambda: 6 * 7) == "42"


def test_callable_invoked_from_block_on_runs_on_the_calling_thread():
    caller = threading.get_ident()
    assert probes.call_on_this_thread(lambda: threading.get_ident() == caller) == "True"


def raise_value_error():
    raise ValueError("bad")


def raise_bad_str():
    raise BadStr()


def raise_inner():
    raise Outer.InnerError("deep")


def raise_empty():
    raise KeyError()


@pytest.mark.parametrize(
    "callable_, rendered",
    [
        (raise_value_error, "ValueError: bad"),
        (raise_bad_str, "BadStr: <exception str() failed>"),
        (raise_inner, "Outer.InnerError: deep"),
        (raise_empty, "KeyError: "),
    ],
)
def test_exceptions_of_callables_come_back_as_text(callable_, rendered):
    assert probes.call_on_runtime_thread(callable_) == rendered
    assert probes.call_on_this_thread(callable_) == rendered


def test_a_panic_raised_in_a_callable_resumes_as_the_panic(capfd):
    def panics():
        raise PanicException("inner panic")

    with pytest.raises(PanicException, match="^inner panic$"):
        probes.call_on_runtime_thread(panics)
    err = capfd.readouterr().err
    assert "--- a tarnwick panic passed through Python code; resuming it ---" in err
    assert "in panics" in err


def test_callables_that_call_back_into_the_module_from_many_tasks():
    workers = probes.runtime_threads()[1] or 2
    count = workers * 4

    def node():
        # A nested blocking call from a runtime thread: its own fan-out and a wait.
        probes.spawn_and_join(20)
        probes.block_natively(2)
        return probes.spawn_round_trip()

    assert probes.call_from_many_tasks(node, count) == ["1"] * count


def test_python_runs_on_after_the_spare_threads_that_ran_python_end():
    # Nodes that wait natively make the runtime start spares, which run the
    # other nodes (and keep a thread state each); idle, the spares end, and
    # the threads left take the lock again. A spare's state deleted from
    # another thread took that thread's own state from it under CPython 3.14,
    # and the process aborted at the next release. (The module's own graph
    # runs: the probes' runtime is a copy of its own, without kept states.)
    result = run_python(
        """
        import os, threading, time
        from tarnwick.graph import StateGraph, Send
        from tarnwick.observability import ShutdownSignal
        from test_agents import runtime_thread_count as runtime_threads

        # More waiting nodes than the runtime has workers (one per processor
        # this process may use, or fewer under a quota), whatever the machine.
        COUNT = len(os.sched_getaffinity(0)) + 4
        gate, arrived = ShutdownSignal(), []

        def wait_at_gate(state):
            arrived.append(1)
            gate.wait()
            return {"done": [1]}

        graph = StateGraph()
        graph.add_node("split", lambda state: {"__sends__": [Send("w", {}) for _ in range(COUNT)]})
        graph.add_node("w", wait_at_gate)
        graph.set_entry("split")
        compiled = graph.compile()
        gate.signal()
        assert compiled.invoke({"done": []})["done"] == [1] * COUNT  # builds the runtime
        workers = runtime_threads()
        gate, arrived = ShutdownSignal(), []
        runner = threading.Thread(target=compiled.invoke, args=({"done": []},))
        runner.start()
        deadline = time.monotonic() + 30
        while len(arrived) < COUNT and time.monotonic() < deadline:
            time.sleep(0.01)
        grown = runtime_threads()
        gate.signal()
        runner.join(30)
        deadline = time.monotonic() + 60
        while runtime_threads() > workers and time.monotonic() < deadline:
            time.sleep(0.2)
        assert runtime_threads() <= workers
        for _ in range(3):
            assert compiled.invoke({"done": []})["done"] == [1] * COUNT
        print(grown > workers)
        """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_a_callable_run_inside_block_on_may_block_on_again():
    # Nested on the calling thread: the inner call releases the lock it took back.
    assert probes.call_on_this_thread(probes.spawn_round_trip) == "1"
    assert probes.call_on_this_thread(lambda: probes.call_on_this_thread(probes.lock_count)) == "2"


def test_references_dropped_without_the_lock_are_released_later():
    payload = object()
    before = sys.getrefcount(payload)
    assert probes.drop_on_native_thread(payload) >= 1
    assert sys.getrefcount(payload) == before


@pytest.mark.parametrize(
    "class_name, exception, message",
    [
        ("RuntimeError", RuntimeError, "Already borrowed"),
        ("ValueError", ValueError, "chunk_size: must be positive"),
        ("TypeError", TypeError, "bad signature item"),
        ("KeyError", KeyError, "'missing'"),
        ("IOError", OSError, "cannot read"),
        ("StopIteration", StopIteration, "stream exhausted"),
    ],
)
def test_pending_errors_raise_their_class_with_their_text(class_name, exception, message):
    with pytest.raises(exception) as raised:
        probes.raise_pending(class_name, message)
    assert type(raised.value) is exception
    assert raised.value.args == (message,)


def test_overflow_error_carries_no_message():
    with pytest.raises(OverflowError) as raised:
        probes.raise_pending("OverflowError", None)
    assert raised.value.args == ()


@pytest.mark.parametrize(
    "kind, exception, message",
    [
        ("core", RuntimeError, "provider error: send: refused"),
        ("core-value", ValueError, "provider error: send: refused"),
        ("cancelled", RuntimeError, "cancelled"),
        ("pending", KeyError, "provider error: send: refused"),
        ("panic", PanicException, "provider error: send: refused"),
        ("silent-panic", PanicException, "native code panicked without a message"),
    ],
)
def test_failures_inside_block_on(kind, exception, message):
    with pytest.raises(BaseException) as raised:
        probes.fail_in_block_on(kind, "provider error: send: refused")
    assert type(raised.value) is exception
    assert str(raised.value) == message if exception is not KeyError else raised.value.args == (message,)
    # The thread's bookkeeping survived the failure.
    assert probes.lock_count() == 1


def test_panic_exception_class():
    assert issubclass(PanicException, BaseException)
    assert not issubclass(PanicException, Exception)
    assert PanicException.__doc__ == (
        "A panic in tarnwick's native code.\n\n"
        "Like SystemExit, this exception derives from BaseException rather than\n"
        "Exception, so it usually propagates to the top and ends the interpreter.")
    assert probes.panic_class() is PanicException


def test_collect_signature_items():
    def tool(query: str, k: int = 4, *rest, flag=False, **options):
        pass

    parameters = inspect.signature(tool).parameters
    items = probes.collect_signature_items(iter(parameters.items()))
    assert [name for name, _ in items] == ["query", "k", "rest", "flag", "options"]
    assert all(parameter is parameters[name] for name, parameter in items)
    assert probes.collect_signature_items(iter([])) == []


class TupleSubclass(tuple):
    pass


def failing_iterator():
    yield ("a", 1)
    raise LookupError("iteration failed")


@pytest.mark.parametrize(
    "items, exception, message",
    [
        (["not a pair"], TypeError, "^bad signature item$"),
        ([("a", 1), ("only",)], IndexError, "^tuple index out of range$"),
        ([(1, "parameter")], TypeError, "^'int' object cannot be converted to 'PyString'$"),
        ([()], IndexError, "^tuple index out of range$"),
    ],
)
def test_collect_signature_items_refuses_bad_items(items, exception, message):
    with pytest.raises(exception, match=message):
        probes.collect_signature_items(iter(items))


def test_collect_signature_items_accepts_tuple_subclasses_and_passes_iteration_errors():
    assert probes.collect_signature_items(iter([TupleSubclass(("x", 1))])) == [("x", 1)]
    with pytest.raises(LookupError, match="^iteration failed$"):
        probes.collect_signature_items(failing_iterator())


def test_py_json_loads():
    assert probes.py_json_loads(json, '{"b": [1, 2.5, null], "a": "\u00e9"}') == {"b": [1, 2.5, None], "a": "é"}
    with pytest.raises(json.JSONDecodeError):
        probes.py_json_loads(json, "{not json")


def test_runtime_is_built_on_first_use_with_named_threads():
    result = run_python(
        """
        import os
        def names():
            names = []
            for task in os.listdir('/proc/self/task'):
                with open(f'/proc/self/task/{task}/comm') as comm:
                    names.append(comm.read().strip())
            return names
        before = len(names())
        import tarnwick, tarnwick_testing as probes
        assert probes.runtime_threads() == (False, 0, 0)
        assert len(names()) == before
        probes.block_on_noop()
        built, workers, threads = probes.runtime_threads()
        assert built and workers >= 2
        assert names().count('tarnwick-rt') == threads == workers, (names(), workers)
        print('ok')
        """)
    assert result.stdout.strip() == "ok", result.stderr


def test_one_processor_gives_two_workers():
    result = run_python(
        """
        import os, tarnwick_testing as probes
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        probes.block_on_noop()
        print(probes.runtime_threads()[1])
        """)
    assert result.stdout.strip() == "2", result.stderr


def test_exit_with_tasks_still_running_neither_hangs_nor_crashes():
    result = run_python(
        """
        import threading, tarnwick_testing as probes
        calls = []
        # Tasks that call into Python before, during and after the exit.
        probes.spawn_detached_callers(lambda: calls.append(1), 200, 0)
        probes.spawn_detached_callers(lambda: calls.append(1), 50, 30)
        probes.spawn_detached_callers(lambda: calls.append(1), 50, 300)
        # A Python thread blocked natively while the main thread leaves.
        threading.Thread(target=probes.block_natively, args=(5000,), daemon=True).start()
        print('leaving')
        """, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"
    assert result.stderr == ""


def test_a_native_wait_ending_during_finalisation_does_not_abort():
    # The daemon's wait ends while the interpreter tears its modules down.
    result = run_python(
        """
        import threading, time, tarnwick_testing as probes

        class SlowTeardown:
            def __del__(self):
                time.sleep(0.6)

        keeper = SlowTeardown()
        threading.Thread(target=probes.block_natively, args=(300,), daemon=True).start()
        time.sleep(0.05)
        print('leaving')
        """, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"


def test_interrupt_during_a_blocking_call_ends_the_wait():
    result = run_python(
        """
        import os, signal, threading, time, tarnwick_testing as probes
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            probes.block_natively(20_000)
        except KeyboardInterrupt:
            print('interrupted early', time.monotonic() - started < 10)
        # The thread's bookkeeping survived: the next call works.
        probes.block_natively(1)
        print(probes.lock_count())
        """)
    assert result.stdout.split("\n")[:2] == ["interrupted early True", "1"], result.stderr

