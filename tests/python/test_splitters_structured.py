"""tarnwick.splitters: the HTML header splitter, the JSON splitter and the
semantic chunker, through the built module."""
import json
import math

import pytest
from hypothesis import given, settings, strategies as st

from tarnwick.embeddings import FunctionEmbeddings, JinaEmbeddings
from tarnwick.splitters import HtmlHeaderSplitter, JsonSplitter, SemanticChunker

# ---- HTML header splitter --------------------------------------------------

GUIDE = "<h1>Guide</h1><p>Intro &amp; more</p><h2>Install</h2><p>Run it.</p>"


@pytest.mark.parametrize("strip, contents", [
    (False, ["Guide\nIntro & more", "Install\nRun it."]),
    (True, ["Intro & more", "Run it."]),
])
def test_html_worked_example(strip, contents):
    splitter = HtmlHeaderSplitter(strip_headers=strip)
    children = splitter.split_documents([{"id": "d", "content": GUIDE}])
    assert children == [
        {"content": contents[0], "id": "d#0", "metadata": {"chunk_index": "0", "h1": "Guide", "source_id": "d"}},
        {"content": contents[1], "id": "d#1",
         "metadata": {"chunk_index": "1", "h1": "Guide", "h2": "Install", "source_id": "d"}},
    ]
    assert splitter.split_text(GUIDE) == contents


@pytest.mark.parametrize("html, depth, strip, sections", [
    ("", 3, False, []),
    ("<p> </p>", 3, False, []),
    ("<script>x</script>", 3, False, []),
    ("plain <b>bold</b> text", 3, False, ["plain bold text"]),
    ("<html><head><title>T</title></head><body><h1>A</h1>x</body></html>", 3, False, ["T", "A x"]),
    ("<h2>Intro</h2>Some text", 3, False, ["Intro Some text"]),
    ("<h2>Intro</h2>Some text", 3, True, ["Some text"]),
    ("<H2 class='x'>Title</H2>body", 3, True, ["body"]),
    ("<header>h</header><h7>x</h7>", 3, True, ["h x"]),
    ("a<h2>Title", 3, True, ["a Title"]),
    ("<h2>A</h3>x", 3, True, ["x"]),
    ("<h2>A<p>x</p><h3>B</h3>y", 3, False, ["A\nx\nB y"]),
    ("a<h4>Deep</h4>b", 3, True, ["a Deep b"]),
    ("a<h1>One</h1>b", 0, True, ["a", "b"]),
    ("a&amp;b&nbsp;&nbsp;c &#169;", 3, False, ["a&b c &#169;"]),
    # decoded once: an escaped reference stays a reference, never markup
    ("&amp;lt;b&amp;gt; &lt;i&gt;", 3, False, ["&lt;b&gt; <i>"]),
    ("<p>a</p><p></p><p></p><p>b</p>", 3, False, ["a\n\nb"]),
    ("x<br>y<br/>z<P class=x>w</div >v<pre>u</pre>", 3, False, ["x\ny\nz\nw\nv u"]),
    # tag names end at a Unicode word boundary, as in the web tools' text
    ("a<pé>b<p-x>c<ſcript>d</script>e", 3, False, ["a b\nc e"]),
    # headings are found in the raw HTML, also inside a comment
    ("a<!-- <h1>c</h1> -->b<style>p{}</style>c", 3, False, ["a<!--", "c -->b c"]),
    ("<p>  a \t\t b  </p>\r\n<p>c</p>", 3, False, ["a b\n\nc"]),
])
def test_html_split_text(html, depth, strip, sections):
    assert HtmlHeaderSplitter(max_depth=depth, strip_headers=strip).split_text(html) == sections


