"""The DOCX loader through the built module: fixtures built with python-docx
and by hand with zipfile (small XML bodies that show each rule), bombs and
declarations refused."""
import zipfile

import docx
import pytest

from tarnwick.loaders import DocxLoader

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def write_docx(path, body, declaration=""):
    xml = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>{declaration}<w:document {W}><w:body>{body}</w:body></w:document>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("word/document.xml", xml)
    return str(path)


def load_text(path):
    [doc] = DocxLoader(str(path)).load()
    assert doc["id"] == str(path) and doc["metadata"] == {"source": str(path)}
    return doc["content"]


def test_python_docx_document(tmp_path):
    document = docx.Document()
    document.add_heading("Memo", level=1)
    paragraph = document.add_paragraph("Hello ")
    paragraph.add_run("bold").bold = True
    paragraph.add_run().add_break()
    paragraph.add_run("next\tcol")
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "a & b"
    table.cell(0, 1).text = "<c>"
    document.add_paragraph("World")
    path = tmp_path / "memo.docx"
    document.save(path)
    assert load_text(path) == "Memo\nHello bold\nnext\tcol\na & b\n<c>\nWorld"


@pytest.mark.parametrize(
    "body, text",
    [
        ("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld"),
        ('<w:p><w:r><w:t xml:space="preserve"> a </w:t></w:r></w:p>', " a "),
        ("<w:p><w:r><w:t>A</w:t><w:br/><w:t>B</w:t></w:r></w:p>", "A\nB"),
        ("<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>", "A\tB"),
        ("<w:p><w:r><w:t>A</w:t><w:tab></w:tab><w:br></w:br><w:t>B</w:t></w:r></w:p>", "AB"),
        ("<w:p><w:r><w:t>x &amp; y &#65;&#x42;</w:t></w:r></w:p>", "x & y AB"),
        ("<w:p><w:r><w:delText>gone</w:delText><w:instrText>F</w:instrText></w:r></w:p>", ""),
        ("<w:p></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>", "\nx"),
        ("<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p>", "x"),
        ("<w:p><w:pPr><w:tabs><w:tab/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>", "\tx"),
        ("<w:p><w:r><w:t/>y<w:t>x</w:t></w:r></w:p>", "x"),
        ("<w:p><w:r><w:t><![CDATA[c]]></w:t></w:r></w:p><!-- note -->", "c"),
        ("", ""),
    ],
)
def test_xml_rules(tmp_path, body, text):
    assert load_text(write_docx(tmp_path / "d.docx", body)) == text


def test_failures(tmp_path):
    missing = tmp_path / "none.docx"
    with pytest.raises(RuntimeError) as raised:
        DocxLoader(str(missing)).load()
    assert str(raised.value) == f"docx open `{missing}`: No such file or directory (os error 2)"

    plain = tmp_path / "plain.docx"
    plain.write_text("not a zip")
    with pytest.raises(RuntimeError, match=r"^docx zip: Not a zip archive"):
        DocxLoader(str(plain)).load()

    other = tmp_path / "other.docx"
    with zipfile.ZipFile(other, "w") as archive:
        archive.writestr("word/Document.xml", "<x/>")
    with pytest.raises(RuntimeError, match=r"^docx missing word/document.xml: No such file"):
        DocxLoader(str(other)).load()

    entity = write_docx(tmp_path / "e.docx", "<w:p><w:r><w:t>a&nbsp;b</w:t></w:r></w:p>")
    with pytest.raises(RuntimeError, match=r"^docx xml unescape: undefined entity"):
        DocxLoader(entity).load()

    broken = write_docx(tmp_path / "b.docx", "<w:p><w:r><w:t>a</w:r></w:p>")
    with pytest.raises(RuntimeError, match=r"^docx xml parse: mismatched tag"):
        DocxLoader(broken).load()

    with pytest.raises(RuntimeError, match=r"^docx open `.*`: Is a directory \(os error 21\)$"):
        DocxLoader(str(tmp_path)).load()
    with pytest.raises(TypeError):
        DocxLoader(tmp_path / "x.docx")


