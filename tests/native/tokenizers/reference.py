"""The reference encoder: PyPI tiktoken, used only as a black-box oracle.

Builds its Encoding objects from the same JSON tables the library embeds (the
npm package tiktoken, installed under build/deps/npm by scripts/install-deps)
and the split patterns those files carry, so nothing is downloaded."""
from __future__ import annotations

import base64
import json
import pathlib

import tiktoken

ROOT = pathlib.Path(__file__).resolve().parents[3]
TABLES = ROOT / "build" / "deps" / "npm" / "node_modules" / "tiktoken" / "encoders"
ENCODINGS = ("o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base")


def mergeable_ranks(packed: str) -> dict[bytes, int]:
    """Each line is a marker, the rank of its first token, then base64 tokens
    with consecutive ranks."""
    ranks: dict[bytes, int] = {}
    for line in packed.split("\n"):
        if not line:
            continue
        fields = line.split(" ")
        first = int(fields[1])
        for index, token in enumerate(fields[2:]):
            ranks[base64.b64decode(token)] = first + index
    return ranks


def load(name: str, tables: pathlib.Path = TABLES) -> tiktoken.Encoding:
    data = json.loads((tables / f"{name}.json").read_text())
    return tiktoken.Encoding(
        f"reference_{name}",
        pat_str=data["pat_str"],
        mergeable_ranks=mergeable_ranks(data["bpe_ranks"]),
        special_tokens=data["special_tokens"],
        explicit_n_vocab=data.get("explicit_n_vocab"),
    )
