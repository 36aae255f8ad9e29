"""DocxLoader beside python-docx (paragraph texts joined) and docx2python, in
the same run, over generated documents of 10 to 20,000 paragraphs with
runs, tabs, breaks and a table. MB/s of document.xml (larger is better). A
baseline that is not installed is left out."""
import pathlib
import tempfile
import zipfile

from harness import Result, best_seconds

from tarnwick.loaders import DocxLoader


def make_document(path: pathlib.Path, paragraphs: int) -> int:
    import docx

    document = docx.Document()
    for index in range(paragraphs):
        paragraph = document.add_paragraph(f"Paragraph {index}: the quick brown fox ")
        paragraph.add_run("jumps").bold = True
        paragraph.add_run(" over\tthe lazy dog.")
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "cell"
    document.save(path)
    with zipfile.ZipFile(path) as archive:
        return archive.getinfo("word/document.xml").file_size


def run() -> list[Result]:
    try:
        import docx
    except ImportError:
        return []
    results = []
    with tempfile.TemporaryDirectory() as name:
        for paragraphs in [10, 1000, 20000]:
            path = pathlib.Path(name) / f"{paragraphs}.docx"
            megabytes = make_document(path, paragraphs) / 1e6
            loader = DocxLoader(str(path))
            assert loader.load()[0]["content"].startswith("Paragraph 0: the quick brown fox jumps over\tthe")
            ours = megabytes / best_seconds(loader.load, repeats=3)

            def with_python_docx() -> str:
                return "\n".join(p.text for p in docx.Document(str(path)).paragraphs)

            label = f"DocxLoader, {paragraphs} paragraphs"
            results.append(Result(label, "MB/s", ours, "python-docx paragraph join",
                                  megabytes / best_seconds(with_python_docx, repeats=3)))
            try:
                from docx2python import docx2python

                def with_docx2python() -> str:
                    with docx2python(str(path)) as extracted:
                        return extracted.text

                results.append(Result(label, "MB/s", ours, "docx2python",
                                      megabytes / best_seconds(with_docx2python, repeats=3)))
            except ImportError:
                pass
    return results
