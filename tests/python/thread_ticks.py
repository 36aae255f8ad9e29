"""Whether a call lets other Python threads run: a second thread counts
ticks while the call runs, which it can only do when the call has released
the interpreter lock."""
import threading
import time


def ticks_while(call, interval: float = 0.001):
    """Runs call() and returns its result with the ticks counted meanwhile."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(interval)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(interval * 5)  # the ticker is running before the call
        before = len(ticks)
        result = call()
        return result, len(ticks) - before
    finally:
        stop.set()
        ticker.join()


def longest_gap_while(call, interval: float = 0.0005):
    """Runs call() and returns (the longest time the ticking thread went
    without a tick while the call ran, the call's own duration), in seconds."""
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(interval)

    def ticked_after(moment: float) -> bool:
        return bool(stamps) and stamps[-1] > moment

    def await_tick_after(moment: float) -> None:
        # A ticker that lost its processor on a busy machine may take longer
        # than a few intervals to tick again: waited for, within a bound.
        deadline = time.perf_counter() + 10.0
        while not ticked_after(moment) and time.perf_counter() < deadline:
            time.sleep(interval)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        await_tick_after(time.perf_counter())  # the ticker is running before the call
        started = time.perf_counter()
        call()
        ended = time.perf_counter()
        await_tick_after(ended)  # and ticks once more after it
    finally:
        stop.set()
        ticker.join()
    during = [stamp for stamp in stamps if stamp >= started]
    last_before = max(stamp for stamp in stamps if stamp < started)
    first_after = min(stamp for stamp in stamps if stamp > ended)
    edges = [last_before] + [stamp for stamp in during if stamp <= ended] + [first_after]
    return max(later - earlier for earlier, later in zip(edges, edges[1:])), ended - started
