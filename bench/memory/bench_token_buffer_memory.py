"""TokenBufferMemory.append with a Python counter (len(content) // 4) over
2,000 turns, at a budget that keeps about 100 messages: every append counts
the whole memory again, and again after each eviction, so the figure is
dominated by the counter calls (one dict and one call each).

Baseline, same run and same result (checked first: the kept messages and the
number of counter calls): a Python class running the same algorithm over a
deque of message dicts, building the same {"role", "content"} dict for every
count."""
import collections
import random

from harness import Result, best_seconds

TURNS = 2_000
BUDGET = 6_000  # about 100 messages of 240 characters on average


def conversation():
    rng = random.Random(2_000)
    roles = ["user", "assistant"]
    return [{"role": roles[index % 2], "content": "w" * rng.randrange(80, 400)} for index in range(TURNS)]


class PythonTokenBuffer:
    def __init__(self, max_tokens, counter):
        self.max_tokens, self.counter = max_tokens, counter
        self.system, self.history = None, collections.deque()

    def total(self):
        counter = self.counter
        total = counter({"role": self.system["role"], "content": self.system["content"]}) if self.system else 0
        for message in self.history:
            total += counter({"role": message["role"], "content": message["content"]})
        return total

    def append(self, message):
        if message["role"] == "system":
            self.system = message
            return
        self.history.append(message)
        total = self.total()
        while self.history and total > self.max_tokens:
            self.history.popleft()
            total = self.total()

    def messages(self):
        return ([self.system] if self.system else []) + list(self.history)


def run():
    from tarnwick.memory import TokenBufferMemory

    turns = conversation()
    calls = {"n": 0}

    def counter(message):
        calls["n"] += 1
        return len(message["content"]) // 4

    def fill(memory):
        memory.append({"role": "system", "content": "You are terse."})
        for message in turns:
            memory.append(message)
        return memory

    ours = fill(TokenBufferMemory(BUDGET, counter))
    our_calls, calls["n"] = calls["n"], 0
    theirs = fill(PythonTokenBuffer(BUDGET, counter))
    assert ours.messages() == theirs.messages() and our_calls == calls["n"], "results differ"
    kept = len(ours.messages())
    assert 80 <= kept <= 120, kept

    figure = best_seconds(lambda: fill(TokenBufferMemory(BUDGET, counter)), repeats=5) * 1e6 / TURNS
    baseline = best_seconds(lambda: fill(PythonTokenBuffer(BUDGET, counter)), repeats=5) * 1e6 / TURNS
    return [Result(f"TokenBufferMemory.append, {kept} kept, {our_calls // TURNS} counts/turn", "us/append", figure,
                   "the same algorithm in Python", baseline)]