def test_html_breadcrumbs():
    html = "pre<h1>A</h1>a<h2></h2>b<h2>C</h2><h2>D</h2>d<h1>E</h1>e"
    children = HtmlHeaderSplitter(strip_headers=True).split_documents(
        [{"content": html, "metadata": {"h3": "kept", "h2": "replaced"}}])
    got = [(c["content"], {k: v for k, v in c["metadata"].items() if k.startswith("h")}) for c in children]
    assert got == [
        ("pre", {"h2": "replaced", "h3": "kept"}),
        ("a", {"h1": "A", "h2": "replaced", "h3": "kept"}),
        ("b", {"h1": "A", "h2": "", "h3": "kept"}),
        # "C" had no text of its own, yet it entered the breadcrumb until "D" replaced it
        ("d", {"h1": "A", "h2": "D", "h3": "kept"}),
        ("e", {"h1": "E", "h2": "replaced", "h3": "kept"}),
    ]
    assert [c["metadata"]["chunk_index"] for c in children] == ["0", "1", "2", "3", "4"]
    assert all("id" not in c and "source_id" not in c["metadata"] for c in children)


def test_html_without_headings_is_one_child():
    children = HtmlHeaderSplitter().split_documents([{"id": "x", "content": "<div>only text</div>"}])
    assert children == [{"content": "only text", "id": "x#0", "metadata": {"chunk_index": "0", "source_id": "x"}}]


@pytest.mark.parametrize("depth, shown", [(0, 1), (9, 6), (4, 4)])
def test_html_repr_clamps_depth(depth, shown):
    assert repr(HtmlHeaderSplitter(max_depth=depth)) == f"HtmlHeaderSplitter(max_depth={shown}, strip_headers=false)"


def test_html_unclosed_comment_and_tags_on_a_large_page():
    # Unclosed constructs must not make the scan quadratic or lose text.
    page = "<h1>T</h1>" + "<!-- <p>x &amp; y<h2 " * 20000 + "tail"
    sections = HtmlHeaderSplitter().split_text(page)
    assert sections[0].startswith("T") and sections[-1].endswith("tail")


# ---- JSON splitter -----------------------------------------------------------

@pytest.mark.parametrize("text, chunks", [
    ("not json", ["not json"]),
    ("", [""]),
    ("1 2", ["1 2"]),
    ("[1, 2]", ['{"_path":"","_root":[1,2]}']),
    ("null", ['{"_path":"","_root":null}']),
    ("{}", ['{"_path":"","_root":{}}']),
    ('{"b": 1.50, "a": "\\u00e9\\u0001"}', ['{"_path":"","_root":{"a":"é\\u0001","b":1.5}}']),
    ("[" * 128 + "]" * 128, ["[" * 128 + "]" * 128]),
])
def test_json_small_inputs(text, chunks):
    assert JsonSplitter().split_text(text) == chunks


def test_json_deep_but_allowed_nesting():
    text = "[" * 127 + "]" * 127
    assert JsonSplitter().split_text(text) == ['{"_path":"","_root":' + text + "}"]


def test_json_long_root_string_is_one_chunk():
    text = json.dumps("x" * 500)
    assert JsonSplitter(64).split_text(text) == ['{"_path":"","_root":' + text + "}"]


def test_json_object_members_are_packed_in_key_order():
    value = {f"k{n:02}": n for n in range(40)}
    chunks = JsonSplitter(64).split_text(json.dumps(value))
    merged = {}
    for chunk in chunks:
        member = json.loads(chunk)
        assert member.pop("_path") == ""
        assert len(json.dumps(member, separators=(",", ":"))) <= 64
        assert list(member) == sorted(member)
        merged.update(member)
    assert merged == value and len(chunks) > 1


def test_json_paths_of_nested_parts():
    value = {"data": [1, 2, 3, {"b": "x" * 80, "c": 1}], "m": "y" * 60, "z": 1}
    chunks = [json.loads(c) for c in JsonSplitter(64).split_text(json.dumps(value))]
    assert chunks == [
        {"_path": "data", "data": [1, 2, 3]},
        {"_path": "data[3].b", "data[3].b": "x" * 80},
        {"_path": "data[3]", "c": 1},
        # "m" alone fits; with its key it does not: wrapped under its own path
        {"_path": "m", "m": "y" * 60},
        {"_path": "", "z": 1},
    ]


