"""tarnwick.tools.ReadFileTool, WriteFileTool and ListDirectoryTool: files
below a sandbox root, driven the way a model drives them (tool_runs.py).
Paths are confined lexically and then by the kernel: no symbolic link leads
out, not even one swapped in between a check and a use; only regular files
are read; writers never tear a file nor silently replace a new one."""
import contextlib
import os
import pathlib
import threading

import pytest

from chat_fakes import service_fixtures
from tarnwick.providers import OpenAIChat
from tarnwick.tools import ListDirectoryTool, ReadFileTool, WriteFileTool
from tool_runs import ToolError, run_call, run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


@pytest.fixture
def box(tmp_path):
    """A sandbox root beside a directory outside it holding a secret."""
    root = tmp_path / "box"
    (root / "notes").mkdir(parents=True)
    (root / "notes" / "a.txt").write_text("alpha")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("SECRET")
    return root


def texts(outcomes) -> list[str]:
    return [str(each) if isinstance(each, ToolError) else each for each in outcomes]


def test_class_surfaces(box):
    for cls, signature, name, doc in [
        (ReadFileTool, "(sandbox_root, max_bytes=1048576)", "read_file", "Read a UTF-8 text file from a sandbox root."),
        (WriteFileTool, "(sandbox_root)", "write_file", "Writes a UTF-8 text file inside the sandbox"),
        (ListDirectoryTool, "(sandbox_root)", "list_directory", "Lists directory contents inside the sandbox"),
    ]:
        assert cls.__module__ == "tarnwick.tools"
        assert cls.__text_signature__ == signature
        assert cls.__doc__.startswith(doc)
        tool = cls(str(box))
        assert tool.name == name
        assert repr(tool) == cls.__name__ + "()"


@pytest.mark.parametrize("cls", [ReadFileTool, WriteFileTool, ListDirectoryTool])
def test_construction_refusals(cls, box):
    with pytest.raises(RuntimeError) as raised:
        cls("/nonexistent-root")
    assert str(raised.value) == (
        "other: FsRoot: cannot canonicalize /nonexistent-root: No such file or directory (os error 2)")
    with pytest.raises(RuntimeError) as raised:
        cls(str(box / "notes" / ".." / "notes" / "a.txt"))
    assert str(raised.value) == f"other: FsRoot: {box}/notes/a.txt is not a directory"
    with pytest.raises(TypeError):
        cls(box)


def test_the_root_is_canonical(chat, box, tmp_path, monkeypatch):
    (tmp_path / "link").symlink_to(box)
    monkeypatch.chdir(tmp_path)
    for given in ("link", "box/notes/.."):
        assert run_call(chat, ReadFileTool(given), {"path": "notes/a.txt"})["content"] == "alpha"


def test_requested_paths_resolve_under_the_root(chat, box):
    tool = ReadFileTool(str(box))
    requests = ["notes/a.txt", "/notes/a.txt", "//notes/a.txt", "notes/./a.txt", "x/../notes//a.txt",
                "notes/../../box/notes/a.txt"]
    assert [result["content"] for result in run_calls(chat, tool, *({"path": path} for path in requests))] == (
        ["alpha"] * len(requests))
    assert run_call(chat, tool, {"path": "/notes/a.txt"}) == {"bytes": 5, "content": "alpha", "path": "/notes/a.txt"}


def test_paths_that_leave_the_root_are_refused_by_every_tool(chat, box):
    parent = box.parent
    cases = [("../outside/secret", f"{parent}/outside/secret"), ("../box2/f", f"{parent}/box2/f"),
             ("../" * 40, str(box) + "/" + "../" * 40)]
    for path, named in cases:
        expected = f"other: path escapes sandbox: {named} not under {box}"
        for tool, arguments in [(ReadFileTool(str(box)), {"path": path}),
                                (WriteFileTool(str(box)), {"path": path, "content": "x"}),
                                (ListDirectoryTool(str(box)), {"path": path})]:
            assert texts(run_calls(chat, tool, arguments)) == [expected], (path, tool)
    assert not (parent / "box2").exists()


@pytest.mark.parametrize("link", ["absolute", "relative", "directory"])
def test_links_that_lead_out_are_neither_read_written_nor_listed(chat, box, link):
    outside = box.parent / "outside"
    if link == "absolute":
        (box / "link").symlink_to(outside / "secret")
        read, write, listed = "link", "link", None
    elif link == "relative":
        (box / "notes" / "link").symlink_to("../../outside/secret")
        read, write, listed = "notes/link", "notes/link", None
    else:
        (box / "link").symlink_to(outside)
        read, write, listed = "link/secret", "link/new.txt", "link"
    escape = f"other: path escapes sandbox: {outside}/secret not under {box}"
    assert texts(run_calls(chat, ReadFileTool(str(box)), {"path": read})) == [escape]
    [written] = run_calls(chat, WriteFileTool(str(box)), {"path": write, "content": "pwned", "overwrite": True})
    assert isinstance(written, ToolError) and str(written).startswith("other: path escapes sandbox: ")
    if listed:
        assert texts(run_calls(chat, ListDirectoryTool(str(box)), {"path": listed})) == [
            f"other: path escapes sandbox: {outside} not under {box}"]
    assert sorted(os.listdir(outside)) == ["secret"]
    assert (outside / "secret").read_text() == "SECRET"