def test_corrupt_member_is_an_io_failure(tmp_path):
    path = tmp_path / "crc.docx"
    write_docx(path, "<w:p><w:r><w:t>" + "x" * 5000 + "</w:t></w:r></w:p>")
    data = bytearray(path.read_bytes())
    # Flip a byte inside the compressed member: inflating or the checksum fails.
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("word/document.xml")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    data[start + info.compress_size // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"^io: "):
        DocxLoader(str(path)).load()


@pytest.mark.parametrize(
    "declaration, text",
    [
        ('<!DOCTYPE w:document [<!ENTITY a "aaaaaaaaaa">]>', "docx xml: a document type declaration is not allowed"),
        ("<!DOCTYPE w:document>", "docx xml: a document type declaration is not allowed"),
    ],
)
def test_declarations_are_refused(tmp_path, declaration, text):
    path = write_docx(tmp_path / "dtd.docx", "<w:p><w:r><w:t>&a;</w:t></w:r></w:p>", declaration)
    with pytest.raises(RuntimeError) as raised:
        DocxLoader(path).load()
    assert str(raised.value) == text


def test_a_large_table_that_compresses_well_loads(tmp_path):
    # python-docx's table markup repeats: 2,000 rows of 6 cells inflate about
    # 175 times their compressed size, as a bomb might, yet load.
    document = docx.Document()
    table = document.add_table(rows=2000, cols=6)
    for row in table.rows:
        for cell in row.cells:
            cell.text = "x"
    table.cell(1999, 5).text = "last"
    path = tmp_path / "table.docx"
    document.save(path)
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("word/document.xml")
    assert info.file_size > 150 * info.compress_size and info.file_size > 1 << 20
    text = load_text(path)
    assert text.count("x") == 11999 and "last" in text


def test_bombs_are_refused(tmp_path):
    # 300 MiB of one byte deflate to about 300 KiB: past the ratio bound as
    # soon as the ratio is judged.
    path = tmp_path / "bomb.docx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as member:
            chunk = b" " * (1 << 20)
            for _ in range(300):
                member.write(chunk)
    with pytest.raises(RuntimeError, match=r"^docx word/document.xml inflates more than 100 times its compressed size; refused$"):
        DocxLoader(str(path)).load()
    # Elements by the million are refused by their count, well before the
    # bytes bound (stored, so that the ratio does not refuse them first).
    elements = tmp_path / "elements.docx"
    with zipfile.ZipFile(elements, "w", zipfile.ZIP_STORED) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as member:
            member.write(f"<w:document {W}><w:body>".encode())
            for _ in range(17):
                member.write(b"<a/>" * (1 << 20))
            member.write(b"</w:body></w:document>")
    with pytest.raises(RuntimeError, match=r"^docx word/document.xml holds more than 16777216 elements; refused$"):
        DocxLoader(str(elements)).load()
    # Stored (not compressed), the size bound is what refuses it.
    stored = tmp_path / "stored.docx"
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as member:
            for _ in range(513):
                member.write(chunk)
    with pytest.raises(RuntimeError, match=r"^docx word/document.xml inflates past 536870912 bytes; refused$"):
        DocxLoader(str(stored)).load()
    stored.unlink()


def test_docstring():
    assert DocxLoader.__text_signature__ == "(path)"
    assert DocxLoader.__doc__.startswith("DOCX text loader")
    assert DocxLoader.load.__text_signature__ == "($self)"


def test_agrees_with_python_docx_paragraph_texts(tmp_path):
    # python-docx reads runs as we do: text of w:t, "\t" for w:tab, "\n" for
    # w:br; its paragraphs joined by line feeds are our text.
    document = docx.Document()
    for index in range(40):
        paragraph = document.add_paragraph(f"{index}: ünïcode  spaces ")
        run = paragraph.add_run("run")
        if index % 3 == 0:
            run.add_tab()
            paragraph.add_run("after tab")
        if index % 4 == 0:
            run.add_break()
            paragraph.add_run("after break")
        if index % 5 == 0:
            paragraph.add_run(" <&> 'quoted' \"double\"")
    path = tmp_path / "oracle.docx"
    document.save(path)
    expected = "\n".join(p.text for p in docx.Document(str(path)).paragraphs).rstrip("\n")
    assert load_text(path) == expected