def test_json_member_named_path_replaces_the_chunk_path():
    value = {"_path": "mine", "a": "x" * 70}
    assert [json.loads(c) for c in JsonSplitter(64).split_text(json.dumps(value))] == [
        {"_path": "mine"}, {"_path": "a", "a": "x" * 70}]


def test_json_root_array_items_are_partitioned_in_order():
    items = list(range(200))
    chunks = [json.loads(c) for c in JsonSplitter(64).split_text(json.dumps(items))]
    assert all(c["_path"] == "" for c in chunks) and len(chunks) > 1
    assert [item for c in chunks for item in c["_root"]] == items


def test_json_numbers_read_back_to_the_same_double():
    values = [0.1, 1e300, -2.5e-8, 123456789012345678, 3.0, 5e-324]
    (chunk,) = JsonSplitter().split_text(json.dumps(values))
    assert json.loads(chunk)["_root"] == values


def test_json_splitter_surface():
    assert repr(JsonSplitter(10)) == "JsonSplitter(max_chunk_size=64)"
    assert not hasattr(JsonSplitter(), "split_documents")


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=30),
    lambda inner: st.lists(inner, max_size=8) | st.dictionaries(st.text("abc._[", max_size=4), inner, max_size=8),
    max_leaves=60)


@settings(max_examples=200, deadline=None, database=None)
@given(JSON_VALUES, st.integers(64, 200))
def test_json_chunks_are_objects_with_paths(value, size):
    for chunk in JsonSplitter(size).split_text(json.dumps(value)):
        parsed = json.loads(chunk)
        assert isinstance(parsed, dict) and isinstance(parsed["_path"], str)


# ---- semantic chunker --------------------------------------------------------

def embedder_of(vectors):
    """A function embedder that answers the n-th window with vectors[n]."""
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return [vectors[i] for i in range(len(texts))]

    return FunctionEmbeddings(embed, 2), calls


@pytest.mark.parametrize("text", ["", "  \n\n  ", "...", "  Hello world.  "])
def test_semantic_short_texts_need_no_embedder(text):
    embedder, calls = embedder_of([])
    expected = [text] if text.strip() else []
    assert SemanticChunker(embedder).split_text(text) == expected
    assert calls == []


@pytest.mark.parametrize("vectors, options, chunks", [
    # two sentences: the one distance is its own percentile, and the test is strict
    ([[1, 0], [0, 1]], {}, ["S0 is here. S1 is here."]),
    ([[1, 0], [1, 0.1], [0, 1]], {"buffer_size": 0}, ["S0 is here. S1 is here.", "S2 is here."]),
    ([[1, 0], [0, 1], [0, 1.1]], {"buffer_size": 0}, ["S0 is here.", "S1 is here. S2 is here."]),
    ([[1, 0], [1, 0], [1, 0]], {"buffer_size": 0}, ["S0 is here. S1 is here. S2 is here."]),
    ([[1, 0], [0, 1], [1, 0.2]], {"buffer_size": 0, "breakpoint_percentile": 100},
     ["S0 is here. S1 is here. S2 is here."]),
    # the smallest distance is the threshold: only larger ones break
    ([[1, 0], [0, 1], [1, 0.2]], {"buffer_size": 0, "breakpoint_percentile": 0}, ["S0 is here.", "S1 is here. S2 is here."]),
    ([[1, 0], [0, 1], [1, 0.2]], {"buffer_size": 0, "breakpoint_percentile": float("nan")},
     ["S0 is here. S1 is here. S2 is here."]),
    ([[1, 0], [0, 1], [1, 0.2]], {"buffer_size": 0, "breakpoint_percentile": 0, "min_sentences_per_chunk": 9},
     ["S0 is here. S1 is here. S2 is here."]),
    # zero vectors are at distance 1 from anything
    ([[0, 0], [0, 0], [1, 0]], {"buffer_size": 0, "breakpoint_percentile": 0}, ["S0 is here. S1 is here. S2 is here."]),
])
def test_semantic_breakpoints(vectors, options, chunks):
    embedder, _ = embedder_of(vectors)
    text = " ".join(f"S{i} is here." for i in range(len(vectors)))
    assert SemanticChunker(embedder, **options).split_text(text) == chunks


