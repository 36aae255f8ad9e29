"""The streaming use of the partial JSON repair: parse_partial_json (and
repair_partial_json alone) of every prefix of a 10 KB JSON reply, as a
stream would call it once per arriving character, beside json.loads of the
complete reply repeated as many times. Milliseconds for the whole stream.

And one large reply of 1 MB: parse_partial_json of the whole text beside
json.loads of it, and of the text cut inside a string near its end beside
json.loads of what that cut reads as (the repaired text), in the same run,
the two sides taking turns."""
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


def large_reply() -> str:
    records = [
        {"id": index, "name": f"customer {index}", "email": f"user{index}@example.com",
         "city": ["Paris", "Z\u00fcrich", "S\u00e3o Paulo", "Oslo"][index % 4], "score": round(index * 0.37, 3),
         "active": index % 3 != 0, "tags": ["new", "vip", "trial"][: index % 4], "manager": None,
         "address": {"street": f"{index} Main Street", "zip": f"{10000 + index}", "floor": index % 12},
         "notes": "line one\nline two \"quoted\"" if index % 7 == 0 else ""}
        for index in range(3400)
    ]
    return json.dumps({"results": records, "count": len(records)}, ensure_ascii=False, indent=1)


def large_results() -> list[Result]:
    text = large_reply()
    cut = text[: len(text) - 200]
    cut = cut[: cut.rindex('"', 0, len(cut)) + 3]  # inside a string
    repaired = parsers.repair_partial_json(cut)
    assert parsers.parse_partial_json(text) == json.loads(text)
    assert parsers.parse_partial_json(cut) == json.loads(repaired)
    results = []
    for name, ours, theirs, base_name in (
            (f"parse_partial_json, whole {len(text.encode()) // 1000} KB reply", lambda: parsers.parse_partial_json(text),
             lambda: json.loads(text), "json.loads of it"),
            (f"parse_partial_json, {len(cut.encode()) // 1000} KB reply cut in a string",
             lambda: parsers.parse_partial_json(cut), lambda: json.loads(repaired), "json.loads of the repaired text")):
        best_ours = best_theirs = float("inf")
        for _ in range(5):
            best_ours = min(best_ours, best_seconds(ours, repeats=3))
            best_theirs = min(best_theirs, best_seconds(theirs, repeats=3))
        results.append(Result(name, "ms", best_ours * 1e3, base_name, best_theirs * 1e3))
    return results


def run() -> list[Result]:
    return stream_results() + large_results()


def stream_results() -> list[Result]:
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
