"""VectorStoreMemory: messages queued, embedded in batches and recalled by
cosine similarity, with FunctionEmbeddings scripting the vectors and numpy
float32 sums in component order as the reference of the scores."""
import gc
import math
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.memory import VectorStoreMemory


def user(text):
    return {"role": "user", "content": text}


class Scripted:
    """An embedder callable: vectors looked up by text, calls recorded."""

    def __init__(self, vectors, fail=0, short=False):
        self.vectors, self.calls, self.fail, self.short = vectors, [], fail, short

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail:
            self.fail -= 1
            raise RuntimeError("embedder down")
        result = [self.vectors[text] for text in texts]
        return result[:-1] if self.short else result


def memory_with(vectors, default_top_k=4, **options):
    script = Scripted(vectors, **options)
    return VectorStoreMemory(FunctionEmbeddings(script, 2), default_top_k), script


def reference_cosine(query, entry):
    """Sums in component order in float32, as the memory computes them."""
    n = min(len(query), len(entry))
    dot = squares_q = squares_e = np.float32(0)
    for q, e in zip(np.array(query[:n], np.float32), np.array(entry[:n], np.float32)):
        dot = np.float32(dot + q * e)
        squares_q = np.float32(squares_q + q * q)
        squares_e = np.float32(squares_e + e * e)
    if n == 0 or squares_q == 0 or squares_e == 0:
        return 0.0
    return float(np.float32(dot / np.float32(np.sqrt(squares_e) * np.sqrt(squares_q))))


def test_surface():
    memory, _ = memory_with({})
    assert repr(memory) == "VectorStoreMemory(embedded=0, pending=0)"
    assert VectorStoreMemory.__text_signature__ == "(embeddings, default_top_k=4)"
    assert VectorStoreMemory.flush.__doc__.startswith("Embed any pending messages now (in one batch).")
    assert VectorStoreMemory.retrieve_for.__doc__.startswith("Top-K most-relevant past messages.")
    assert VectorStoreMemory.build_context.__doc__ == "Build the next-turn message list: `[system?, ...top_k, current]`."
    with pytest.raises(TypeError, match="^expected a tarnwick embeddings class"):
        VectorStoreMemory(lambda texts: texts)
    with pytest.raises(TypeError, match="^argument 'query'"):
        memory.retrieve_for(5)
    with pytest.raises(OverflowError):
        memory.retrieve_for("q", -1)


def test_flush_batches_in_append_order():
    memory, script = memory_with({t: [1, 0] for t in "abcde"})
    assert memory.flush() == 0 and script.calls == []
    memory.append(user("a"))
    memory.append({"role": "system", "content": "pin"})
    memory.append(user("b"))
    assert (memory.pending_len(), memory.embedded_len()) == (2, 0)
    assert memory.flush() == 2
    for text in "cde":
        memory.append(user(text))
    assert memory.flush() == 5 and memory.flush() == 0
    assert script.calls == [["a", "b"], ["c", "d", "e"]]
    assert repr(memory) == "VectorStoreMemory(embedded=5, pending=0)"


def test_ranking_ties_and_k():
    vectors = {"a": [1, 0], "b": [0, 1], "c": [-1, 0], "d": [2, 0], "q": [1, 0], "z": [0, 0]}
    memory, script = memory_with(vectors, default_top_k=0)
    assert memory.retrieve_for("q") == [] and script.calls == [["q"]]  # the query is embedded all the same
    for text in "abcd":
        memory.append(user(text))
    assert [(item["message"]["content"], item["score"]) for item in memory.retrieve_for("q", 2)] == [
        ("a", 1.0), ("d", 1.0)]
    assert memory.pending_len() == 0 and memory.embedded_len() == 4  # flushed first
    assert [item["message"]["content"] for item in memory.retrieve_for("q")] == ["a"]  # default 0 -> 1
    assert len(memory.retrieve_for("q", 2 ** 64 - 1)) == 4
    huge, _ = memory_with(vectors, default_top_k=2 ** 64 - 1)
    huge.append(user("a"))
    assert len(huge.retrieve_for("q")) == 1 and len(huge.build_context("q", user("now"))) == 2
    assert [item["score"] for item in memory.retrieve_for("z", 10)] == [0.0] * 4
    assert [item["message"]["content"] for item in memory.retrieve_for("z", 10)] == list("abcd")
    assert list(memory.retrieve_for("q", 1)[0]) == ["message", "score"]


def test_scores_match_float32_sums_in_order():
    rng = random.Random(85)
    vectors = {}
    for index in range(40):
        length = rng.choice([0, 3, 5, 5, 5, 5, 7])
        vectors[f"m{index}"] = [rng.uniform(-3, 3) for _ in range(length)]
    vectors["m0"] = [0.0] * 5
    vectors["m1"] = [1e-20] * 5  # its squares vanish in float32
    for length in (2, 5, 9):
        vectors[f"q{length}"] = [rng.uniform(-3, 3) for _ in range(length)]
    memory, _ = memory_with(vectors)
    for index in range(40):
        memory.append(user(f"m{index}"))
    for length in (2, 5, 9):
        query = [float(np.float32(value)) for value in vectors[f"q{length}"]]
        got = memory.retrieve_for(f"q{length}", 40)
        expected = sorted(((reference_cosine(query, [float(np.float32(v)) for v in vectors[f"m{index}"]]), index)
                           for index in range(40)), key=lambda pair: (-pair[0], pair[1]))
        assert [(item["score"], int(item["message"]["content"][1:])) for item in got] == expected