def test_links_that_stay_inside_are_followed(chat, box):
    (box / "inner").symlink_to("notes/a.txt")
    (box / "dirlink").symlink_to(box / "notes")
    assert run_call(chat, ReadFileTool(str(box)), {"path": "inner"})["content"] == "alpha"
    assert run_call(chat, ReadFileTool(str(box)), {"path": "dirlink/a.txt"})["content"] == "alpha"


@contextlib.contextmanager
def flipping(link: pathlib.Path, inside: str, outside: str):
    """Swaps `link` between a target inside and one outside, atomically, for the block's length."""
    link.symlink_to(inside)
    stop = threading.Event()

    def flipper():
        turn = 0
        while not stop.is_set():
            link.with_suffix(".tmp").symlink_to((inside, outside)[turn % 2])
            os.replace(link.with_suffix(".tmp"), link)
            turn += 1

    thread = threading.Thread(target=flipper)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def test_a_link_swapped_in_between_check_and_use_never_leads_out(chat, box):
    outside = box.parent / "outside"
    outcomes = []
    with flipping(box / "flip", "notes/a.txt", str(outside / "secret")):
        for _ in range(4):
            outcomes += run_calls(chat, ReadFileTool(str(box)), *([{"path": "flip"}] * 32))
    contents = {each["content"] for each in outcomes if not isinstance(each, ToolError)}
    assert "SECRET" not in contents
    assert all(str(each).startswith(("other: path escapes sandbox: ", "other: stat "))
               for each in outcomes if isinstance(each, ToolError))

    writes = [{"path": f"dir/new{index}.txt", "content": "pwned"} for index in range(32)]
    with flipping(box / "dir", "notes", str(outside)):
        for _ in range(4):
            run_calls(chat, WriteFileTool(str(box)), *writes)
            run_calls(chat, WriteFileTool(str(box)), *({**each, "overwrite": True} for each in writes))
    assert sorted(os.listdir(outside)) == ["secret"]


def test_read_refusals(chat, box):
    os.mkfifo(box / "pipe")
    (box / "bad.txt").write_bytes(b"ok\xff")
    (box / "four").write_text("1234")
    (box / "five").write_text("12345")
    (box / "empty").write_text("")
    tool = ReadFileTool(str(box), max_bytes=4)
    outcomes = run_calls(chat, tool, {"path": "pipe"}, {"path": "bad.txt"}, {"path": "notes"}, {"path": "missing"},
                         {"path": "four"}, {"path": "five"}, {}, {"path": 5})
    assert texts(outcomes) == [
        f"other: read {box}/pipe: not a regular file",
        f"other: read {box}/bad.txt: stream did not contain valid UTF-8",
        f"other: read {box}/notes: Is a directory (os error 21)",
        f"other: stat {box}/missing: No such file or directory (os error 2)",
        {"bytes": 4, "content": "1234", "path": "four"},
        "invalid input: file too large: 5 bytes > max_bytes=4",
        "invalid input: read_file: missing `path`",
        "invalid input: read_file: missing `path`",
    ]
    zero = ReadFileTool(str(box), max_bytes=0)
    assert texts(run_calls(chat, zero, {"path": "empty"}, {"path": "four"})) == [
        {"bytes": 0, "content": "", "path": "empty"}, "invalid input: file too large: 4 bytes > max_bytes=0"]


def test_read_of_the_default_limit(chat, box):
    (box / "exact").write_bytes(b"a" * 1048576)
    (box / "over").write_bytes(b"a" * 1048577)
    exact, over = run_calls(chat, ReadFileTool(str(box)), {"path": "exact"}, {"path": "over"})
    assert exact["bytes"] == 1048576
    assert str(over) == "invalid input: file too large: 1048577 bytes > max_bytes=1048576"


def test_a_nul_in_a_path_is_refused_by_every_tool(chat, box):
    (box / "in.txt").write_text("keep")
    cases = [(ReadFileTool(str(box)), {"path": "in.txt\x00.png"}, "read_file"),
             (WriteFileTool(str(box)), {"path": "in.txt\x00.bak", "content": "x", "overwrite": True}, "write_file"),
             (ListDirectoryTool(str(box)), {"path": "notes\x00/.."}, "list_directory")]
    for tool, arguments, name in cases:
        assert texts(run_calls(chat, tool, arguments)) == [f"invalid input: {name}: `path` holds a NUL byte"]
    assert (box / "in.txt").read_text() == "keep"
    assert sorted(os.listdir(box)) == ["in.txt", "notes"]


