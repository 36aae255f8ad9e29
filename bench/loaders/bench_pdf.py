"""PdfLoader beside pypdf's text extraction, in the same run: 40 generated
PDFs of 1 to 120 pages of Helvetica text, every page of every file. Pages
per second (larger is better). Without pypdf installed nothing is measured."""
import pathlib
import sys
import tempfile

from harness import Result, best_seconds

from tarnwick.loaders import PdfLoader

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
import pdf_fixtures  # noqa: E402


def run() -> list[Result]:
    try:
        import pypdf
    except ImportError:
        return []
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

        def baseline() -> None:
            for path in paths:
                for page in pypdf.PdfReader(path).pages:
                    page.extract_text()

        return [Result(f"PdfLoader, {len(paths)} files, {pages} pages", "pages/s", pages / best_seconds(ours, repeats=3),
                       "pypdf extract_text", pages / best_seconds(baseline, repeats=3))]