def test_top_k_is_the_head_of_the_whole_ranking():
    # Many ties (repeated vectors) and NaN scores among 300 entries: every k
    # gives the first k of the ranking (best score first, NaN last, ties in
    # the order the messages were added).
    rng = random.Random(7)
    shapes = [[rng.choice([-1.0, 0.0, 1.0, 2.0]) for _ in range(3)] for _ in range(12)] + [[math.nan, 1.0, 0.0]]
    vectors = {f"m{index}": rng.choice(shapes) for index in range(300)}
    vectors["q"] = [1.0, 0.5, -0.25]
    memory, _ = memory_with(vectors)
    for index in range(300):
        memory.append(user(f"m{index}"))
    everything = [(item["score"], int(item["message"]["content"][1:])) for item in memory.retrieve_for("q", 300)]
    ranking = sorted(everything, key=lambda pair: (math.isnan(pair[0]), 0.0 if math.isnan(pair[0]) else -pair[0],
                                                   pair[1]))
    assert [index for _, index in everything] == [index for _, index in ranking]
    for k in (1, 2, 5, 37, 299, 1000):
        got = [int(item["message"]["content"][1:]) for item in memory.retrieve_for("q", k)]
        assert got == [index for _, index in ranking[:k]]


def test_common_prefix_and_nan_last():
    vectors = {"long": [3, 4, 12], "q": [3, 4], "nan": [math.nan, 1], "one": [1, 1], "inf": [math.inf, 0]}
    memory, _ = memory_with(vectors)
    for text in ("nan", "long", "inf", "one"):
        memory.append(user(text))
    got = memory.retrieve_for("q", 10)
    assert [item["message"]["content"] for item in got] == ["long", "one", "nan", "inf"]
    assert got[0]["score"] == 1.0 and got[1]["score"] == float(np.float32(7) / np.float32(np.sqrt(2) * 5))
    assert math.isnan(got[2]["score"]) and math.isnan(got[3]["score"])


def test_build_context():
    vectors = {t: v for t, v in zip("abcdq", ([1, 0], [0, 1], [1, 1], [-1, 0], [1, 0]))}
    memory, _ = memory_with(vectors)
    now = {"role": "user", "content": [{"type": "text", "text": "now"},
                                       {"type": "image_url", "image_url": {"url": "http://x"}}]}
    assert memory.build_context("q", now) == [user("now")]
    memory.set_system({"role": "user", "content": "pin"})
    for text in "abcd":
        memory.append(user(text))
    assert memory.build_context("q", now, 2) == [user("pin"), user("a"), user("c"), user("now")]
    assert (memory.pending_len(), memory.embedded_len()) == (0, 4)
    memory.set_system(None)
    assert memory.build_context("q", now, 1) == [user("a"), user("now")]
    memory.set_system({"role": "system", "content": "s"})
    memory.clear()
    assert memory.build_context("q", now) == [user("now")] and memory.embedded_len() == 0


def test_a_failed_flush_keeps_its_batch_first_and_a_recovered_one_embeds_all_in_order():
    vectors = {t: [1, 0] for t in "abcdq"}
    memory, script = memory_with(vectors, fail=1)
    memory.append(user("a"))
    memory.append(user("b"))
    with pytest.raises(RuntimeError, match="embedder down"):
        memory.flush()
    assert (memory.pending_len(), memory.embedded_len()) == (2, 0)
    memory.append(user("c"))
    assert memory.flush() == 3
    assert script.calls == [["a", "b"], ["a", "b", "c"]]
    assert [item["message"]["content"] for item in memory.retrieve_for("q", 3)] == ["a", "b", "c"]


def test_count_mismatch():
    memory, script = memory_with({t: [1, 0] for t in "abc"}, short=True)
    for text in "abc":
        memory.append(user(text))
    with pytest.raises(RuntimeError, match="^other: VectorStoreMemory: embedder returned 2 vectors for 3 messages$"):
        memory.flush()
    with pytest.raises(RuntimeError, match="returned 2 vectors for 3 messages"):
        memory.retrieve_for("a")
    assert (memory.pending_len(), memory.embedded_len()) == (3, 0)


def test_an_embedder_that_closes_over_its_memory_is_collected():
    collected = []

    class Embedder:
        def __call__(self, texts):
            return [[1.0, 0.0] for _ in texts]

        def __del__(self):
            collected.append(True)

    embedder = Embedder()
    embedder.memory = VectorStoreMemory(FunctionEmbeddings(embedder, 2))
    embedder.memory.append(user("a"))
    embedder.memory.flush()
    del embedder
    gc.collect()
    assert collected == [True]


def test_ctrl_c_during_an_embedding_leaves_the_memory():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, threading, time
        from tarnwick.embeddings import FunctionEmbeddings
        from tarnwick.memory import VectorStoreMemory
        def slow(texts):
            while True:
                time.sleep(0.01)
        memory = VectorStoreMemory(FunctionEmbeddings(slow, 2))
        memory.append({"role": "user", "content": "a"})
        def interrupt():
            time.sleep(0.5)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        started = time.monotonic()
        try:
            memory.retrieve_for("q")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started < 5, repr(memory))
    """)], capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["interrupted True VectorStoreMemory(embedded=0, pending=1)"]
