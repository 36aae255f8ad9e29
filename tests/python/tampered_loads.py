"""Run by test_pickling.py in a process of its own, as a load may crash it:
puts tampered content into a fresh object of a class that pickles with its
content, uses what loaded, and prints one JSON line per load: "ok", or the
class and text of what it raised (a BaseException included).

    python3 tampered_loads.py case NAME           # one case of CASES
    python3 tampered_loads.py flips CLASS SEED N  # N random changes of CLASS's content
"""
import json
import math
import random
import struct
import sys

from tarnwick import memory, retrieval, store, tools

import test_pickling as shared

# Where hnswlib's saved header keeps its fields (graph.cpp writes the same).
HEADER = 96
MULTIPLIER_AT = 80
COUNT_AT, STRIDE_AT, DATA_AT = 16, 24, 40


def planning_tool():
    tool = tools.PlanningTool()
    items = [{"content": f"step {index}", "created_at_ms": 1000 + index, "id": index + 1, "status": "pending",
              "updated_at_ms": 1000 + index} for index in range(4)]
    state = tool.__reduce__()
    steps = state[2][0] if len(state) > 2 else ()
    tool.__setstate__((steps, json.dumps({"items": items, "last_id": 4}).encode()))
    return tool


def file_tool():
    tool = tools.VirtualFilesystemTool(1000)
    tool.__setstate__(((), {"notes/a.md": "tea", "b": "x"}))
    return tool


def vector_memory_use(recall):
    return recall.retrieve_for("tea about", 4), recall.embedded_len()


# Each: a filled object and a use of it after a load.
BUILDS = {
    "MemoryVectorStore": (shared.filled_memory_store, lambda s: s.similarity_search(shared.QUERIES[0], 5)),
    "HnswVectorStore": (shared.filled_hnsw_store,
                        lambda s: (s.similarity_search(shared.QUERIES[0], 5),
                                   s.similarity_search(shared.QUERIES[1], 5, {"group": "1"}),
                                   s.add(shared.documents(3, seed=9), shared.unit_vectors(3, seed=9)),
                                   s.delete(["h1", "h2"]), s.similarity_search(shared.QUERIES[2], 5), len(s))),
    "Bm25Index": (shared.filled_bm25, lambda index: index.search("tea cake", 4)),
    "MemoryDocStore": (lambda: shared.parent_retriever().__reduce__()[1][3], lambda docs: (len(docs), repr(docs))),
    "InMemoryStore": (shared.filled_kv_store, shared.kv_answers),
    "BufferMemory": (lambda: shared.filled(memory.BufferMemory(5)), lambda m: m.messages()),
    "VectorStoreMemory": (shared.filled_vector_memory, vector_memory_use),
    "PlanningTool": (planning_tool, lambda tool: tool.snapshot()),
    "VirtualFilesystemTool": (file_tool, lambda tool: (tool.snapshot(), tool.total_bytes())),
}


def parts(build):
    """(fresh, steps, content) of a filled object of the class."""
    made = build()
    callable_, args, (steps, content) = made.__reduce__()
    return (lambda: callable_(*args)), steps, content


def outcome(fresh, steps, content, use):
    try:
        loaded = fresh()
        loaded.__setstate__((steps, content))
    except BaseException as error:  # noqa: BLE001 - the panic type is what is looked for
        return {"load": type(error).__name__, "text": str(error)}
    try:
        use(loaded)
    except BaseException as error:  # noqa: BLE001
        return {"use": type(error).__name__, "text": str(error)}
    return {"load": "ok"}


def flipped(value, rng):
    """`value` (bytes, or a tuple of parts) with one part changed at random."""
    if isinstance(value, tuple):
        index = rng.randrange(len(value))
        return value[:index] + (flipped(value[index], rng),) + value[index + 1:]
    if isinstance(value, int):
        return rng.choice([0, value + 1, 2 ** 63, 2 ** 64 - 1])
    if isinstance(value, dict):
        key = rng.choice(sorted(value) or [""])
        return {**value, rng.choice([key, "../" + key, key.replace("/", "\\")]): "y" * rng.choice([1, 2000])}
    if not isinstance(value, bytes) or not value:
        return value
    data = bytearray(value)
    kind = rng.randrange(4)
    at = rng.randrange(len(data))
    if kind == 0:
        data[at] = rng.randrange(256)
    elif kind == 1:
        del data[at:]
    elif kind == 2:
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    else:
        # A digit of a JSON count or a width made far larger.
        digits = [index for index, byte in enumerate(data) if chr(byte).isdigit()]
        if digits:
            place = rng.choice(digits)
            data[place:place + 1] = b"99999999999"
    return bytes(data)


def hnsw_parts():
    fresh, steps, (record, packed, graph) = parts(shared.filled_hnsw_store)
    return fresh, steps, json.loads(record), packed, bytearray(graph)


