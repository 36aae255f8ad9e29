"""HTML to Markdown, the HTML loader and the Markdown transformer of
tarnwick.loaders, through the built module."""
import pathlib
import re
import threading

import pytest

from tarnwick.loaders import DirectoryLoader, HtmlLoader, HtmlToMarkdownTransformer, html_to_markdown, load_concurrent

FENCE = "```"

# Each worked example of the conversion, with boilerplate stripping on.
CONVERSIONS = [
    ("", ""),
    ("  \n\t<!-- c --><script>x()</script><style>p{}</style>", ""),
    ("<h1>Title</h1><p>body</p>", "# Title\n\nbody"),
    ("<h1>A</h1><h2>B</h2>", "# A\n\n## B"),
    ("<H2>x</H2>", "## x"),
    ("<A HREF='x'>y</A>", "[y](x)"),
    ("<IMG SRC='a.png'>", "![](a.png)"),
    ("<pre><CODE>x</CODE></pre>", f"{FENCE}\n<CODE>x</CODE>\n{FENCE}"),
    ("<h2>A <em>big</em>  deal</h2>", "## A big deal"),
    ("<h3></h3>", "###"),
    ("<a href='/x'>  see   <b>this</b> </a>", "[see **this**](/x)"),
    ("<a href='/x'></a>", "[/x](/x)"),
    ("<a href=''>t</a>", "[t]()"),
    ("<a name='n'>t</a>", "t"),
    ("<img src='a.png' alt='Logo'>", "![Logo](a.png)"),
    ("<img alt='Logo'>", "![Logo]()"),
    ("<img>", "![]()"),
    ("<ul><li>a</li><li> </li><li>b</li></ul>", "- a\n- b"),
    ("<ol start='5'><li>x</li><li></li><li>y</li></ol>", "1. x\n2. y"),
    ("<ul><li>a<li>b</ul>", ""),
    ("<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- ab\n\nc"),
    ("<ul><li>a<ol><li>b</li></ol></li></ul>", "- a 1. b"),
    ("<pre><code class='language-py'>x  =  1\n\n</code></pre>", f"{FENCE}\nx  =  1\n{FENCE}"),
    ("<pre>a &lt; b</pre>", f"{FENCE}\na < b\n{FENCE}"),
    ("<pre><span>x</span></pre>", f"{FENCE}\n<span>x</span>\n{FENCE}"),
    ("<code>a  &lt;b&gt;</code>", "`a <b>`"),
    ("a<br>b", "a\\\nb"),
    ("a<hr>b", "a\n\n---\n\nb"),
    ("<blockquote>one\n\n  two</blockquote>", "> one\n\n> two"),
    ("<blockquote><p>a</p></blockquote>", ">\n\na"),
    ("<table><tr><td>a</td><td>b</td></tr></table>", "ab"),
    ("<b></b>", "****"),
    ("<b>bold", "bold"),
    ("<p>a<p>b", "a\n\nb"),
    ("<script>x", "x"),
    ("<title>T</title><p>x</p>", "x"),
    ("<nav>Menu</nav><p>x</p>", "x"),
    ("<p>a</p>\r\n<p>b</p>", "a\n\nb"),
    ("<pre>a\r\nb</pre>", f"{FENCE}\na\r\nb\n{FENCE}"),
    ("a*b", "a*b"),
    ("x &amp;lt; y", "x &lt; y"),
    ("<p>one</p><pre>1</pre><p>two</p><pre>2</pre>", f"one\n\n{FENCE}\n1\n{FENCE}\n\ntwo\n\n{FENCE}\n2\n{FENCE}"),
]


@pytest.mark.parametrize("html, markdown", CONVERSIONS)
def test_html_to_markdown(html, markdown):
    assert html_to_markdown(html) == markdown


def test_boilerplate_is_converted_when_kept():
    assert html_to_markdown("<nav>Menu</nav><p>x</p>", strip_boilerplate=False) == "Menu\n\nx"
    assert html_to_markdown("<footer><b>f</b></footer>", False) == "**f**"


