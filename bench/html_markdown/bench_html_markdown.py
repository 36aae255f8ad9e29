"""html_to_markdown beside markdownify and html2text, and HtmlLoader beside
BeautifulSoup(lxml).get_text, in the same run, over pages of about 1 KB to
5 MB: the Python documentation's (Debian's python3.11-doc) where installed,
and generated documentation pages (headings, paragraphs with inline markup,
links, lists, code blocks, tables, navigation). MB/s (larger is better). A
baseline that is not installed is left out."""
import pathlib
import tempfile

from harness import Result, best_seconds

from tarnwick.loaders import HtmlLoader, html_to_markdown

SECTION = (
    "<h2>Section {i}</h2>\n<p>The <code>open()</code> function returns a <a href='/file-{i}.html'>file object</a>"
    " and <b>raises</b> <em>OSError</em> on failure &amp; more.</p>\n"
    "<ul><li>first item {i}</li><li>second <i>item</i></li><li>third</li></ul>\n"
    "<pre><code class='language-py'>with open('f{i}') as f:\n    data = f.read()\n</code></pre>\n"
    "<table><tr><td>a</td><td>b</td></tr><tr><td>{i}</td><td>d</td></tr></table>\n"
    "<blockquote>Note: see also <a href='#s{i}'>section {i}</a>.</blockquote>\n"
)


def page(sections: int) -> str:
    body = "".join(SECTION.format(i=i) for i in range(sections))
    return (
        "<html><head><title>Library reference</title><style>p{margin:0}</style></head><body>"
        "<nav><a href='/'>Home</a> | <a href='/index'>Index</a></nav><h1>Reference</h1>"
        f"{body}<footer>Copyright</footer><script>track()</script></body></html>"
    )


PYTHON_DOCS = pathlib.Path("/usr/share/doc/python3.11/html")


def pages():
    for sections in [1, 60, 600, 6000]:
        yield f"generated {len(page(sections)) // 1000 or 1} KB page", page(sections)
    for name in ["library/copyreg.html", "library/json.html", "library/os.html", "contents.html"]:
        path = PYTHON_DOCS / name
        if path.is_file():
            html = path.read_text()
            yield f"python docs {name} ({len(html) // 1000} KB)", html


def run() -> list[Result]:
    results = []
    for label, html in pages():
        megabytes = len(html.encode()) / 1e6
        assert html_to_markdown(html)
        ours = megabytes / best_seconds(lambda: html_to_markdown(html), repeats=3)
        for name, baseline in markdown_baselines():
            results.append(Result(f"html_to_markdown, {label}", "MB/s", ours, name,
                                  megabytes / best_seconds(lambda: baseline(html), repeats=3)))
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "page.html"
            path.write_text(html)
            loader = HtmlLoader(str(path))
            assert loader.load()[0]["content"]
            loaded = megabytes / best_seconds(loader.load, repeats=3)
            for name, baseline in text_baselines():
                results.append(Result(f"HtmlLoader, {label}", "MB/s", loaded, name,
                                      megabytes / best_seconds(lambda: baseline(path), repeats=3)))
    return results


def markdown_baselines():
    try:
        from markdownify import markdownify

        yield "markdownify", markdownify
    except ImportError:
        pass
    try:
        import html2text

        yield "html2text", html2text.html2text
    except ImportError:
        pass


def text_baselines():
    try:
        import bs4

        def soup_text(path: pathlib.Path) -> str:
            return bs4.BeautifulSoup(path.read_text(), "lxml").get_text()

        bs4.BeautifulSoup("<p>x</p>", "lxml")
        yield "BeautifulSoup(lxml).get_text", soup_text
    except Exception:  # noqa: BLE001 - bs4 or its lxml tree builder missing
        pass
