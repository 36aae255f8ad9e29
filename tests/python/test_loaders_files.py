"""The single-file loaders of tarnwick.loaders: text, markdown, JSON, JSON
Lines, CSV and PDF, through the built module, on files the tests write."""
import csv
import io
import json
import os
import pathlib
import sys
import threading

import pytest

import tarnwick
from tarnwick.loaders import (CsvLoader, JsonLinesLoader, JsonLoader, MarkdownLoader, PdfLoader, TextLoader,
                              load_concurrent)

import pdf_fixtures

MISSING = "io: No such file or directory (os error 2)"


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


# ---- the module and the class pattern ----------------------------------------------


def test_submodule_is_registered_under_its_dotted_name():
    assert sys.modules["tarnwick.loaders"] is tarnwick.loaders
    assert tarnwick.loaders.__name__ == "loaders"
    for name in ["TextLoader", "JsonLinesLoader", "MarkdownLoader", "CsvLoader", "JsonLoader", "PdfLoader"]:
        cls = getattr(tarnwick.loaders, name)
        assert cls.__module__ == "tarnwick.loaders"
        assert cls.load.__doc__ is None or cls.load.__doc__ == ""
        assert cls.load.__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# CPython shows a class's docstring "Name(sig)\n--\n\nprose" as its text
# signature and the prose.
@pytest.mark.parametrize(
    "cls, signature, prose",
    [
        (TextLoader, "(path)", ""),
        (MarkdownLoader, "(path)", ""),
        (JsonLinesLoader, '(path, content_field="content")', ""),
        (
            JsonLoader,
            "(path, pointer=None, content_field=None)",
            "Single-file JSON loader. `pointer` (dot-separated, supports numeric array\nindices) drills into a "
            "nested location. `content_field` selects a string\nfield from each record; if omitted, content = "
            "serialized JSON.",
        ),
        (
            CsvLoader,
            '(path, content_column=None, delimiter=",", max_rows=None)',
            "CSV / TSV / pipe-delimited loader. `content_column` selects the value to\nembed; other columns become "
            'metadata. Pass `delimiter="\\t"` for TSV.',
        ),
    ],
)
def test_class_docstrings(cls, signature, prose):
    assert cls.__text_signature__ == signature
    assert (cls.__doc__ or "") == prose