def test_semantic_min_sentences_skips_an_early_break():
    embedder, _ = embedder_of([[1, 0], [0, 1], [0, 1], [1, 0], [1, 0]])
    text = "A one. B two. C three. D four. E five."
    chunks = SemanticChunker(embedder, buffer_size=0, breakpoint_percentile=50, min_sentences_per_chunk=3).split_text(text)
    # breaks after A (too early) and after C; the last chunk may be short
    assert chunks == ["A one. B two. C three.", "D four. E five."]


def test_semantic_windows_and_paragraphs():
    embedder, calls = embedder_of([[1, 0]] * 3)
    chunks = SemanticChunker(embedder).split_text("First one.\n\nSecond one.   Third one.")
    assert calls == [["First one. Second one.", "First one. Second one. Third one.", "Second one. Third one."]]
    assert chunks == ["First one. Second one. Third one."]
    embedder, calls = embedder_of([[1, 0]] * 3)
    SemanticChunker(embedder, buffer_size=2**64 - 1).split_text("A a. B b. C c.")
    assert calls == [["A a. B b. C c."] * 3]


def test_semantic_embedder_failures():
    three = FunctionEmbeddings(lambda texts: [[1.0, 0.0]] * 3, 2)
    with pytest.raises(RuntimeError) as raised:
        SemanticChunker(three, buffer_size=0).split_text("A a. B b. C c. D d.")
    assert str(raised.value) == "other: embeddings count mismatch: got 3, expected 4"

    def failing(texts):
        if "Bad" in texts[0]:
            raise ValueError("boom")
        return [[1.0, 0.0]] * len(texts)

    chunker = SemanticChunker(FunctionEmbeddings(failing, 2))
    with pytest.raises(RuntimeError, match="boom"):
        chunker.split_documents([{"content": "Good one. Good two."}, {"content": "Bad one. Bad two."}])
    # the object stays usable after a failure
    assert chunker.split_text("Good one. Good two.") == ["Good one. Good two."]


def test_semantic_documents():
    embedder, calls = embedder_of([[1, 0], [1, 0]])
    chunker = SemanticChunker(embedder)
    assert chunker.split_documents([]) == [] and calls == []
    children = chunker.split_documents([{"id": "d", "content": "One a. Two b.", "metadata": {"k": 1}},
                                        {"content": "   "}, {"content": "Solo."}])
    assert children == [
        {"content": "One a. Two b.", "id": "d#0", "metadata": {"chunk_index": "0", "k": "1", "source_id": "d"}},
        {"content": "Solo.", "metadata": {"chunk_index": "0"}},
    ]


@pytest.mark.parametrize("options, shown", [
    ({}, "SemanticChunker(buffer_size=1, breakpoint_percentile=95, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": 92.5}, "SemanticChunker(buffer_size=1, breakpoint_percentile=92.5, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": 150, "min_sentences_per_chunk": 0, "buffer_size": 0},
     "SemanticChunker(buffer_size=0, breakpoint_percentile=100, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": -5}, "SemanticChunker(buffer_size=1, breakpoint_percentile=0, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": 50}, "SemanticChunker(buffer_size=1, breakpoint_percentile=50, min_sentences_per_chunk=1)"),
])
def test_semantic_repr(options, shown):
    embedder, _ = embedder_of([])
    assert repr(SemanticChunker(embedder, **options)) == shown


