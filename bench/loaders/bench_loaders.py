"""File loaders beside the plain Python loop that does the same work, in the
same run:
- CsvLoader over a 100,000-row file vs csv.DictReader building the same dicts;
- DirectoryLoader over a tree of 2,000 mixed files (text, markdown, JSON,
  JSON Lines, CSV) vs os.walk + open().read() + parse;
- load_concurrent of 1,000 TextLoaders vs ThreadPoolExecutor(4) of open().read().
Rows or files per second (larger is better)."""
import concurrent.futures
import csv
import json
import os
import pathlib
import tempfile

from harness import Result, best_seconds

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
    assert len(loader.load()) == rows

    def baseline() -> None:
        with open(path, newline="") as handle:
            docs = []
            for index, row in enumerate(csv.DictReader(handle)):
                content = row.pop("body")
                row["source"] = str(path)
                row["row"] = str(index)
                docs.append({"content": content, "id": f"{path}#{index}", "metadata": row})

    return [Result(f"CsvLoader, {rows} rows", "rows/s", rows / best_seconds(loader.load, repeats=3),
                   "csv.DictReader into the same dicts", rows / best_seconds(baseline, repeats=3))]


def tree_results(folder: pathlib.Path) -> list[Result]:
    root = folder / "tree"
    files = 2_000
    for index in range(files):
        directory = root / f"d{index % 40}" / f"e{index % 7}"
        directory.mkdir(parents=True, exist_ok=True)
        kind = index % 5
        text = "lorem ipsum dolor sit amet " * 40
        if kind == 0:
            (directory / f"{index}.txt").write_text(text)
        elif kind == 1:
            (directory / f"{index}.md").write_text("# title\n" + text)
        elif kind == 2:
            (directory / f"{index}.json").write_text(json.dumps([{"a": i, "text": text[:50]} for i in range(5)]))
        elif kind == 3:
            (directory / f"{index}.jsonl").write_text("\n".join(json.dumps({"content": text[:80], "n": i}) for i in range(5)))
        else:
            (directory / f"{index}.csv").write_text("a,b\n" + "\n".join(f"{i},{text[:30]}" for i in range(5)))
    loader = DirectoryLoader(str(root))
    count = len(loader.load())

    def baseline() -> None:
        docs = []
        for directory, _, names in os.walk(root):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as handle:
                    data = handle.read()
                if name.endswith((".txt", ".md")):
                    docs.append(data)
                elif name.endswith(".json"):
                    docs.extend(json.loads(data))
                elif name.endswith(".jsonl"):
                    docs.extend(json.loads(line) for line in data.splitlines() if line.strip())
                else:
                    docs.extend(csv.DictReader(data.splitlines()))
        assert len(docs) == count

    return [Result(f"DirectoryLoader, {files} mixed files", "files/s", files / best_seconds(loader.load, repeats=3),
                   "os.walk + read + parse", files / best_seconds(baseline, repeats=3))]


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