def levels_and_lists(graph):
    """Each point's upper lists' offset and its top level."""
    count, stride = struct.unpack_from("<QQ", graph, COUNT_AT)
    at = HEADER + count * stride
    found = []
    for _ in range(count):
        (size,) = struct.unpack_from("<I", graph, at)
        found.append((at + 4, size // (4 + 4 * 16)))
        at += 4 + size
    return found


def link_below_its_level():
    fresh, steps, record, packed, graph = hnsw_parts()
    points = levels_and_lists(graph)
    level0 = [point for point, (_, level) in enumerate(points) if level == 0]
    # Every level-1 link names a point of level 0: a walk down from the entry
    # point steps onto one of them and reads its level-1 list.
    for point, (at, level) in enumerate(points):
        if level >= 1:
            for link in range(struct.unpack_from("<I", graph, at)[0] & 0xFFFF):
                struct.pack_into("<I", graph, at + 4 + 4 * link, level0[(point * 16 + link) % len(level0)])
    return fresh, steps, (json.dumps(record).encode(), packed, bytes(graph))


def multiplier(value):
    def tampered():
        fresh, steps, record, packed, graph = hnsw_parts()
        struct.pack_into("<d", graph, MULTIPLIER_AT, value)
        return fresh, steps, (json.dumps(record).encode(), packed, bytes(graph))
    return tampered


def point_wider_than_the_graph():
    fresh, steps, record, packed, graph = hnsw_parts()
    stride, = struct.unpack_from("<Q", graph, STRIDE_AT)
    data, = struct.unpack_from("<Q", graph, DATA_AT)
    struct.pack_into("<I", graph, HEADER + 5 * stride + data, 1000)  # the length a distance reads
    return fresh, steps, (json.dumps(record).encode(), packed, bytes(graph))


def live_slot_without_id():
    fresh, steps, record, packed, graph = hnsw_parts()
    record["slots"][0][0]["id"] = None
    record["rebuild_pending"] = True  # the next search rebuilds, looking each live document up by its id
    return fresh, steps, (json.dumps(record).encode(), packed, bytes(graph))


def indexed_beyond_the_graph():
    fresh, steps, record, packed, graph = hnsw_parts()
    record["slots"].append([{"content": "extra", "id": "extra", "metadata": {}}, 8, True])
    record["indexed_count"] = len(record["slots"])
    return fresh, steps, (json.dumps(record).encode(), packed + struct.pack("<8f", *([0.5] * 8)), bytes(graph))


def memory_store(change):
    def tampered():
        fresh = retrieval.MemoryVectorStore
        vector_store = fresh()
        vector_store.add([{"content": "a", "id": "a"}, {"content": "b", "id": "b"}], [[1.0, 2, 3, 4], [5.0, 6, 7, 8]])
        _, _, (steps, (records, packed, generated)) = vector_store.__reduce__()
        records, packed = change(json.loads(records), packed)
        return fresh, steps, (json.dumps(records).encode(), packed, generated)
    return tampered


def narrower(records, packed):
    for record in records:
        record[1] = 3
    return records, packed


def without_content(records, packed):
    del records[0][0]["content"]
    return records, packed


def files(content, cap=1000):
    return lambda: ((lambda: tools.VirtualFilesystemTool(cap)), (), content)


CASES = {
    "hnsw link below its level": link_below_its_level,
    "hnsw multiplier 1e7": multiplier(1e7),
    "hnsw multiplier 1e308": multiplier(1e308),
    "hnsw multiplier NaN": multiplier(math.nan),
    "hnsw point wider than the graph": point_wider_than_the_graph,
    "hnsw live slot without id": live_slot_without_id,
    "hnsw indexed beyond the graph": indexed_beyond_the_graph,
    "memory store width 3 of 4": memory_store(narrower),
    "memory store extra packed bytes": memory_store(lambda records, packed: (records, packed + b"\0" * 4)),
    "memory store record without content": memory_store(without_content),
    "vfs path out of the root": files({"../../etc/passwd": "x"}),
    "vfs backslash path": files({"a\\b": "x"}),
    "vfs over its cap": files({"a": "x" * 600, "b": "y" * 600}),
}


def use_of(name):
    if name.startswith("hnsw"):
        return BUILDS["HnswVectorStore"][1]
    if name.startswith("memory store"):
        return lambda s: (s.similarity_search([1.0, 2, 3, 4], 2), len(s))
    return BUILDS["VirtualFilesystemTool"][1]


def main():
    if sys.argv[1] == "case":
        name = sys.argv[2]
        fresh, steps, content = CASES[name]()
        print(json.dumps(outcome(fresh, steps, content, use_of(name))), flush=True)
    else:
        build, use = BUILDS[sys.argv[2]]
        rng = random.Random(int(sys.argv[3]))
        fresh, steps, content = parts(build)
        for _ in range(int(sys.argv[4])):
            print(json.dumps(outcome(fresh, steps, flipped(content, rng), use)), flush=True)
    # The peak of the whole process, in kilobytes: VmHWM, not getrusage's
    # peak, which Linux carries across exec from the process that started
    # this one (a test worker of any size).
    with open("/proc/self/status") as status:
        peak_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(json.dumps({"peak_kb": peak_kb}), flush=True)


if __name__ == "__main__":
    main()