def test_semantic_refuses_other_embedders():
    message = ("embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
               "GeminiEmbeddings, or BedrockEmbeddings")
    for other in ["text", JinaEmbeddings(api_key="k", model="m", dimensions=2)]:
        with pytest.raises(TypeError) as raised:
            SemanticChunker(other)
        assert str(raised.value) == message
    with pytest.raises(OverflowError):
        SemanticChunker("text", buffer_size=-1)
    with pytest.raises(TypeError, match="^argument 'breakpoint_percentile': "):
        SemanticChunker("text", breakpoint_percentile="high")


def test_semantic_chunker_is_collected_with_its_embedder():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    holder.chunker = SemanticChunker(FunctionEmbeddings(lambda texts, h=holder: [[1.0]] * len(texts), 1))
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


def test_semantic_chunker_over_a_service_embedder():
    from fake_servers import FakeServer
    from tarnwick.embeddings import OpenAIEmbeddings

    with FakeServer("openai_server.py") as openai:
        embedder = OpenAIEmbeddings("sk-test", "text-embedding-3-small", 3, openai.url + "/v1")
        chunker = SemanticChunker(embedder, buffer_size=0)
        # the fake answers a text of n characters with [n, n + 1, n + 2]
        assert chunker.split_text("A a. B b. C c.") == ["A a. B b. C c."]
        assert chunker.split_documents([{"content": "One."}, {"content": "Two x. Three."}]) == [
            {"content": "One.", "metadata": {"chunk_index": "0"}},
            {"content": "Two x. Three.", "metadata": {"chunk_index": "0"}}]
        # one request per text with more than one sentence, carrying all its windows
        assert openai.bodies() == [{"model": "text-embedding-3-small", "input": ["A a.", "B b.", "C c."]},
                                   {"model": "text-embedding-3-small", "input": ["Two x.", "Three."]}]


LETTERS = st.text("abcXYZ", min_size=1, max_size=6)


@settings(max_examples=200, deadline=None, database=None)
@given(st.lists(st.tuples(st.integers(1, 6), LETTERS, LETTERS), max_size=12))
def test_html_sections_follow_the_headings_in_order(headings):
    html = "".join(f"<h{level}>{title}</h{level}><p>{body}</p>" for level, title, body in headings)
    children = HtmlHeaderSplitter(max_depth=6).split_documents([{"content": html}])
    assert [c["content"] for c in children] == [f"{title}\n{body}" for _, title, body in headings]
    crumbs = {}
    for child, (level, title, _) in zip(children, headings):
        crumbs = {k: v for k, v in crumbs.items() if int(k[1]) < level}
        crumbs[f"h{level}"] = title
        assert {k: v for k, v in child["metadata"].items() if k.startswith("h")} == crumbs


@settings(max_examples=100, deadline=None, database=None)
@given(st.lists(st.sampled_from([[1.0, 0.0], [0.0, 1.0], [0.6, 0.8], [0.0, 0.0]]), min_size=2, max_size=20),
       st.lists(st.sampled_from([" ", "\n", "\n\n ", "  \t"]), min_size=20, max_size=20),
       st.floats(0, 100), st.integers(1, 4))
def test_semantic_chunks_hold_every_sentence_once_in_order(vectors, gaps, percentile, minimum):
    sentences = [f"Sentence {i} here." for i in range(len(vectors))]
    text = "".join(sentence + gap for sentence, gap in zip(sentences, gaps))
    embedder = FunctionEmbeddings(lambda texts: vectors[:len(texts)], 2)
    chunks = SemanticChunker(embedder, buffer_size=0, breakpoint_percentile=percentile,
                             min_sentences_per_chunk=minimum).split_text(text)
    assert " ".join(chunks) == " ".join(sentences)
    assert all(chunk.count(".") >= minimum for chunk in chunks[:-1])