def test_pdf_docstring_describes_both_forms():
    assert PdfLoader.__text_signature__ == "(path, per_page=True)"
    assert "form-feed" in PdfLoader.__doc__ and "from tarnwick.loaders import PdfLoader" in PdfLoader.__doc__


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: TextLoader(pathlib.Path("a.txt")), "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
        (lambda: MarkdownLoader(b"a.md"), "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: JsonLoader(pathlib.Path("a.json")), "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
        (lambda: JsonLinesLoader("a", content_field=None), "argument 'content_field': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: PdfLoader("a.pdf", per_page=1), "argument 'per_page': 'int' object cannot be converted to 'PyBool'"),
        (lambda: CsvLoader("a.csv", max_rows="3"), None),
        (lambda: TextLoader(), "TextLoader.__new__() missing 1 required positional argument: 'path'"),
        (lambda: TextLoader("a", "b"), None),
    ],
)
def test_constructor_type_errors(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("delimiter", ["", ";;", "§"])
def test_csv_delimiter_must_be_one_byte(delimiter):
    with pytest.raises(ValueError, match=r"^delimiter must be a single byte \(e\.g\. ',', '\\t', '\|'\)$"):
        CsvLoader("a.csv", delimiter=delimiter)


def test_csv_max_rows_is_checked_before_the_delimiter_length():
    with pytest.raises(OverflowError):
        CsvLoader("a.csv", delimiter="", max_rows=-1)


def test_constructors_touch_no_file(tmp_path):
    missing = str(tmp_path / "nope")
    for loader in [TextLoader(missing), MarkdownLoader(missing), JsonLoader(missing), JsonLinesLoader(missing)]:
        with pytest.raises(RuntimeError) as raised:
            loader.load()
        assert str(raised.value) == MISSING
    with pytest.raises(RuntimeError, match=r"^csv: No such file or directory \(os error 2\)$"):
        CsvLoader(missing).load()
    with pytest.raises(RuntimeError, match=r"^pdf load: No such file or directory \(os error 2\)$"):
        PdfLoader(missing).load()


# ---- text and markdown -----------------------------------------------------------


@pytest.mark.parametrize(
    "data, content",
    [
        (b"", ""),
        (b"a\r\nb\r\n", "a\r\nb\r\n"),
        (b"\xef\xbb\xbfhi", "\ufeffhi"),
        ("héllo ✓".encode(), "héllo ✓"),
    ],
    ids=["empty", "crlf", "bom", "unicode"],
)
def test_text_loader_keeps_the_bytes_as_they_are(tmp_path, data, content):
    path = write(tmp_path / "a.txt", data)
    assert TextLoader(path).load() == [{"content": content, "id": path, "metadata": {"source": path}}]


def test_markdown_adds_its_format_and_keeps_relative_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes").mkdir()
    write(tmp_path / "notes" / "a.md", "---\ntitle: x\n---\n# Head\n")
    [doc] = MarkdownLoader("notes/a.md").load()
    assert doc == {
        "content": "---\ntitle: x\n---\n# Head\n",
        "id": "notes/a.md",
        "metadata": {"source": "notes/a.md", "format": "markdown"},
    }


def test_read_failures(tmp_path):
    bad = write(tmp_path / "bad.txt", b"\xff")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    cases = [
        (bad, "io: stream did not contain valid UTF-8"),
        (str(tmp_path), "io: Is a directory (os error 21)"),
        (str(tmp_path / "a\0b"), "io: file name contained an unexpected NUL byte"),
        # A FIFO with no writer and a device never end a read: refused at once.
        (fifo, "io: not a regular file"),
        ("/dev/zero", "io: not a regular file"),
    ]
    for path, message in cases:
        for loader in (TextLoader(path), JsonLoader(path), JsonLinesLoader(path)):
            with pytest.raises(RuntimeError) as raised:
                loader.load()
            assert str(raised.value) == message, (path, loader)


def test_a_second_load_reads_the_file_again(tmp_path):
    path = write(tmp_path / "a.txt", "one")
    loader = TextLoader(path)
    assert loader.load()[0]["content"] == "one"
    write(tmp_path / "a.txt", "two")
    assert loader.load()[0]["content"] == "two"
    os.remove(path)
    with pytest.raises(RuntimeError, match="^io: "):
        loader.load()
    write(tmp_path / "a.txt", "three")
    assert loader.load()[0]["content"] == "three"


def test_one_loader_loads_on_many_threads_at_once(tmp_path):
    path = write(tmp_path / "a.txt", "x" * 100_000)
    loader = TextLoader(path)
    results = []
    threads = [threading.Thread(target=lambda: results.append(loader.load()[0]["content"])) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == ["x" * 100_000] * 8


# ---- JSON ------------------------------------------------------------------------


def json_file(tmp_path, value, name="a.json"):
    return write(tmp_path / name, value if isinstance(value, str) else json.dumps(value))


def test_json_values_and_arrays(tmp_path):
    path = json_file(tmp_path, "null")
    assert JsonLoader(path).load() == []
    path = json_file(tmp_path, '"hi"')
    assert JsonLoader(path).load() == [{"content": '"hi"', "id": path, "metadata": {"source": path}}]
    path = json_file(tmp_path, ["a", "b", "c"])
    assert JsonLoader(path, content_field="text").load() == [
        {"content": json.dumps(s), "id": f"{path}#{i}", "metadata": {"source": path, "index": str(i)}}
        for i, s in enumerate("abc")
    ]
    path = json_file(tmp_path, '{"b": 1, "a": [1, 2], "source": "mine"}')
    assert JsonLoader(path).load() == [
        {"content": '{"a":[1,2],"b":1,"source":"mine"}', "id": path, "metadata": {"a": "[1,2]", "b": "1", "source": path}}
    ]


def test_json_long_values_that_repeat_and_change_across_records(tmp_path):
    # Long metadata values of several keys, repeated from record to record,
    # changed in one, and equal across keys: each record keeps its own.
    long = ["a" * 40, "b" * 40, "\u00e9" * 30, "\U0001d11e" * 20]
    records = [{"text": f"t{n}", "x": long[n % 2], "y": long[(n // 3) % 4], "z": long[0]} for n in range(12)]
    path = json_file(tmp_path, records)
    docs = JsonLoader(path, content_field="text").load()
    assert [d["metadata"] for d in docs] == [
        {"index": str(n), "source": path, "x": r["x"], "y": r["y"], "z": r["z"]} for n, r in enumerate(records)]


def test_json_content_field(tmp_path):
    path = json_file(tmp_path, [{"text": "x", "n": 1, "index": "theirs"}, {"text": "y", "flag": True}])
    assert JsonLoader(path, content_field="text").load() == [
        {"content": "x", "id": f"{path}#0", "metadata": {"n": "1", "index": "0", "source": path}},
        {"content": "y", "id": f"{path}#1", "metadata": {"flag": "true", "index": "1", "source": path}},
    ]
    path = json_file(tmp_path, [{"text": "x"}, {"text": 5}])
    with pytest.raises(RuntimeError) as raised:
        JsonLoader(path, content_field="text").load()
    assert str(raised.value) == f"{path}: element 1 missing string field `text`"
    path = json_file(tmp_path, {"body": "b"})
    with pytest.raises(RuntimeError) as raised:
        JsonLoader(path, content_field="text").load()
    assert str(raised.value) == f"{path}: missing string field `text`"
    assert JsonLoader(path, content_field="body").load() == [{"content": "b", "id": path, "metadata": {"source": path}}]


@pytest.mark.parametrize(
    "value, pointer, expected",
    [
        ({"items": [{"t": 1}, {"t": 2}]}, "items.0", '{"t":1}'),
        ({"items": [{"t": 1}, {"t": 2}]}, "items.+0", '{"t":1}'),
        ({"items": [{"t": 1}, {"t": 2}]}, "items.1.t", "2"),
        ({"a": {"0": "zero"}}, "a.0", None),
        ({"a": {"-1": "m"}}, "a.-1", '"m"'),
        ({"a": {"+": "p"}}, "a.+", '"p"'),
        ({"": {"": "deep"}}, ".", '"deep"'),
        ({"a": 1}, "", None),
        ({"": 7}, "", "7"),
        ({"a": [1]}, "a.1", None),
        ({"a": [1]}, "a.18446744073709551616", None),
        ({"a": 1}, "a.b", None),
    ],
)
def test_json_pointer(tmp_path, value, pointer, expected):
    path = json_file(tmp_path, value)
    loader = JsonLoader(path, pointer=pointer)
    if expected is None:
        with pytest.raises(RuntimeError) as raised:
            loader.load()
        assert str(raised.value) == f"{path}: pointer '{pointer}' did not resolve"
    else:
        [doc] = loader.load()
        assert doc["content"] == expected and doc["id"] == path


@pytest.mark.parametrize(
    "text, message",
    [
        ("{", "json: EOF while parsing an object at line 1 column 1"),
        ("[1,]", None),
        ("1 2", None),
        ("[" * 129 + "]" * 129, None),
    ],
)
def test_json_syntax_errors_carry_line_and_column(tmp_path, text, message):
    path = json_file(tmp_path, text)
    with pytest.raises(RuntimeError) as raised:
        JsonLoader(path).load()
    if message is not None:
        assert str(raised.value) == message
    assert str(raised.value).startswith("json: ")
    assert " at line " in str(raised.value) and " column " in str(raised.value)


def test_json_nesting_to_the_limit_reads(tmp_path):
    path = json_file(tmp_path, "[" * 127 + "]" * 127)
    assert len(JsonLoader(path).load()) == 1
    path = json_file(tmp_path, "[" * 128 + "]" * 128)
    with pytest.raises(RuntimeError, match="^json: recursion limit exceeded at line 1 column 128$"):
        JsonLoader(path).load()


# ---- JSON Lines ------------------------------------------------------------------


def test_json_lines(tmp_path):
    path = write(tmp_path / "a.jsonl", '  \r\n{"content": "a", "n": 2, "source": "x"}\r\n\n{"content": "b"}')
    assert JsonLinesLoader(path).load() == [
        {"content": "a", "id": f"{path}#1", "metadata": {"n": "2", "source": path}},
        {"content": "b", "id": f"{path}#3", "metadata": {"source": path}},
    ]
    path = write(tmp_path / "b.jsonl", '{"text": "a"}\n\u00a0\u2003\n')
    assert [d["id"] for d in JsonLinesLoader(path, "text").load()] == [f"{path}#0"]


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"content": "a"}\n[1]\n', "{}: line 1 is not a JSON object"),
        ('\n{"content": 5}\n', "{}: line 1 missing string field `content`"),
        ('{"content": "a"}\n{"content": \n', "json: EOF while parsing a value at line 1 column 12"),
        ('{"content": "a"} x\n', None),
    ],
)
def test_json_lines_failures(tmp_path, text, message):
    path = write(tmp_path / "a.jsonl", text)
    with pytest.raises(RuntimeError) as raised:
        JsonLinesLoader(path).load()
    if message is not None:
        assert str(raised.value) == message.format(path)
    else:
        assert str(raised.value).startswith("json: ") and "at line 1 column" in str(raised.value)


# ---- CSV -------------------------------------------------------------------------


def test_csv_rows_without_a_content_column(tmp_path):
    path = write(tmp_path / "a.csv", "a,b,row\n1,2,x\n")
    assert CsvLoader(path).load() == [
        {"content": "a=1\nb=2\nrow=x", "id": f"{path}#0", "metadata": {"a": "1", "b": "2", "row": "0", "source": path}}
    ]


def test_csv_content_column(tmp_path):
    path = write(tmp_path / "a.csv", 'id,text\n7,"hello, ""you""\nthere"\r\n8,bye\r')
    assert CsvLoader(path, content_column="text").load() == [
        {"content": 'hello, "you"\nthere', "id": f"{path}#0", "metadata": {"id": "7", "row": "0", "source": path}},
        {"content": "bye", "id": f"{path}#1", "metadata": {"id": "8", "row": "1", "source": path}},
    ]
    with pytest.raises(RuntimeError) as raised:
        CsvLoader(path, content_column="body", max_rows=0).load()
    assert str(raised.value) == f'{path}: content_column \'body\' not found in headers ["id", "text"]'


def test_csv_missing_content_column_names_a_huge_header_by_its_start_and_count(tmp_path):
    # A million columns (or a megabyte-long name) do not make a text of that size.
    names = ["x" * 300] + [f"c{index}" for index in range(1, 1_000_000)]
    path = write(tmp_path / "wide.csv", ",".join(names) + "\n")
    with pytest.raises(RuntimeError) as raised:
        CsvLoader(path, content_column="body").load()
    shown = ", ".join(f'"c{index}"' for index in range(1, 20))
    assert str(raised.value) == (f'{path}: content_column \'body\' not found in headers '
                                 f'["{"x" * 200}"..., {shown}, ... (1000000 headers)]')


def test_csv_duplicate_headers(tmp_path):
    path = write(tmp_path / "a.csv", "t,k,t,k\n1,2,3,4\n")
    [doc] = CsvLoader(path, content_column="t").load()
    assert doc["content"] == "13" and doc["metadata"]["k"] == "4"


@pytest.mark.parametrize(
    "text, content_column",
    [
        ("t,k,t,k\n1,2,3,4\n", "t"),
        ("t,k,t,k\n1,2,3,4\n", None),
        ("row,source,z,a,\u00e9\nr,s,\"x,\ny\",b,c\n", "z"),
        ("row,source,z,a,\u00e9\nr,s,\"x,\ny\",b,c\n", None),
        ("a,b\n1,2\n\n3,4\n", "b"),
        # Long enough to be read in several runs while earlier rows convert.
        ("n,t\n" + "".join(f'{n},"x,\n{n}"\n' for n in range(7000)), "t"),
        ("n,t\n" + "".join(f"{n},{n % 3}\r\n" for n in range(7000)), None),
    ],
)
def test_csv_dicts_equal_the_native_documents(tmp_path, text, content_column):
    # load() builds its dicts straight from the rows; load_concurrent converts
    # the loader's native documents: both must give the same dicts, keys in
    # the same order.
    loader = CsvLoader(write(tmp_path / "a.csv", text), content_column=content_column)
    [native] = load_concurrent([loader], fail_fast=True)
    direct = loader.load()
    assert direct == native
    assert [list(doc) for doc in direct] == [list(doc) for doc in native]
    assert [list(doc["metadata"]) for doc in direct] == [list(doc["metadata"]) for doc in native]


def test_csv_limits_and_field_counts(tmp_path):
    path = write(tmp_path / "a.csv", "a,b\n1,2\n3,4\n5,6,7\n8,9\n")
    assert len(CsvLoader(path, max_rows=2).load()) == 2
    assert CsvLoader(path, max_rows=0).load() == []
    with pytest.raises(RuntimeError) as raised:
        CsvLoader(path).load()
    text = str(raised.value)
    assert text.startswith("csv: ")
    # The failure names the record, where it starts and both counts.
    assert "3 fields" in text and "2 fields" in text and "line 4" in text and "byte 12" in text
    assert "record 3" in text


@pytest.mark.parametrize("max_rows, outcome", [(None, "fails"), (6000, 6000), (5000, 5000), (4096, 4096),
                                               (4097, 4097), (0, 0)])
def test_csv_long_file_fails_at_its_bad_row_unless_cut_before(tmp_path, max_rows, outcome):
    # The bad row lies runs of rows beyond the first: the rows before it were
    # read and converted already when it fails, and none of them is returned.
    lines = ["a,b"] + [f"{n},{n}" for n in range(6000)] + ["x,y,z"] + [f"{n},{n}" for n in range(100)]
    loader = CsvLoader(write(tmp_path / "long.csv", "\n".join(lines) + "\n"), max_rows=max_rows)
    if outcome == "fails":
        with pytest.raises(RuntimeError) as raised:
            loader.load()
        byte = sum(len(line) + 1 for line in lines[:6001])
        assert str(raised.value) == ("csv: found record with 3 fields, but the previous record has 2 fields "
                                     f"(record 6001, line 6002, byte {byte})")
    else:
        docs = loader.load()
        assert [d["metadata"]["row"] for d in docs] == [str(n) for n in range(outcome)]
        assert docs == load_concurrent([loader], fail_fast=True)[0]


def test_csv_empty_and_header_only(tmp_path):
    assert CsvLoader(write(tmp_path / "e.csv", "")).load() == []
    assert CsvLoader(write(tmp_path / "h.csv", "a,b\n")).load() == []
    with pytest.raises(RuntimeError, match=r"not found in headers \[\]$"):
        CsvLoader(str(tmp_path / "e.csv"), content_column="a").load()


def test_csv_invalid_utf8(tmp_path):
    path = write(tmp_path / "a.csv", b"a,b\n\xc3,\xa9\n")
    with pytest.raises(RuntimeError, match="^csv: .*UTF-8"):
        CsvLoader(path).load()


@pytest.mark.parametrize("delimiter", ["\t", "|", ";"])
def test_csv_matches_the_standard_reader(tmp_path, delimiter):
    rows = [["name", "note", "n"], ["a", 'say "hi"', "1"], ["b", f"x{delimiter}y\nz", "2"], ["c", "", "3"]]
    buffer = io.StringIO()
    csv.writer(buffer, delimiter=delimiter, lineterminator="\r\n").writerows(rows)
    path = write(tmp_path / "a.csv", buffer.getvalue())
    expected = list(csv.DictReader(io.StringIO(buffer.getvalue(), newline=""), delimiter=delimiter))
    docs = CsvLoader(path, content_column="note", delimiter=delimiter).load()
    assert [d["content"] for d in docs] == [row["note"] for row in expected]
    assert [d["metadata"]["name"] for d in docs] == [row["name"] for row in expected]


# Short values of every width of character, and the edges of what a column
# keeps for reuse: empty, one byte, NUL inside, exactly 16 bytes, 17.
SHORT_FIELDS = ["", "a", "t3", "caf\u00e9", "\u00ff\u20ac", "\U0001d11e", "a\x00b", "sixteen-bytes-16",
                "seventeen-bytes17", "\u00e9t\u00e9"]


def test_csv_repeating_and_varying_columns_match_the_standard_reader(tmp_path):
    # A column of a few repeated values, one that repeats and then varies,
    # one that varies from the start, and the content: every field as the
    # standard reader reads it, in runs of rows converted one after another.
    rows = [["n", "tag", "drift", "text"]]
    for n in range(6000):
        drift = SHORT_FIELDS[n % 3] if n < 300 else f"{SHORT_FIELDS[n % len(SHORT_FIELDS)]}{n}"
        rows.append([str(n), SHORT_FIELDS[n % len(SHORT_FIELDS)], drift, f"text {n} {SHORT_FIELDS[n % 7]}"])
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerows(rows)
    path = write(tmp_path / "a.csv", buffer.getvalue())
    expected = list(csv.DictReader(io.StringIO(buffer.getvalue(), newline="")))
    docs = CsvLoader(path, content_column="text").load()
    assert [d["content"] for d in docs] == [row["text"] for row in expected]
    assert [{key: d["metadata"][key] for key in ("n", "tag", "drift")} for d in docs] == [
        {key: row[key] for key in ("n", "tag", "drift")} for row in expected]


def test_csv_refuses_a_fifo_at_once(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="^csv: not a regular file$"):
        CsvLoader(fifo).load()


# ---- PDF -------------------------------------------------------------------------


def pdf_file(tmp_path, data, name="a.pdf"):
    return write(tmp_path / name, data)


def test_pdf_per_page(tmp_path):
    path = pdf_file(tmp_path, pdf_fixtures.text_pdf(["first", "second", "third"]))
    docs = PdfLoader(path).load()
    assert [d["id"] for d in docs] == [f"{path}#p1", f"{path}#p2", f"{path}#p3"]
    assert [d["metadata"] for d in docs] == [
        {"source": path, "page": str(n), "page_count": "3"} for n in (1, 2, 3)
    ]
    assert [d["content"].strip() for d in docs] == ["first", "second", "third"]


def test_pdf_joined(tmp_path):
    path = pdf_file(tmp_path, pdf_fixtures.text_pdf(["first", "second"]))
    [doc] = PdfLoader(path, per_page=False).load()
    assert doc["id"] == path and doc["metadata"] == {"source": path, "page_count": "2"}
    assert doc["content"].count("\f") == 1 and doc["content"].split("\f")[1].strip() == "second"
    [one] = PdfLoader(pdf_file(tmp_path, pdf_fixtures.text_pdf(["only"]), "b.pdf"), per_page=False).load()
    assert "\f" not in one["content"]


@pytest.mark.parametrize(
    "data",
    [b"just some text", b"", b"%PDF-1.4\n1 0 obj\n<<"],
    ids=["text", "empty", "truncated"],
)
def test_pdf_files_that_are_not_pdf(tmp_path, data):
    with pytest.raises(RuntimeError, match="^pdf load: not a PDF document$"):
        PdfLoader(pdf_file(tmp_path, data)).load()


def test_pdf_refuses_what_is_not_a_regular_file(tmp_path):
    fifo = str(tmp_path / "fifo.pdf")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="^pdf load: not a regular file$"):
        PdfLoader(fifo).load()
    with pytest.raises(RuntimeError, match=r"^pdf load: Is a directory \(os error 21\)$"):
        PdfLoader(str(tmp_path)).load()


def test_pdf_hostile_structures_end_the_load(tmp_path):
    # A page tree far deeper than any real one either loads or fails as a
    # pdf load; it neither hangs nor takes the process down.
    path = pdf_file(tmp_path, pdf_fixtures.deep_page_tree_pdf(5000))
    try:
        docs = PdfLoader(path, per_page=False).load()
    except RuntimeError as error:
        assert str(error).startswith("pdf load: ")
    else:
        assert len(docs) == 1


def test_pdf_flate_bomb_is_refused_before_parsing(tmp_path):
    # 300 MiB of spaces in a stream of about 300 KB.
    path = pdf_file(tmp_path, pdf_fixtures.flate_bomb_pdf(300))
    with pytest.raises(RuntimeError, match="^pdf load: compressed streams inflate to more than 268435456 bytes$"):
        PdfLoader(path).load()
    # A stream well within the bound reads.
    [doc] = PdfLoader(pdf_file(tmp_path, pdf_fixtures.flate_bomb_pdf(4), "small.pdf")).load()
    assert doc["metadata"]["page_count"] == "1"


def test_pdf_page_that_cannot_be_read_is_marked_not_fatal(tmp_path):
    # The second of three pages names an object that does not exist.
    path = pdf_file(tmp_path, pdf_fixtures.broken_page_pdf())
    docs = PdfLoader(path).load()
    assert [d["id"] for d in docs] == [f"{path}#p1", f"{path}#p2", f"{path}#p3"]
    assert [d["metadata"].get("decode_error") for d in docs] == [None, "true", None]
    assert [d["content"] for d in docs] == ["one", "", "one"]
    [whole] = PdfLoader(path, per_page=False).load()
    assert whole["metadata"] == {"source": path, "page_count": "3", "decode_errors": "[2]"}
    # One form feed between pages, whatever happened to the page before.
    assert whole["content"] == "one\f\fone"


def test_pdf_text_has_plain_line_breaks_and_keeps_line_end_hyphens(tmp_path):
    # The reader's line breaks are LF only, and a word hyphenated at a line's
    # end keeps its hyphen and its line break, as printed.
    path = pdf_file(tmp_path, pdf_fixtures.lines_pdf(["first line here", "a word split by manip-", "ulation ends"]))
    [doc] = PdfLoader(path).load()
    assert doc["content"] == "first line here\na word split by manip-\nulation ends"


@pytest.mark.parametrize(
    "user_password, algorithm, text",
    [("pw", "AES-128", None), ("pw", "RC4-40", None), ("", "AES-128", "open text")],
    ids=["aes-password", "rc4-password", "owner-password-only"],
)
def test_pdf_encrypted_files(tmp_path, user_password, algorithm, text):
    # A file that needs a password to open fails in the loader's words; one
    # encrypted with only an owner's password opens as any other.
    pypdf = pytest.importorskip("pypdf")
    writer = pypdf.PdfWriter(clone_from=io.BytesIO(pdf_fixtures.text_pdf(["open text"])))
    writer.encrypt(user_password=user_password, owner_password="owner", algorithm=algorithm)
    data = io.BytesIO()
    writer.write(data)
    path = pdf_file(tmp_path, data.getvalue())
    if text is None:
        with pytest.raises(RuntimeError, match="^pdf load: the document is encrypted and needs a password$"):
            PdfLoader(path).load()
    else:
        [doc] = PdfLoader(path).load()
        assert doc["content"] == text


def test_a_file_is_never_read_past_its_size_when_opened():
    # /proc files report a size of 0 and then give bytes: the read stops
    # one byte past the size and says so, as for a file that grows under it.
    with pytest.raises(RuntimeError, match="^io: file grew while it was read$"):
        TextLoader("/proc/self/status").load()


@pytest.mark.parametrize("pages", [1, 2, 7])
def test_pdf_page_counts_agree_with_other_readers(tmp_path, pages):
    path = pdf_file(tmp_path, pdf_fixtures.text_pdf([f"page {n}" for n in range(pages)]))
    docs = PdfLoader(path).load()
    assert len(docs) == pages and {d["metadata"]["page_count"] for d in docs} == {str(pages)}
    pypdf = pytest.importorskip("pypdf")
    assert len(pypdf.PdfReader(path).pages) == pages
    import shutil
    import subprocess

    if shutil.which("pdfinfo"):
        info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
        assert f"Pages:           {pages}" in info


def test_pdf_loads_on_many_threads_at_once(tmp_path):
    # The reader's library is not thread-safe: loads on eight threads at once
    # (the interpreter lock released) each get their own pages' text.
    paths = [pdf_file(tmp_path, pdf_fixtures.text_pdf([f"file {n} page {p}" for p in range(30)]), f"{n}.pdf")
             for n in range(8)]
    failures = []

    def load(n):
        for _ in range(10):
            docs = PdfLoader(paths[n]).load()
            if [d["content"] for d in docs] != [f"file {n} page {p}" for p in range(30)]:
                failures.append(n)

    threads = [threading.Thread(target=load, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not failures and not any(thread.is_alive() for thread in threads)


def test_pdf_loads_in_a_child_forked_while_another_thread_reads(tmp_path):
    # A fork taken while another thread is inside the reader leaves the child
    # a reader it can use (not a lock held for ever).
    busy = pdf_file(tmp_path, pdf_fixtures.shared_stream_pdf(300, 3000), "busy.pdf")
    small = pdf_file(tmp_path, pdf_fixtures.text_pdf(["child"]), "small.pdf")
    stop = threading.Event()

    def keep_reading():
        while not stop.is_set():
            PdfLoader(busy).load()

    reader = threading.Thread(target=keep_reading)
    reader.start()
    try:
        import time
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            ok = [d["content"] for d in PdfLoader(small).load()] == ["child"]
            os._exit(0 if ok else 1)
        deadline = time.monotonic() + 60
        while (done := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        if done == (0, 0):
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung in the PDF reader")
        assert os.waitstatus_to_exitcode(done[1]) == 0
    finally:
        stop.set()
        reader.join(timeout=120)


INTERRUPTED_PDF_LOAD = """
import os, signal, sys, threading, time
from tarnwick.loaders import PdfLoader

def interrupt():
    time.sleep(1.0)
    global sent
    sent = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    PdfLoader(sys.argv[1]).load()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - sent)
"""


def test_pdf_a_long_load_answers_ctrl_c(tmp_path):
    # Two thousand pages of one shared stream take tens of seconds to extract.
    path = pdf_file(tmp_path, pdf_fixtures.shared_stream_pdf(2000, 20000))
    import subprocess
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_PDF_LOAD, path], capture_output=True, text=True,
                           timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    word, *after = child.stdout.split()
    assert word == "interrupted", child.stderr
    assert float(after[0]) < 5
