"""Reading a chat stream from Python, per item: a ChatStream over a scripted
model's stream of deltas (a producer task, the bounded channel, a wait with
the lock released and one dict per item), against the same hand-over in
plain Python: a producer thread putting delta dicts into a queue.Queue of the
same bound, read by the calling thread. The probes live in the test-only
extension tarnwick_testing."""
import queue
import threading

from harness import Result, best_per_call

from tarnwick_testing import ScriptedChat

ITEMS = 50_000
CAPACITY = 64


def read_chat_stream(items: int) -> None:
    chat = ScriptedChat()
    chat.push_deltas(items)
    count = sum(1 for _ in chat.stream())
    assert count == items


def read_queue(items: int) -> None:
    channel: queue.Queue = queue.Queue(maxsize=CAPACITY)
    end = object()

    def produce() -> None:
        for item_idx in range(items):
            channel.put({"type": "delta", "text": str(item_idx)})
        channel.put(end)

    producer = threading.Thread(target=produce)
    producer.start()
    count = 0
    while channel.get() is not end:
        count += 1
    producer.join()
    assert count == items


def run() -> list[Result]:
    chat = ScriptedChat()
    chat.push_deltas(3)
    assert [item["text"] for item in chat.stream()] == ["0", "1", "2"]
    return [
        Result("ChatStream __next__, delta items", "ns/item", best_per_call(read_chat_stream, ITEMS, repeats=5),
               "queue.Queue(64) from a Python thread", best_per_call(read_queue, ITEMS, repeats=5)),
    ]
