"""DirectoryLoader, load_concurrent and JupyterNotebookLoader, through the
built module, on trees and files the tests write."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

from tarnwick.loaders import (
    CsvLoader,
    DirectoryLoader,
    HtmlLoader,
    JsonLinesLoader,
    JsonLoader,
    JupyterNotebookLoader,
    MarkdownLoader,
    PdfLoader,
    TextLoader,
    load_concurrent,
)

MISSING = "io: No such file or directory (os error 2)"


def write(path, data):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


def sources(docs):
    return sorted({d["metadata"]["source"] for d in docs})


# ---- load_concurrent -------------------------------------------------------------


def test_load_concurrent_keeps_input_order_and_charges_each_failure_to_its_slot(tmp_path):
    a = write(tmp_path / "a.txt", "A")
    c = write(tmp_path / "c.json", "null")
    missing = str(tmp_path / "missing.txt")
    loaders = [TextLoader(a), TextLoader(missing), JsonLoader(c), MarkdownLoader(a)]
    result = load_concurrent(loaders, max_concurrency=0)
    assert result[0] == [{"content": "A", "id": a, "metadata": {"source": a}}]
    assert result[1] == [{"error": MISSING}]
    assert result[2] == []
    assert result[3][0]["metadata"] == {"source": a, "format": "markdown"}
    assert load_concurrent([]) == []


def test_load_concurrent_fail_fast_raises_the_first_failure_in_input_order(tmp_path):
    good = write(tmp_path / "g.txt", "x")
    bad_json = write(tmp_path / "b.json", "{")
    loaders = [TextLoader(good), JsonLoader(bad_json), TextLoader(str(tmp_path / "nope"))]
    with pytest.raises(RuntimeError) as raised:
        load_concurrent(loaders, fail_fast=True)
    assert str(raised.value).startswith("json: ")


@pytest.mark.parametrize(
    "loaders, error",
    [
        ((), TypeError),
        ([PdfLoader("a.pdf")], RuntimeError),
        (["a.txt"], RuntimeError),
    ],
)
def test_load_concurrent_refuses_what_is_not_a_list_of_file_loaders(tmp_path, loaders, error):
    with pytest.raises(error) as raised:
        load_concurrent(loaders)
    if error is RuntimeError:
        assert str(raised.value) == (
            "load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, "
            "CsvLoader, HtmlLoader, JsonLoader"
        )
    else:
        assert "argument 'loaders'" in str(raised.value) and "PyList" in str(raised.value)


def test_load_concurrent_takes_every_file_loader_class(tmp_path):
    text = write(tmp_path / "a.txt", "A")
    loaders = [TextLoader(text), JsonLinesLoader(write(tmp_path / "b.jsonl", '{"content": "B"}\n')),
               MarkdownLoader(text), CsvLoader(write(tmp_path / "c.csv", "x,y\n1,2\n")),
               HtmlLoader(html="<p>E</p>"), JsonLoader(write(tmp_path / "f.json", '{"g": 1}'))]
    assert load_concurrent(loaders) == [loader.load() for loader in loaders]


def test_load_concurrent_bounds(tmp_path):
    path = write(tmp_path / "a.txt", "x")
    assert load_concurrent([TextLoader(path)] * 3, max_concurrency=2**64 - 1) == [[{"content": "x", "id": path, "metadata": {"source": path}}]] * 3
    with pytest.raises(OverflowError):
        load_concurrent([TextLoader(path)], max_concurrency=-1)


def test_load_concurrent_with_fifos_never_blocks(tmp_path):
    # FIFOs without writers would block a plain open-and-read for ever.
    fifos = []
    for index in range(6):
        fifo = str(tmp_path / f"f{index}.txt")
        os.mkfifo(fifo)
        fifos.append(TextLoader(fifo))
    assert load_concurrent(fifos, max_concurrency=2) == [[{"error": "io: not a regular file"}]] * 6


def test_load_concurrent_many_loaders(tmp_path):
    paths = [write(tmp_path / f"{i}.txt", str(i)) for i in range(300)]
    result = load_concurrent([TextLoader(p) for p in paths], max_concurrency=8)
    assert [slot[0]["content"] for slot in result] == [str(i) for i in range(300)]


# ---- DirectoryLoader -------------------------------------------------------------


def test_directory_dispatch_by_extension(tmp_path):
    write(tmp_path / "a.md", "# a")
    write(tmp_path / "b.TXT", "b")
    write(tmp_path / "c.tsv", "x\ty\n1\t2\n")
    write(tmp_path / "d.pdf", "%PDF")
    write(tmp_path / ".hidden.md", "h")
    write(tmp_path / "README", "r")
    write(tmp_path / ".md", "nothing")
    write(tmp_path / "archive.tar.json", '{"k": 1}')
    write(tmp_path / "lines.ndjson", '{"content": "l"}\n')
    docs = DirectoryLoader(str(tmp_path)).load()
    root = str(tmp_path)
    assert sources(docs) == sorted(
        f"{root}/{name}" for name in ["a.md", "b.TXT", "c.tsv", ".hidden.md", "archive.tar.json", "lines.ndjson"]
    )
    tsv = [d for d in docs if d["metadata"]["source"].endswith("c.tsv")]
    assert tsv[0]["content"] == "x=1\ny=2"


@pytest.mark.parametrize(
    "glob, expected",
    [
        ("**/*", ["a.txt", "sub/b.txt", "sub/deep/c.md", "docs/guide/d.md"]),
        ("*.txt", ["a.txt", "sub/b.txt"]),
        ("*.md", ["sub/deep/c.md", "docs/guide/d.md"]),
        ("sub/*", ["sub/b.txt", "sub/deep/c.md"]),
        ("docs/**/*.md", ["docs/guide/d.md"]),
        ("**/c.md", ["sub/deep/c.md"]),
        ("[as]*", ["a.txt", "sub/b.txt", "sub/deep/c.md"]),
        ("[!a]*.txt", ["sub/b.txt"]),
        ("?.txt", ["a.txt"]),
        ("A.TXT", []),
    ],
)
def test_directory_glob(tmp_path, glob, expected):
    for name in ["a.txt", "sub/b.txt", "sub/deep/c.md", "docs/guide/d.md"]:
        write(tmp_path / name, name)
    docs = DirectoryLoader(str(tmp_path), glob=glob).load()
    assert sources(docs) == sorted(f"{tmp_path}/{name}" for name in expected)


@pytest.mark.parametrize(
    "glob, position, reason",
    [
        ("[", 0, "invalid range pattern"),
        ("[a-", 0, "invalid range pattern"),
        ("a***", 3, "wildcards are either regular `*` or recursive `**`"),
        ("a**/b", 1, "recursive wildcards must form a single path component"),
    ],
)
def test_directory_glob_errors(tmp_path, glob, position, reason):
    with pytest.raises(RuntimeError) as raised:
        DirectoryLoader(str(tmp_path / "missing-root"), glob=glob).load()
    assert str(raised.value) == f"glob: Pattern syntax error near position {position}: {reason}"


def test_directory_root_that_cannot_be_walked_is_an_io_error(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        DirectoryLoader(str(tmp_path / "typo")).load()
    assert str(raised.value) == MISSING
    file = write(tmp_path / "f.txt", "x")
    with pytest.raises(RuntimeError, match=r"^io: Not a directory \(os error 20\)$"):
        DirectoryLoader(file).load()


def test_directory_first_failure_in_walk_order_after_loading_everything(tmp_path):
    write(tmp_path / "good.txt", "fine")
    write(tmp_path / "bad.json", "{")
    with pytest.raises(RuntimeError, match="^json: "):
        DirectoryLoader(str(tmp_path)).load()


def test_directory_links_and_cycles_stay_beneath_the_root(tmp_path):
    outside = tmp_path / "outside"
    write(outside / "secret.txt", "secret")
    root = tmp_path / "root"
    write(root / "real.txt", "real")
    write(root / "sub" / "inner.md", "inner")
    os.symlink(root / "real.txt", root / "link.txt")
    os.symlink(outside / "secret.txt", root / "escape.txt")
    os.symlink("../outside", root / "escape_dir")
    os.symlink("/etc/hostname", root / "absolute.txt")
    os.symlink("..", root / "sub" / "up")
    os.symlink(".", root / "sub" / "self")
    os.symlink("missing.txt", root / "broken.txt")
    os.mkfifo(root / "pipe.txt")

    plain = DirectoryLoader(str(root)).load()
    assert sources(plain) == [f"{root}/real.txt", f"{root}/sub/inner.md"]

    followed = DirectoryLoader(str(root), follow_symlinks=True).load()
    contents = [d["content"] for d in followed]
    assert "secret" not in contents
    assert all(not d["metadata"]["source"].endswith(("escape.txt", "absolute.txt")) for d in followed)
    assert f"{root}/link.txt" in sources(followed)
    # The link to the root's own parent leads back into the root: its files
    # may appear under the link's path, but the walk ends.
    assert contents.count("real") >= 2


def test_directory_walks_each_real_directory_once_however_many_links_reach_it(tmp_path):
    # Every level holds two links to the level below: 2^18 paths lead to the
    # deepest level, but each directory is walked once, as find -L does.
    levels = 18
    for level in range(levels):
        write(tmp_path / f"L{level}" / "f.txt", f"level {level}")
        if level + 1 < levels:
            for name in ("a", "b"):
                os.symlink(f"../L{level + 1}", tmp_path / f"L{level}" / name)
    docs = DirectoryLoader(str(tmp_path), follow_symlinks=True).load()
    assert sorted(d["content"] for d in docs) == sorted(f"level {level}" for level in range(levels))


def test_directory_refuses_a_huge_file_by_name_without_reading_it(tmp_path):
    write(tmp_path / "a.txt", "small")
    huge = tmp_path / "huge.txt"
    with open(huge, "wb") as sparse:
        sparse.truncate(20 * 1024 ** 3)  # 20 GiB that take no room on disk
    with pytest.raises(RuntimeError) as raised:
        DirectoryLoader(str(tmp_path)).load()
    assert str(raised.value) == f"io: {huge}: 21474836480 bytes, more than max_file_bytes (1073741824)"
    write(huge, "now small")
    assert len(DirectoryLoader(str(tmp_path), max_file_bytes=9).load()) == 2
    with pytest.raises(RuntimeError, match=r"huge\.txt: 9 bytes, more than max_file_bytes \(8\)$"):
        DirectoryLoader(str(tmp_path), max_file_bytes=8).load()


def test_directory_twice_gives_the_same_order(tmp_path):
    for index in range(50):
        write(tmp_path / f"d{index % 5}" / f"{index}.txt", str(index))
    loader = DirectoryLoader(str(tmp_path))
    first = loader.load()
    assert first == loader.load()
    assert len(first) == 50


def test_directory_loads_on_threads_at_once(tmp_path):
    for index in range(20):
        write(tmp_path / f"{index}.md", str(index))
    loader = DirectoryLoader(str(tmp_path))
    results = []
    threads = [threading.Thread(target=lambda: results.append(len(loader.load()))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [20] * 4


def walk_order(directory):
    """The files beneath `directory` as the loader's walk meets them: each
    directory's entries as the file system lists them, a subdirectory's
    files where it stands among its siblings."""
    files = []
    for entry in os.scandir(directory):
        if entry.is_dir(follow_symlinks=False):
            files += walk_order(entry.path)
        elif entry.is_file(follow_symlinks=False):
            files.append(entry.path)
    return files


def mixed_tree(root, count):
    bodies = {"txt": "text {}", "jsonl": '{{"content": "line {}"}}\n{{"content": "two"}}\n', "csv": "a,b\n{},x\n"}
    for index in range(count):
        extension = list(bodies)[index % 3]
        write(root / f"d{index % 9}" / f"{index}.{extension}", bodies[extension].format(index))
    return walk_order(root)


def test_directory_documents_of_many_runs_in_walk_order(tmp_path):
    # Many more files than the loader hands over at once: every file's
    # documents still come once each, in walk order, as its own loader gives them.
    files = mixed_tree(tmp_path, 400)
    loader_of = {"txt": TextLoader, "jsonl": JsonLinesLoader, "csv": CsvLoader}
    expected = [doc for path in files for doc in loader_of[path.rsplit(".", 1)[1]](path).load()]
    assert DirectoryLoader(str(tmp_path)).load() == expected


def test_directory_raises_the_first_failure_in_walk_order_of_many_runs(tmp_path):
    files = [path for path in mixed_tree(tmp_path, 400) if path.endswith(".csv")]
    first, second = files[90], files[120]
    write(first, "a,b\n1,2,3\n")
    write(second, b"a\n\xff\n")
    with pytest.raises(RuntimeError) as expected:
        CsvLoader(first).load()
    with pytest.raises(RuntimeError) as raised:
        DirectoryLoader(str(tmp_path)).load()
    assert str(raised.value) == str(expected.value)


# Sends Ctrl-C to process argv[1] once it has read a megabyte more. It runs
# as a process of its own: a thread of the loading process would wait for
# the interpreter lock, which the load holds while it converts documents,
# and on a fast machine would miss the whole load.
READS_WATCHER = """
    import os, signal, sys, time

    pid = int(sys.argv[1])

    def bytes_read():
        with open(f"/proc/{pid}/io") as io:
            return int(next(line for line in io if line.startswith("rchar:")).split()[1])

    start = bytes_read()
    print("ready", flush=True)
    while bytes_read() - start < 1_000_000:
        time.sleep(0.0005)
    os.kill(pid, signal.SIGINT)
