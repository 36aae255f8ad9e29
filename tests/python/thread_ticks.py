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
