"""CPython baseline of the message_json benchmark: json.loads and json.dumps
of the benchmark's file, best of 15 runs, printed as two MB/s figures.
Checks first that loading and dumping gives back the same bytes."""
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import best_seconds  # noqa: E402

REPEATS = 15


def best_mb_per_second(size: int, work) -> float:
    return size / 1e6 / best_seconds(work, REPEATS)


def main() -> None:
    with open(sys.argv[1], "rb") as handle:
        data = handle.read()
    loaded = json.loads(data)
    dumped = json.dumps(loaded, ensure_ascii=False, separators=(",", ":")).encode()
    if dumped != data:
        sys.exit("json.dumps did not give back the same bytes")
    loads = best_mb_per_second(len(data), lambda: json.loads(data))
    dumps = best_mb_per_second(len(data), lambda: json.dumps(loaded, ensure_ascii=False, separators=(",", ":")))
    print(f"{loads} {dumps}")


if __name__ == "__main__":
    main()
