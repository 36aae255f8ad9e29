"""The streaming use of the partial JSON repair: parse_partial_json (and
repair_partial_json alone) of every prefix of a 10 KB JSON reply, as a
stream would call it once per arriving character, beside json.loads of the
complete reply repeated as many times. Milliseconds for the whole stream."""
import json

from harness import Result, best_seconds

import tarnwick.parsers as parsers


def reply() -> str:
    records = [
        {"id": index, "name": f"item {index}", "tags": ["alpha", "beta", "caf\u00e9"][: 1 + index % 3],
         "price": round(index * 1.25, 2), "in_stock": index % 2 == 0,
         "notes": None if index % 5 else "say \"hi\"\n"}
        for index in range(200)
    ]
    text = json.dumps({"results": records, "summary": {"count": len(records)}}, ensure_ascii=False)
    while len(text.encode()) > 10_000:
        records.pop()
        text = json.dumps({"results": records, "summary": {"count": len(records)}}, ensure_ascii=False)
    return text


def run() -> list[Result]:
    text = reply()
    prefixes = [text[:length] for length in range(1, len(text) + 1)]
    assert parsers.parse_partial_json(text) == json.loads(text)

    def ours() -> None:
        for prefix in prefixes:
            parsers.parse_partial_json(prefix)

    def repair_only() -> None:
        for prefix in prefixes:
            parsers.repair_partial_json(prefix)

    def baseline() -> None:
        for _ in prefixes:
            json.loads(text)

    base = best_seconds(baseline, repeats=5) * 1e3
    name = f"parse_partial_json, every prefix of {len(text.encode())} B"
    return [
        Result(name, "ms", best_seconds(ours, repeats=5) * 1e3,
               f"json.loads of the whole x{len(prefixes)}", base),
        Result(f"repair_partial_json, every prefix of {len(text.encode())} B", "ms",
               best_seconds(repair_only, repeats=5) * 1e3, f"json.loads of the whole x{len(prefixes)}", base),
    ]
