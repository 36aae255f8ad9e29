"""InMemoryStore.search with a query text over 10,000 items, beside the
Python loop a caller would write over the same documents in the same run:
each value written as compact sorted JSON, lowered, tested with `in`, the
hits sorted newest first. The native figure includes converting the hits
back to item dicts. Both find the same items first."""
from __future__ import annotations

import json
import random

from harness import Result, paired_best_per_call_with_cpu

ITEMS = 10_000
CITIES = ["Zürich", "Lisbon", "Kraków", "Osaka", "Αθήνα", "Toronto", "Nairobi", "Lima"]


def documents() -> list[dict]:
    rng = random.Random(5)
    made = []
    for index in range(ITEMS):
        made.append({
            "name": f"User {index}",
            "city": rng.choice(CITIES),
            "tags": rng.sample(["rust", "python", "go", "java", "c++", "zig", "ocaml"], 3),
            "score": rng.random(),
            # About one in a hundred mentions the query.
            "bio": "Likes HIKING in the Alps" if index % 100 == 7 else f"Member since {2000 + index % 25}",
        })
    return made


def run() -> list[Result]:
    from tarnwick.store import InMemoryStore

    values = documents()
    store = InMemoryStore()
    for index, value in enumerate(values):
        store.put(("users", str(index % 50)), f"u{index}", value)
    items = store.search(("users",))  # the stored items, with their times, for the baseline
    query = "hiking in the alps"

    def native_keys() -> list[str]:
        return [item["key"] for item in store.search(("users",), query_text=query)]

    def python_keys() -> list[str]:
        lowered = query.lower()
        kept = [item for item in items
                if lowered in json.dumps(item["value"], separators=(",", ":"), sort_keys=True,
                                         ensure_ascii=False).lower()]
        kept.sort(key=lambda item: -item["updated_at_ms"])
        return [item["key"] for item in kept]

    assert sorted(native_keys()) == sorted(python_keys()) and len(native_keys()) == ITEMS // 100

    def ours(calls: int) -> None:
        for _ in range(calls):
            store.search(("users",), query_text=query)

    def theirs(calls: int) -> None:
        for _ in range(calls):
            python_keys()

    (native_ns, native_cpu), (python_ns, python_cpu) = paired_best_per_call_with_cpu(ours, theirs, 3, repeats=5)
    return [Result("InMemoryStore.search query_text, 10k items", "ns/search", native_ns,
                   "Python loop (json.dumps, lower, in, sort)", python_ns, native_cpu, python_cpu)]
