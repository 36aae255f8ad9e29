"""Baseline of the tokenizer benchmark: the reference encoder (PyPI tiktoken)
built from the same npm tables, encoding the corpus file given.

    python3 baseline_tiktoken.py <corpus file> <encoding>...

Prints one line per encoding: name, token count, checksum of the ids (FNV-1a
over the ids, as the native runner computes it) and the best MB/s of a few
runs. Special tokens written in the text are encoded as special tokens."""
from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "native" / "tokenizers"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import reference  # noqa: E402
from harness import best_seconds  # noqa: E402

REPEATS = 5


def checksum(tokens: list[int]) -> int:
    state = 0xCBF29CE484222325
    for token in tokens:
        state = ((state ^ token) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def main() -> None:
    text = pathlib.Path(sys.argv[1]).read_bytes().decode("utf-8")
    size = len(text.encode("utf-8"))
    for name in sys.argv[2:]:
        encoding = reference.load(name)
        tokens = encoding.encode(text, allowed_special="all")
        best = best_seconds(lambda: encoding.encode(text, allowed_special="all"), REPEATS)
        print(name, len(tokens), checksum(tokens), size / best / 1e6, flush=True)


if __name__ == "__main__":
    main()