"""

INTERRUPTED_DIRECTORY_LOAD = """
    import os, subprocess, sys, time
    from tarnwick.loaders import DirectoryLoader

    def bytes_read():
        with open("/proc/self/io") as io:
            return int(next(line for line in io if line.startswith("rchar:")).split()[1])

    watcher = subprocess.Popen([sys.executable, "-c", sys.argv[2], str(os.getpid())],
                               stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline() == "ready\\n"
    start = bytes_read()
    try:
        DirectoryLoader(sys.argv[1]).load()
        print("finished")
    except KeyboardInterrupt:
        ended = bytes_read()
        time.sleep(0.5)
        print("interrupted", ended - start, bytes_read() - ended)
    watcher.wait()
"""


def test_directory_ctrl_c_stops_the_load_and_every_thread_of_it(tmp_path):
    # Ctrl-C once the load has read its first files: it raises
    # KeyboardInterrupt before the tree is read (files of many small
    # documents, so that converting them is the slower side and the files
    # loaded ahead of it are bounded), and no thread of it reads on
    # afterwards (only the two reads of the counter do).
    body = '{"content": "c"}\n' * 200
    for index in range(3000):
        write(tmp_path / f"d{index % 30}" / f"{index}.jsonl", body)
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPTED_DIRECTORY_LOAD), str(tmp_path),
                            textwrap.dedent(READS_WATCHER)],
                           capture_output=True, text=True, timeout=120,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    word, *counts = child.stdout.split()
    assert word == "interrupted", child.stderr
    read_before, read_after = map(int, counts)
    assert read_before < len(body) * 3000 // 2
    assert read_after < 10_000


def test_directory_constructor_types():
    with pytest.raises(TypeError, match="^argument 'root': 'PosixPath' object cannot be converted to 'PyString'$"):
        DirectoryLoader(pathlib.Path("."))
    with pytest.raises(TypeError, match="^argument 'follow_symlinks'"):
        DirectoryLoader(".", follow_symlinks=1)
    assert DirectoryLoader.__text_signature__ == '(root, glob="**/*", follow_symlinks=False, max_file_bytes=1073741824)'
    assert DirectoryLoader.__doc__ == "Parallel directory loader using the default dispatcher (.txt / .md / .jsonl)."


# ---- JupyterNotebookLoader -------------------------------------------------------


def notebook(tmp_path, cells, metadata=None, name="n.ipynb", raw=None):
    value = {"cells": cells, "metadata": metadata or {}, "nbformat": 4, "nbformat_minor": 5}
    return write(tmp_path / name, raw if raw is not None else json.dumps(value))


def cell(kind, source, outputs=None):
    value = {"cell_type": kind, "source": source, "metadata": {}}
    if outputs is not None:
        value["outputs"] = outputs
    return value


def test_notebook_cells_by_default(tmp_path):
    path = notebook(
        tmp_path,
        [cell("code", ["a\n", "b"]), cell("raw", "r"), cell("markdown", "# T")],
        {"kernelspec": {"display_name": "R"}, "language_info": {"name": "python"}},
    )
    docs = JupyterNotebookLoader(path).load()
    assert docs == [
        {"content": "a\nb", "id": f"{path}#cell-0",
         "metadata": {"source": path, "cell_index": "0", "cell_type": "code", "language": "python"}},
        {"content": "# T", "id": f"{path}#cell-2",
         "metadata": {"source": path, "cell_index": "2", "cell_type": "markdown", "language": "python"}},
    ]


def test_notebook_outputs(tmp_path):
    outputs = [
        {"output_type": "stream", "name": "stdout", "text": ["x\n", "y\n"]},
        {"output_type": "execute_result", "data": {"text/plain": "3"}, "metadata": {}, "execution_count": 1},
        {"output_type": "display_data", "data": {"image/png": "AAAA"}, "metadata": {}},
        {"output_type": "error", "evalue": "boom", "traceback": []},
        "not an object",
        {"output_type": "stream", "text": "\n\n"},
    ]
    path = notebook(tmp_path, [cell("code", "print(1)", outputs), cell("code", "q", [{"output_type": "stream", "text": "\n"}])])
    docs = JupyterNotebookLoader(path, include_outputs=True).load()
    assert docs[0]["content"] == "print(1)\n\n--- output ---\nx\ny\n3\n<error: Error: boom>"
    assert docs[1]["content"] == "q"
    assert "language" not in docs[0]["metadata"]


def test_notebook_concatenated(tmp_path):
    path = notebook(tmp_path, [cell("markdown", "# Title"), cell("code", "print(1)")], {"kernelspec": {"language": "python"}})
    assert JupyterNotebookLoader(path, concat_into_one_doc=True).load() == [
        {"content": "# [cell 0 \u2014 markdown]\n# Title\n\n# [cell 1 \u2014 code]\nprint(1)",
         "metadata": {"source": path, "n_cells": "2", "language": "python"}}
    ]
    assert JupyterNotebookLoader(path, cell_types=[]).load() == []
    assert JupyterNotebookLoader(path, cell_types=[], concat_into_one_doc=True).load() == [
        {"content": "", "metadata": {"source": path, "n_cells": "0", "language": "python"}}
    ]


@pytest.mark.parametrize(
    "raw, message",
    [
        ('{"cells": null}', "json: invalid type: null, expected a sequence at line 1 column 14"),
        ('{"cells": [{"source": "x"}]}', "json: missing field `cell_type` at line 1 column 26"),
        ('{"cells": [{"cell_type": "code", "source": 5}]}',
         "json: data did not match any variant of untagged enum SourceField at line 1 column 44"),
        ('{"cells": [{"cell_type": "code", "source": ["a", 1]}]}',
         "json: data did not match any variant of untagged enum SourceField at line 1 column 51"),
        ('{"cells": [], "cells": []}', None),
        ('{"cells": [["code", "x"]]}', "json: invalid length 2, expected struct Cell with 3 elements at line 1 column 24"),
        ('{"cells": [{"cell_type": "code", "outputs": null}]}', None),
        ('{"cells": [{"cell_type": 3}]}', None),
        ('{"cells": []} x', None),
    ],
)
def test_notebook_errors_in_the_readers_words(tmp_path, raw, message):
    path = notebook(tmp_path, [], raw=raw)
    with pytest.raises(RuntimeError) as raised:
        JupyterNotebookLoader(path).load()
    if message is not None:
        assert str(raised.value) == message
    assert str(raised.value).startswith("json: ") and " at line 1 column " in str(raised.value)


def test_notebook_shapes_that_read(tmp_path):
    path = notebook(tmp_path, [], raw='{"metadata": {}}')
    assert JupyterNotebookLoader(path).load() == []
    path = notebook(tmp_path, [], raw='[[["code", null, []]], {"kernelspec": {"language": "julia"}}]')
    [doc] = JupyterNotebookLoader(path).load()
    assert doc["content"] == "" and doc["metadata"]["language"] == "julia"


def test_notebook_file_failures(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        JupyterNotebookLoader(str(tmp_path / "none.ipynb")).load()
    assert str(raised.value) == MISSING
    path = write(tmp_path / "bad.ipynb", b'{"cells": "\xff"}')
    with pytest.raises(RuntimeError, match="^io: stream did not contain valid UTF-8$"):
        JupyterNotebookLoader(path).load()


def test_notebook_constructor():
    with pytest.raises(TypeError, match="^argument 'cell_types': Can't extract `str` to `Vec`$"):
        JupyterNotebookLoader("a.ipynb", cell_types="code")
    with pytest.raises(TypeError, match="^argument 'include_outputs'"):
        JupyterNotebookLoader("a.ipynb", include_outputs=1)
    assert JupyterNotebookLoader.__text_signature__ == (
        "(path, include_outputs=False, cell_types=None, concat_into_one_doc=False)"
    )
    assert JupyterNotebookLoader.__doc__.startswith("Jupyter notebook (`.ipynb`) loader. Per-cell by default \u2014")


def test_notebook_matches_nbformat(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    book = nbformat.v4.new_notebook()
    book.cells = [nbformat.v4.new_markdown_cell("# Hi\nthere"), nbformat.v4.new_code_cell("x = 1\nx")]
    book.metadata["kernelspec"] = {"name": "python3", "language": "python", "display_name": "Python 3"}
    path = str(tmp_path / "nb.ipynb")
    nbformat.write(book, path)
    docs = JupyterNotebookLoader(path).load()
    assert [d["content"] for d in docs] == ["# Hi\nthere", "x = 1\nx"]
    assert [d["metadata"]["cell_type"] for d in docs] == ["markdown", "code"]


GLOB_TREE = ["a.txt", "b.txt", ".hidden.txt", "sub/a.txt", "sub/c1.txt", "sub/deep/a.txt", "docs/x/y/z.txt",
             "[x].txt", "a-b.txt"]


@pytest.mark.parametrize(
    "glob",
    ["**/*", "*.txt", "sub/*.txt", "**/a.txt", "sub/**/a.txt", "docs/**/*.txt", "[ab].txt", "[!a]*.txt",
     "sub/c?.txt", "[[]x].txt", "a[-]b.txt", "**/deep/*", "?.txt"],
)
def test_directory_glob_agrees_with_wcmatch(tmp_path, glob):
    """Every path wcmatch's globmatch (GLOBSTAR, DOTGLOB) matches is matched
    too; where the pattern holds no "*" or "?", which here may also match a
    "/", the two agree exactly."""
    wcmatch = pytest.importorskip("wcmatch.glob")
    for name in GLOB_TREE:
        write(tmp_path / name, name)
    ours = {d["content"] for d in DirectoryLoader(str(tmp_path), glob=glob).load()}
    theirs = {name for name in GLOB_TREE if wcmatch.globmatch(name, glob, flags=wcmatch.GLOBSTAR | wcmatch.DOTGLOB)}
    assert theirs <= ours
    stripped = glob.replace("**", "")
    if "*" not in stripped and "?" not in stripped:
        assert ours == theirs