@pytest.mark.parametrize(
    "html, markdown",
    [
        # Text that spells a placeholder cannot splice a code block in, neither
        # raw (NULs are dropped from the input) nor through a reference to NUL.
        ("<pre>secret</pre>\0PRE_BLOCK_0\0", f"{FENCE}\nsecret\n{FENCE}\n\nPRE_BLOCK_0"),
        ("<pre>secret</pre>&#0;PRE_BLOCK_0&#0;", f"{FENCE}\nsecret\n{FENCE}\n\n\ufffdPRE_BLOCK_0\ufffd"),
        ("<pre>&#0;PRE_BLOCK_1&#0;</pre><pre>two</pre>",
         f"{FENCE}\n\0PRE_BLOCK_1\0\n{FENCE}\n\n{FENCE}\ntwo\n{FENCE}"),
    ],
)
def test_placeholders_cannot_be_forged(html, markdown):
    assert html_to_markdown(html) == markdown


def test_big_hostile_pages_convert_in_linear_time():
    # Unclosed elements by the hundred thousand: a backtracking engine would
    # take hours over these; the passes take one scan each.
    for unit in ["<h1>", "<a href='", "<ul><li>", "<pre>", "<!--", "<b><i>", "<img src='"]:
        page = unit * 200_000 + "x"
        assert html_to_markdown(page).endswith("x")


def test_argument_errors():
    with pytest.raises(TypeError):
        html_to_markdown(b"<p>x</p>")
    with pytest.raises(TypeError):
        html_to_markdown("x", strip_boilerplate=1)


# ---- HtmlLoader --------------------------------------------------------------------


def test_html_loader_inline_and_file(tmp_path):
    page = (
        "<html><head><TITLE>  A &amp; B </TITLE></head><body><nav>Menu</nav>"
        "<p>x &lt;b&gt; y</p><p>a<br>b</p><script>s()</script></body></html>"
    )
    [doc] = HtmlLoader(html=page).load()
    # The title element's text is page text like any other; it is also the title.
    assert doc == {
        "content": "A & B\nx <b> y\n\na\nb", "id": "<inline>", "metadata": {"source": "<inline>", "title": "A & B"}
    }
    [kept] = HtmlLoader(html=page, strip_boilerplate=False).load()
    assert kept["content"].startswith("A & B Menu\n")
    path = tmp_path / "p.html"
    path.write_text(page)
    [from_file] = HtmlLoader(str(path)).load()
    assert from_file["id"] == str(path) and from_file["metadata"]["source"] == str(path)
    assert from_file["content"] == doc["content"]


@pytest.mark.parametrize(
    "html, content, title",
    [
        ("", "", None),
        ("<title>   </title>x", "x", None),
        ("<title>First\n  line</title>", "First\nline", "First\nline"),
        ("<p>a</p>\n\n\n<p>b</p>", "a\n\nb", None),
    ],
)
def test_html_loader_edges(html, content, title):
    [doc] = HtmlLoader(html=html).load()
    assert doc["content"] == content
    assert doc["metadata"].get("title") == title


def test_html_loader_arguments_and_failures(tmp_path):
    with pytest.raises(ValueError, match=r"^must pass either `path` or `html`$"):
        HtmlLoader()
    with pytest.raises(ValueError, match=r"^pass exactly one of `path` or `html`, not both$"):
        HtmlLoader("a.html", "<p>")
    with pytest.raises(TypeError):
        HtmlLoader(tmp_path)
    with pytest.raises(RuntimeError) as missing:
        HtmlLoader(str(tmp_path / "none.html")).load()
    assert str(missing.value) == "io: No such file or directory (os error 2)"
    bad = tmp_path / "latin.html"
    bad.write_bytes(b"<p>\xe9</p>")
    with pytest.raises(RuntimeError, match=r"^io: stream did not contain valid UTF-8$"):
        HtmlLoader(str(bad)).load()
    assert HtmlLoader.__text_signature__ == "(path=None, html=None, strip_boilerplate=True)"
    assert HtmlLoader.__doc__.startswith("HTML loader \u2014 strips script/style/comments + (by default) nav/header/\n")


