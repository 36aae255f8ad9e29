"""tarnwick.observability from Python: the cost tracker's surface and price
table, the progress cell and its observers across threads, the shutdown
signal (also from a signal handler) and the resume registry."""
import gc
import os
import pickle
import signal
import threading
import time

import pytest

import tarnwick
import tarnwick.observability as observability
from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from tarnwick.providers import OpenAIChat
from tarnwick.observability import (
    CostTracker,
    Progress,
    ProgressObserver,
    ResumeRegistry,
    ShutdownSignal,
    default_prices,
)


def raises(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message
    return raised.value


def started(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def test_submodule_names():
    assert observability.__all__ == [
        "CostTracker", "default_prices", "Progress", "ProgressObserver", "ResumeRegistry", "ShutdownSignal",
    ]
    assert tarnwick.observability is observability
    assert not hasattr(observability, "ResumeFuture")


@pytest.mark.parametrize("cls, signature", [
    (CostTracker, "(prices)"), (Progress, "(initial)"), (ResumeRegistry, "()"), (ShutdownSignal, "()"),
])
def test_constructors_carry_their_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "tarnwick.observability"


def test_progress_observer_has_no_constructor():
    raises(ProgressObserver, TypeError, "No constructor defined for ProgressObserver")
    assert ProgressObserver.__doc__ is None  # no prose, no signature


def test_resume_future_docstring_names_where_it_comes_from():
    future = ResumeRegistry().register("t")
    assert type(future).__doc__.startswith("Future returned by `ResumeRegistry.register`.")
    assert type(future).__text_signature__ is None


# ---- prices and the cost tracker --------------------------------------------


def test_default_prices_are_a_fresh_table_each_time():
    prices = default_prices()
    assert len(prices) == 47
    assert prices["gpt-4o"] == (2.5, 10.0)
    assert prices["gemini-2.0-flash"] == (0.075, 0.3)
    assert prices["text-embedding-3-small"] == (0.02, 0.0)
    assert all(type(p) is float and type(c) is float for p, c in prices.values())
    prices["gpt-4o"] = (0.0, 0.0)
    del prices["o1"]
    assert default_prices()["gpt-4o"] == (2.5, 10.0) and "o1" in default_prices()


def test_a_new_tracker_has_zero_totals():
    tracker = CostTracker(default_prices())
    assert tracker.usd() == 0.0
    assert tracker.snapshot() == {"calls": 0, "prompt_tokens": 0, "completion_tokens": 0, "usd": 0.0, "per_model": {}}
    assert list(tracker.snapshot()) == ["calls", "prompt_tokens", "completion_tokens", "usd", "per_model"]
    assert repr(tracker) == "CostTracker(calls=0, usd=$0.0000)"
    tracker.reset()
    assert tracker.usd() == 0.0


class Floaty:
    def __float__(self):
        return 1.5


def test_prices_accept_numbers_and_anything_float_converts(fake):
    assert CostTracker({}).usd() == 0.0
    assert repr(CostTracker({"a": (1, 2.5), "b": (Floaty(), float("inf")), "c": (-1, 0)})) == (
        "CostTracker(calls=0, usd=$0.0000)")
    tracker = CostTracker({"b": (Floaty(), 2)})
    model = OpenAIChat(api_key="k", model="b", base_url=fake.url + "/v1")
    model.instrument(tracker)
    fake.script(completion("x", usage=(2_000_000, 1_000_000, 3_000_000), model="b"))
    model.invoke([{"role": "user", "content": "hi"}])
    deadline = time.monotonic() + 10
    while tracker.snapshot()["calls"] < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert tracker.usd() == 5.0  # 2 million prompt tokens at Floaty's 1.5 per million, 1 million at 2


def counted(tracker, calls):
    deadline = time.monotonic() + 10
    while tracker.snapshot()["calls"] < calls and time.monotonic() < deadline:
        time.sleep(0.01)


def test_a_pickled_tracker_and_its_models_go_on_alike(fake):
    # Costs of 1e16 and 1.0: the exact total is more than its rounded value
    # (1e16 + 1 reads as 1e16), and a copy that kept only the value would
    # read 1e16 after one more dollar instead of 1e16 + 2.
    tracker = CostTracker({"big": (1e22, 0.0), "small": (1e6, 0.0)})
    models = {}
    for name in ("big", "small"):
        models[name] = OpenAIChat(api_key="k", model=name, base_url=fake.url + "/v1")
        models[name].instrument(tracker)

    def call(model, name):
        fake.script(completion("x", usage=(1, 0, 1), model=name))
        model.invoke([{"role": "user", "content": "hi"}])

    call(models["big"], "big")
    call(models["small"], "small")
    counted(tracker, 2)
    assert tracker.usd() == 1e16
    copied_tracker, copied_models = pickle.loads(pickle.dumps((tracker, models)))
    assert copied_tracker is not tracker
    assert copied_tracker.snapshot() == tracker.snapshot() and repr(copied_tracker) == repr(tracker)
    call(models["small"], "small")
    call(copied_models["small"], "small")
    counted(tracker, 3)
    counted(copied_tracker, 3)
    # Each counts its own models' calls.
    assert tracker.usd() == copied_tracker.usd() == 1e16 + 2
    assert copied_tracker.snapshot() == tracker.snapshot()
    assert tracker.snapshot()["per_model"]["small"]["calls"] == 2


@pytest.mark.parametrize("prices, exception, message", [
    ([], TypeError, "argument 'prices': 'list' object cannot be converted to 'PyDict'"),
    ({1: (1.0, 2.0)}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"m": [1.0, 2.0]}, TypeError, "'list' object cannot be converted to 'PyTuple'"),
    ({"m": (1.0, 2.0, 3.0)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"m": (1.0,)}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ({"m": (1.0, "x")}, TypeError, "must be real number, not str"),
])
def test_bad_prices_are_refused(prices, exception, message):
    raises(lambda: CostTracker(prices), exception, message)


# ---- progress ----------------------------------------------------------------


def test_a_set_is_seen_by_the_cell_and_its_observer():
    progress = Progress(0)
    observer = progress.observer()
    progress.set(5)
    assert progress.snapshot() == 5 and observer.snapshot() == 5
    assert observer.wait_changed() is True
    values = [{"step": 1, "of": [1, 2]}, "two", 3.5, None, True]
    for value in values:
        progress.set(value)
    assert observer.wait_changed() is True  # the writes collapse into one change
    assert observer.snapshot() is True


def test_snapshots_are_new_objects():
    state = {"items": [1, 2]}
    progress = Progress(state)
    snapshot = progress.snapshot()
    assert snapshot == state and snapshot is not state
    snapshot["items"].append(3)
    assert progress.snapshot() == {"items": [1, 2]}


def test_an_observer_made_after_a_set_waits_for_the_next_one():
    progress = Progress(0)
    first = progress.observer()
    progress.set(1)
    late = progress.observer()
    seen = []
    waiter = started(lambda: seen.append((late.wait_changed(), late.snapshot())))
    waiter.join(0.1)
    assert seen == []
    progress.set(1)  # equal to the current value: still a change
    waiter.join(10)
    assert seen == [(True, 1)]
    assert first.wait_changed() is True


def test_dropping_the_progress_releases_its_observers():
    progress = Progress("last")
    observer = progress.observer()
    results = []
    waiter = started(lambda: results.append(observer.wait_changed()))
    time.sleep(0.05)
    del progress
    gc.collect()
    waiter.join(10)
    assert results == [False]
    assert observer.wait_changed() is False
    assert observer.snapshot() == "last"


def test_observers_are_counted_while_alive():
    progress = Progress(None)
    assert progress.observer_count() == 0
    first, second = progress.observer(), progress.observer()
    assert progress.observer_count() == 2
    del first
    gc.collect()
    assert progress.observer_count() == 1
    assert repr(progress) == "Progress(observers=1)"
    assert repr(second) == "ProgressObserver()"


def test_an_observer_in_use_by_a_wait_refuses_a_second_user():
    progress = Progress(0)
    observer = progress.observer()
    waiter = started(observer.wait_changed)
    time.sleep(0.05)
    assert observer.wait_changed() is False
    raises(observer.snapshot, RuntimeError, "observer closed")
    progress.set(1)
    waiter.join(10)
    assert observer.snapshot() == 1


def test_unconvertible_values_leave_the_cell_alone():
    message = "'int' object cannot be converted to 'PyString'"
    raises(lambda: Progress({1: "x"}), TypeError, message)
    progress = Progress("kept")
    raises(lambda: progress.set({2: "y"}), TypeError, message)
    assert progress.snapshot() == "kept"


def test_observers_follow_updates_while_other_threads_block_in_native_waits():
    # The observer thread, the producer thread and the main thread (blocked in
    # a native wait) all make progress: no wait holds the interpreter lock.
    progress = Progress(0)
    observer = progress.observer()
    stop = ShutdownSignal()
    seen = []

    def watch():
        while observer.wait_changed():
            value = observer.snapshot()
            seen.append(value)
            if value == 50:
                stop.signal()
                return

    def produce():
        for step in range(1, 51):
            progress.set(step)
            time.sleep(0.001)

    watcher = started(watch)
    producer = started(produce)
    stop.wait()
    producer.join(10)
    watcher.join(10)
    assert seen[-1] == 50 and seen == sorted(seen)


# ---- shutdown ------------------------------------------------------------------


def test_one_signal_releases_every_waiter():
    stop = ShutdownSignal()
    assert not stop.is_signaled() and repr(stop) == "ShutdownSignal(signaled=false)"
    released = []
    waiters = [started(lambda: (stop.wait(), released.append(1))) for _ in range(8)]
    time.sleep(0.05)
    stop.signal()
    stop.signal()
    for waiter in waiters:
        waiter.join(10)
    assert len(released) == 8
    assert stop.is_signaled() and repr(stop) == "ShutdownSignal(signaled=true)"
    stop.wait()  # at once, as often as asked
    stop.wait()


def test_a_signal_handler_can_end_a_wait_on_the_main_thread():
    stop = ShutdownSignal()
    previous = signal.signal(signal.SIGUSR1, lambda *_: stop.signal())
    try:
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        stop.wait()
        assert stop.is_signaled()
    finally:
        signal.signal(signal.SIGUSR1, previous)


def test_ctrl_c_reaches_a_main_thread_waiting_for_a_signal():
    stop = ShutdownSignal()
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        stop.wait()
    assert not stop.is_signaled()


def test_methods_take_no_arguments():
    with pytest.raises(TypeError):
        ShutdownSignal().signal(1)
    with pytest.raises(TypeError):
        ShutdownSignal(1)


# ---- resume ----------------------------------------------------------------------


def test_a_resume_reaches_the_waiting_worker():
    registry = ResumeRegistry()
    results = []
    future = registry.register("t")
    worker = started(lambda: results.append(future.await_resume()))
    time.sleep(0.05)
    registry.resume("t", {"approve": True, "notes": ["ok", 1, 2.5, None]})
    worker.join(10)
    assert results == [{"approve": True, "notes": ["ok", 1, 2.5, None]}]
    assert registry.pending_count() == 0


def test_a_value_resumed_before_the_wait_is_kept():
    registry = ResumeRegistry()
    future = registry.register("t")
    registry.resume("t", [1, 2])
    assert future.await_resume() == [1, 2]
    raises(future.await_resume, RuntimeError, "await_resume can only be called once")


def test_cancel_releases_the_waiter_with_none():
    registry = ResumeRegistry()
    future = registry.register("t")
    assert registry.cancel("t") is True
    assert registry.cancel("t") is False
    assert future.await_resume() is None


def test_each_id_is_pending_once():
    registry = ResumeRegistry()
    registry.register("t")
    raises(lambda: registry.register("t"), RuntimeError, "other: thread `t` is already pending a resume")
    registry.resume("t", 1)
    raises(lambda: registry.resume("t", 2), RuntimeError, "other: no pending resume for `t`")
    registry.register("t")
    registry.cancel("t")
    registry.register("t")


def test_pending_ids_and_representations():
    registry = ResumeRegistry()
    assert registry.pending_ids() == [] and repr(registry) == "ResumeRegistry(pending=0)"
    futures = [registry.register(name) for name in ("a", "b", "c")]
    assert sorted(registry.pending_ids()) == ["a", "b", "c"]
    assert repr(registry) == "ResumeRegistry(pending=3)"
    assert repr(futures[0]) == "ResumeFuture()"
    assert type(futures[0]).__name__ == "ResumeFuture"


def test_an_unconvertible_value_leaves_the_id_pending():
    registry = ResumeRegistry()
    registry.register("t")
    raises(lambda: registry.resume("t", {1: 2}), TypeError, "'int' object cannot be converted to 'PyString'")
    assert registry.pending_ids() == ["t"]


def test_a_resume_after_the_future_was_dropped_succeeds():
    registry = ResumeRegistry()
    registry.register("t")
    gc.collect()
    assert registry.resume("t", "late") is None
    assert registry.pending_count() == 0


def test_dropping_the_registry_releases_its_waiters():
    registry = ResumeRegistry()
    future = registry.register("t")
    results = []
    worker = started(lambda: results.append(future.await_resume()))
    time.sleep(0.05)
    del registry
    gc.collect()
    worker.join(10)
    assert results == [None]


def test_a_second_await_while_the_first_waits_is_refused():
    registry = ResumeRegistry()
    future = registry.register("t")
    results = []
    worker = started(lambda: results.append(future.await_resume()))
    time.sleep(0.05)
    raises(future.await_resume, RuntimeError, "await_resume can only be called once")
    registry.resume("t", "v")
    worker.join(10)
    assert results == ["v"]


def test_thread_id_must_be_a_str():
    registry = ResumeRegistry()
    raises(lambda: registry.register(1), TypeError, "argument 'thread_id': 'int' object cannot be converted to 'PyString'")
