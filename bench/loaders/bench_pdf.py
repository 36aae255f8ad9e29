"""PdfLoader beside the text extraction of pypdf, pdfminer.six and pypdfium2,
in the same run: 40 generated PDFs of 1 to 120 pages of Helvetica text,
every page of every file. Pages per second (larger is better). A reader
that is not installed is left out."""
import pathlib
import sys
import tempfile

from harness import Result, best_seconds

from tarnwick.loaders import PdfLoader

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
import pdf_fixtures  # noqa: E402


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        paths = []
        pages = 0
        for index in range(40):
            count = 1 + (index * 3) % 120
            text = [f"page {page} of file {index}: " + "lorem ipsum dolor sit amet " * 8 for page in range(count)]
            path = folder / f"{index}.pdf"
            path.write_bytes(pdf_fixtures.text_pdf(text))
            paths.append(str(path))
            pages += count
        loaders = [PdfLoader(path) for path in paths]
        assert sum(len(loader.load()) for loader in loaders) == pages

        def ours() -> None:
            for loader in loaders:
                loader.load()

        figure = pages / best_seconds(ours, repeats=3)
        results = []
        for name, baseline in baselines(paths):
            results.append(Result(f"PdfLoader, {len(paths)} files, {pages} pages", "pages/s", figure, name,
                                  pages / best_seconds(baseline, repeats=3)))
        return results


def baselines(paths):
    try:
        import pypdf

        def with_pypdf() -> None:
            for path in paths:
                for page in pypdf.PdfReader(path).pages:
                    page.extract_text()

        yield "pypdf extract_text", with_pypdf
    except ImportError:
        pass
    try:
        from pdfminer.high_level import extract_text

        def with_pdfminer() -> None:
            for path in paths:
                extract_text(path)

        yield "pdfminer.six extract_text", with_pdfminer
    except ImportError:
        pass
    try:
        import pypdfium2

        def with_pdfium() -> None:
            for path in paths:
                document = pypdfium2.PdfDocument(path)
                for page in document:
                    page.get_textpage().get_text_range()
                document.close()

        yield "pypdfium2 get_text_range", with_pdfium
    except ImportError:
        pass