def test_html_files_load_in_directories_and_concurrently(tmp_path):
    (tmp_path / "a.html").write_text("<head><title>A</title></head><p>one</p>")
    (tmp_path / "b.HTM").write_text("<nav>n</nav>two")
    (tmp_path / "c.txt").write_text("three")
    docs = sorted(DirectoryLoader(str(tmp_path)).load(), key=lambda d: d["id"])
    assert [(d["content"], d["metadata"].get("title")) for d in docs] == [("A\none", "A"), ("two", None), ("three", None)]
    [[doc]] = load_concurrent([HtmlLoader(str(tmp_path / "a.html"))])
    assert doc["content"] == "A\none"


# ---- HtmlToMarkdownTransformer -----------------------------------------------------


def test_transformer():
    docs = [
        {"content": "<title>T</title><h1>H</h1>", "id": "1", "score": 0.5, "metadata": {"title": "old", "n": 5}},
        {"content": "<p>x</p>", "metadata": {"k": "v"}},
        {"content": "<title> </title>y"},
    ]
    kept = HtmlToMarkdownTransformer().transform(docs)
    assert kept == [
        {"content": "# H", "id": "1", "metadata": {"title": "T", "n": "5"}},
        {"content": "x", "metadata": {"k": "v"}},
        {"content": "y", "metadata": {}},
    ]
    dropped = HtmlToMarkdownTransformer(keep_metadata=False).transform(docs)
    assert [d["metadata"] for d in dropped] == [{"title": "T"}, {}, {}]
    assert dropped[0]["id"] == "1"
    assert docs[0]["content"] == "<title>T</title><h1>H</h1>" and docs[0]["score"] == 0.5
    assert HtmlToMarkdownTransformer(strip_boilerplate=False).transform([{"content": "<nav>n</nav>"}])[0]["content"] == "n"
    assert HtmlToMarkdownTransformer().transform([]) == []


def test_transformer_repr_doc_and_errors():
    assert repr(HtmlToMarkdownTransformer(keep_metadata=False)) == (
        "HtmlToMarkdownTransformer(strip_boilerplate=true, keep_metadata=false)"
    )
    assert HtmlToMarkdownTransformer.transform.__text_signature__ == "($self, docs)"
    with pytest.raises(TypeError):
        HtmlToMarkdownTransformer().transform(({"content": "x"},))
    with pytest.raises(ValueError, match=r"^doc must be dict$"):
        HtmlToMarkdownTransformer().transform(["x"])
    with pytest.raises(ValueError, match=r"^missing 'content'$"):
        HtmlToMarkdownTransformer().transform([{}])
    with pytest.raises(TypeError):
        HtmlToMarkdownTransformer().transform([{"content": "x", "id": None}])


def test_transformer_from_many_threads():
    page = "<title>T</title>" + "<p>para <b>b</b></p>" * 5000
    expected = HtmlToMarkdownTransformer().transform([{"content": page}])
    results = []

    def run():
        results.append(HtmlToMarkdownTransformer().transform([{"content": page}]))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


PYTHON_DOCS = pathlib.Path("/usr/share/doc/python3.11/html")
PRE = re.compile(r"(?is)<pre\b[^>]*>(.*?)</pre\s*>")


@pytest.mark.skipif(not PYTHON_DOCS.is_dir(), reason="the python3.11-doc pages are not installed")
def test_python_documentation_pages_convert_whole():
    # Real pages, from a few KB to megabytes: every preformatted block comes
    # back as a fenced block (none is lost to the tag pass), the result is
    # trimmed and the loader reads the same pages.
    pages = sorted((PYTHON_DOCS / "library").glob("*.html")) + [PYTHON_DOCS / "contents.html"]
    for path in pages:
        html = path.read_text()
        markdown = html_to_markdown(html)
        assert markdown == markdown.strip() and "\0" not in markdown
        assert markdown.count("```\n") >= len(PRE.findall(html)), path
    [doc] = HtmlLoader(str(PYTHON_DOCS / "library" / "os.html")).load()
    assert doc["metadata"]["title"].startswith("os ")