def test_write_creates_refuses_and_replaces(chat, box):
    tool = WriteFileTool(str(box))
    assert run_call(chat, tool, {"path": "a/b/c.txt", "content": "é"}) == {
        "bytes_written": 2, "overwritten": False, "path": "a/b/c.txt"}
    assert (box / "a" / "b" / "c.txt").read_text() == "é"
    refusal = f"invalid input: refusing to overwrite existing file: {box}/a/b/c.txt (pass overwrite=true)"
    again, as_text, replaced = run_calls(chat, tool, {"path": "a/b/c.txt", "content": "x"},
                                         {"path": "/a/b/c.txt", "content": "x", "overwrite": "true"},
                                         {"path": "a/b/c.txt", "content": "new", "overwrite": True})
    assert [str(again), str(as_text)] == [refusal, refusal]
    assert replaced == {"bytes_written": 3, "overwritten": True, "path": "a/b/c.txt"}
    assert (box / "a" / "b" / "c.txt").read_text() == "new"
    assert sorted(os.listdir(box / "a" / "b")) == ["c.txt"]  # no temporary file left


def test_write_refusals(chat, box):
    (box / "file").write_text("x")
    tool = WriteFileTool(str(box))
    outcomes = run_calls(chat, tool, {"path": "notes", "content": "x"},
                         {"path": "notes", "content": "x", "overwrite": True},
                         {"path": "file/below.txt", "content": "x"}, {"content": "x"}, {"path": "p"})
    assert texts(outcomes) == [
        f"invalid input: refusing to overwrite existing file: {box}/notes (pass overwrite=true)",
        f"other: write {box}/notes: Is a directory (os error 21)",
        "other: mkdir: Not a directory (os error 20)",
        "invalid input: write_file: missing `path`",
        "invalid input: write_file: missing `content`",
    ]


def test_concurrent_writers_of_a_new_path_one_wins(chat, box):
    contents = [str(index) * 200000 for index in range(10)]
    outcomes = run_calls(chat, WriteFileTool(str(box)), *({"path": "race.txt", "content": text} for text in contents))
    winners = [text for text, each in zip(contents, outcomes) if not isinstance(each, ToolError)]
    assert len(winners) == 1
    assert all(str(each).startswith("invalid input: refusing to overwrite existing file: ")
               for each in outcomes if isinstance(each, ToolError))
    assert (box / "race.txt").read_text() == winners[0]


def test_concurrent_replacements_never_tear_the_file(chat, box):
    (box / "race.txt").write_text("old")
    contents = [str(index) * 200000 for index in range(10)]
    outcomes = run_calls(chat, WriteFileTool(str(box)),
                         *({"path": "race.txt", "content": text, "overwrite": True} for text in contents))
    assert all(each["overwritten"] for each in outcomes)
    assert (box / "race.txt").read_text() in contents
    assert sorted(os.listdir(box)) == ["notes", "race.txt"]


def test_list_directory(chat, box):
    (box / "Zeta").write_text("")
    (box / "alpha").mkdir()
    (box / "dirlink").symlink_to(box / "notes")
    (box / "dangling").symlink_to(box / "nowhere")
    os.mkfifo(box / "pipe")
    tool = ListDirectoryTool(str(box))
    assert run_call(chat, tool, {}) == {"path": ".", "entries": [
        {"kind": "file", "name": "Zeta"}, {"kind": "dir", "name": "alpha"}, {"kind": "symlink", "name": "dangling"},
        {"kind": "symlink", "name": "dirlink"}, {"kind": "dir", "name": "notes"}, {"kind": "file", "name": "pipe"}]}
    listed, through_link, as_number, on_file, missing = run_calls(
        chat, tool, {"path": "/notes"}, {"path": "dirlink"}, {"path": 5}, {"path": "notes/a.txt"}, {"path": "gone"})
    assert listed == {"path": "/notes", "entries": [{"kind": "file", "name": "a.txt"}]}
    assert through_link["entries"] == listed["entries"]
    assert as_number["path"] == "."
    assert str(on_file) == f"other: read_dir {box}/notes/a.txt: Not a directory (os error 20)"
    assert str(missing) == f"other: read_dir {box}/gone: No such file or directory (os error 2)"


def test_list_directory_lists_the_first_ten_thousand_by_name_and_counts_the_rest(chat, box):
    crowded = box / "crowded"
    crowded.mkdir()
    # Created in reverse, so that the order the file system yields is not
    # the order of the names.
    for index in reversed(range(12345)):
        (crowded / f"f{index:05}").touch()
    listing = run_call(chat, ListDirectoryTool(str(box)), {"path": "crowded"})
    assert [entry["name"] for entry in listing["entries"]] == [f"f{index:05}" for index in range(10000)]
    assert listing["truncated"] is True and listing["omitted"] == 2345
    whole = run_call(chat, ListDirectoryTool(str(box)), {"path": "notes"})
    assert "truncated" not in whole and "omitted" not in whole
