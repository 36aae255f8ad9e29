"""File loaders beside the plain Python loop that does the same work, in the
same run:
- CsvLoader over a 100,000-row file vs csv.DictReader building the same dicts;
- DirectoryLoader over a warm tree of 20,000 mixed files of about 10 KB
  (text, markdown, JSON, JSON Lines, CSV) vs os.walk + open().read() + parse,
  on one processor (a child process) and on all of them;
- load_concurrent of 1,000 TextLoaders vs ThreadPoolExecutor(4) of open().read().
Rows or files per second (larger is better)."""
import concurrent.futures
import csv
import json
import os
import pathlib
import subprocess
import sys
import tempfile

from harness import Result, best_seconds, paired_best_per_call_with_cpu, processor_count

from tarnwick.loaders import CsvLoader, DirectoryLoader, TextLoader, load_concurrent


def csv_results(folder: pathlib.Path) -> list[Result]:
    path = folder / "rows.csv"
    rows = 100_000
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["id", "title", "body", "tag"])
        for index in range(rows):
            writer.writerow([index, f"title {index}", f"some body text, row {index}", "t" + str(index % 7)])
    loader = CsvLoader(str(path), content_column="body")

    def baseline() -> list:
        with open(path, newline="") as handle:
            docs = []
            for index, row in enumerate(csv.DictReader(handle)):
                content = row.pop("body")
                row["source"] = str(path)
                row["row"] = str(index)
                docs.append({"content": content, "id": f"{path}#{index}", "metadata": row})
        return docs

    # Equal documents on both sides (the loader orders metadata keys by
    # byte; the loop keeps the file's order, which costs it nothing).
    assert loader.load() == baseline()

    return [Result(f"CsvLoader, {rows} rows", "rows/s", rows / best_seconds(loader.load, repeats=3),
                   "csv.DictReader into the same dicts", rows / best_seconds(baseline, repeats=3))]


TREE_FILES = 20_000


def write_tree(root: pathlib.Path, files: int) -> int:
    """Writes `files` mixed files of about 10 KB each (text, markdown, JSON,
    JSON Lines, CSV in turn) in 1,400 directories; returns their bytes."""
    written = 0
    text = "lorem ipsum dolor sit amet " * 400
    for index in range(files):
        directory = root / f"d{index % 200}" / f"e{index % 7}"
        directory.mkdir(parents=True, exist_ok=True)
        kind = index % 5
        if kind == 0:
            path, body = directory / f"{index}.txt", text
        elif kind == 1:
            path, body = directory / f"{index}.md", "# title\n" + text
        elif kind == 2:
            path, body = directory / f"{index}.json", json.dumps([{"a": i, "text": text[:2000]} for i in range(5)])
        elif kind == 3:
            path, body = directory / f"{index}.jsonl", "\n".join(
                json.dumps({"content": text[:2000], "n": i}) for i in range(5))
        else:
            path, body = directory / f"{index}.csv", "a,b\n" + "\n".join(f"{i},{text[:2000]}" for i in range(5))
        path.write_text(body)
        written += len(body)
    return written


def json_text(value: object) -> str:
    """A metadata value as the loaders keep it: strings as they are, other
    values as compact JSON."""
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def object_metadata(item: dict, skipped: str | None, **extra: str) -> dict:
    """An object's members but `skipped`, then `extra`."""
    metadata = {key: json_text(value) for key, value in item.items() if key != skipped}
    metadata.update(extra)
    return metadata


def walk_read_parse(root: str) -> list:
    """The plain Python loop: os.walk + open().read() + parse by extension,
    building the same document dicts as DirectoryLoader."""
    docs = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as handle:
                data = handle.read()
            if name.endswith(".txt"):
                docs.append({"content": data, "id": path, "metadata": {"source": path}})
            elif name.endswith(".md"):
                docs.append({"content": data, "id": path, "metadata": {"format": "markdown", "source": path}})
            elif name.endswith(".json"):
                for index, item in enumerate(json.loads(data)):
                    content = json.dumps(item, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
                    docs.append({"content": content, "id": f"{path}#{index}",
                                 "metadata": object_metadata(item, None, index=str(index), source=path)})
            elif name.endswith(".jsonl"):
                for number, line in enumerate(data.split("\n")):
                    if line.strip():
                        item = json.loads(line)
                        docs.append({"content": item["content"], "id": f"{path}#{number}",
                                     "metadata": object_metadata(item, "content", source=path)})
            else:
                for index, row in enumerate(csv.DictReader(data.splitlines())):
                    content = "\n".join(f"{key}={value}" for key, value in row.items())
                    docs.append({"content": content, "id": f"{path}#{index}",
                                 "metadata": object_metadata(row, None, row=str(index), source=path)})
    return docs


def directory_vs_walk(root: str, files: int, label: str) -> Result:
    """Both sides over the same warm tree, their runs taking turns so that
    they meet the same moments of a loaded machine."""
    loader = DirectoryLoader(root)
    # Equal documents on both sides (the loader orders metadata keys by
    # byte, the loop as it meets them, which costs it nothing); the walk
    # orders of the two may differ.
    by_id = lambda document: document["id"]  # noqa: E731
    assert sorted(loader.load(), key=by_id) == sorted(walk_read_parse(root), key=by_id)
    ours, theirs = paired_best_per_call_with_cpu(lambda _: loader.load(), lambda _: walk_read_parse(root), 1,
                                                 repeats=3)
    return Result(f"DirectoryLoader, {files} mixed files, {label}", "files/s", files * 1e9 / ours[0],
                  "os.walk + read + parse", files * 1e9 / theirs[0])


def tree_results(folder: pathlib.Path) -> list[Result]:
    root = folder / "tree"
    megabytes = write_tree(root, TREE_FILES) / 1e6
    label = f"{megabytes:.0f} MB"
    # One processor: a child process confined to one from its start, so that
    # our pool and the loop share the same single core.
    processor = min(os.sched_getaffinity(0))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    output = subprocess.run([sys.executable, __file__, "--one-processor", str(root), str(TREE_FILES), label],
                            check=True, capture_output=True, text=True, env=environment,
                            preexec_fn=lambda: os.sched_setaffinity(0, {processor}))
    single = Result(*json.loads(output.stdout))
    return [single, directory_vs_walk(str(root), TREE_FILES, f"{label}, {processor_count()} processors")]


def concurrent_results(folder: pathlib.Path) -> list[Result]:
    paths = []
    for index in range(1_000):
        path = folder / f"c{index}.txt"
        path.write_text("x" * 2000)
        paths.append(str(path))
    loaders = [TextLoader(path) for path in paths]

    def ours() -> None:
        load_concurrent(loaders, max_concurrency=4)

    def baseline() -> None:
        def read(path: str) -> str:
            with open(path, encoding="utf-8") as handle:
                return handle.read()

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(read, paths))

    return [Result("load_concurrent, 1000 TextLoaders", "files/s", len(paths) / best_seconds(ours, repeats=3),
                   "ThreadPoolExecutor(4) of open().read()", len(paths) / best_seconds(baseline, repeats=3))]


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        return csv_results(folder) + tree_results(folder) + concurrent_results(folder)


if __name__ == "__main__" and sys.argv[1:2] == ["--one-processor"]:
    root, files, label = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    result = directory_vs_walk(root, files, f"{label}, one processor")
    print(json.dumps([result.name, result.unit, result.figure, result.baseline_name, result.baseline]))
