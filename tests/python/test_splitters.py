"""tarnwick.splitters: the recursive character, code, token and markdown
header splitters, through the built module."""
import threading

import pytest
from hypothesis import example, given, settings, strategies as st

from tarnwick.splitters import CodeSplitter, MarkdownHeaderSplitter, RecursiveCharacterSplitter, TokenTextSplitter

SUPPORTED = "python, rust, javascript, typescript, go, java, cpp, ruby, php, markdown, html"


# ---- recursive character splitter ------------------------------------------

@pytest.mark.parametrize("text, size, overlap, chunks", [
    ("aaaa bbbb cccc", 10, 0, ["aaaa bbbb", " cccc"]),
    ("aaaa bbbb cccc", 10, 3, ["aaaa bbbb", "bbb cccc"]),
    ("one two three four five six seven", 12, 0, ["one two", " three four", " five six", " seven"]),
    # the lone line feed is a blank chunk, which split_text leaves out
    ("para one.\n\npara two is longer than twelve.", 12, 0,
     ["para one.", "\npara two is", " longer than", " twelve."]),
    ("abc\n\n", 3, 0, ["abc"]),
    ("abcdefghij", 4, 0, ["abcd", "efgh", "ij"]),
    ("abcdefghij", 4, 1, ["abcd", "defg", "ghij"]),
    ("short\n\ntext", 1000, 200, ["short\n\ntext"]),
    ("", 1000, 200, []),
    ("   \n\t ", 1000, 200, []),
    # a nested window cut repeats its predecessor's tail once, not twice
    ("abcdefghij klm", 4, 1, ["abcd", "defgh", "hij", "j klm"]),
])
def test_recursive_worked_examples(text, size, overlap, chunks):
    assert RecursiveCharacterSplitter(chunk_size=size, chunk_overlap=overlap).split_text(text) == chunks


def test_recursive_cuts_on_character_boundaries():
    # "é" is two bytes: no window or tail holds half of it.
    chunks = RecursiveCharacterSplitter(chunk_size=3, chunk_overlap=1).split_text("é" * 5)
    assert chunks and all(set(chunk) == {"é"} for chunk in chunks)


@pytest.mark.parametrize("name", ["PYTHON", "Py", "python"])
def test_language_names_fold_ascii_case(name):
    assert repr(CodeSplitter(name, 10, 10)) == "CodeSplitter(chunk_size=10, chunk_overlap=9)"


@pytest.mark.parametrize("name, shown", [("Kotlin", "kotlin"), ("", ""), (" python", " python")])
def test_unknown_language(name, shown):
    message = f"unknown language: '{shown}' (supported: {SUPPORTED})"
    with pytest.raises(ValueError) as raised:
        CodeSplitter(name)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        RecursiveCharacterSplitter.for_language(name)
    assert str(raised.value) == message


def test_for_language_uses_the_language_separators():
    splitter = RecursiveCharacterSplitter.for_language("md", chunk_size=0)
    assert repr(splitter) == "RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0)"
    text = "intro\n# One\nbody one\n# Two\nbody two"
    assert RecursiveCharacterSplitter.for_language("markdown", 19, 0).split_text(text) == [
        "intro", "\n# One\nbody one", "\n# Two\nbody two"]
    # callable on an instance too; "C++" and "HTM" are names
    assert isinstance(splitter.for_language("C++"), RecursiveCharacterSplitter)
    assert isinstance(RecursiveCharacterSplitter.for_language("HTM"), RecursiveCharacterSplitter)


@pytest.mark.parametrize("make, shown", [
    (lambda: RecursiveCharacterSplitter(chunk_size=0), "RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0)"),
    (lambda: RecursiveCharacterSplitter(100, 500), "RecursiveCharacterSplitter(chunk_size=100, chunk_overlap=99)"),
    (lambda: RecursiveCharacterSplitter(), "RecursiveCharacterSplitter(chunk_size=1000, chunk_overlap=200)"),
    (lambda: CodeSplitter("py", 10, 10), "CodeSplitter(chunk_size=10, chunk_overlap=9)"),
    (lambda: TokenTextSplitter(), 'TokenTextSplitter(chunk_size=512, chunk_overlap=50, model="gpt-4o")'),
    (lambda: TokenTextSplitter(model='a"b\\\n'), 'TokenTextSplitter(chunk_size=512, chunk_overlap=50, model="a\\"b\\\\\\n")'),
    (lambda: MarkdownHeaderSplitter(max_depth=9), "MarkdownHeaderSplitter(max_depth=9, strip_headers=false)"),
    (lambda: MarkdownHeaderSplitter(strip_headers=True), "MarkdownHeaderSplitter(max_depth=3, strip_headers=true)"),
    (lambda: RecursiveCharacterSplitter(chunk_size=True), "RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0)"),
])
def test_reprs_show_normalised_settings(make, shown):
    assert repr(make()) == shown


@pytest.mark.parametrize("make, error, starts", [
    (lambda: RecursiveCharacterSplitter(chunk_size=-1), OverflowError, ""),
    (lambda: RecursiveCharacterSplitter(chunk_size=2**64), OverflowError, ""),
    (lambda: RecursiveCharacterSplitter(chunk_size=1.5), TypeError, "argument 'chunk_size': "),
    (lambda: MarkdownHeaderSplitter(max_depth=256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: MarkdownHeaderSplitter(max_depth=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: MarkdownHeaderSplitter(strip_headers=1), TypeError, "argument 'strip_headers': "),
    (lambda: TokenTextSplitter(model=3), TypeError, "argument 'model': "),
    (lambda: CodeSplitter(language=None), TypeError, "argument 'language': "),
    # a conversion error comes before the language is read
    (lambda: CodeSplitter("kotlin", chunk_size="x"), TypeError, "argument 'chunk_size': "),
    (lambda: RecursiveCharacterSplitter().split_documents(({"content": "x"},)), TypeError, "argument 'docs': "),
    (lambda: RecursiveCharacterSplitter().split_text(b"x"), TypeError, "argument 'text': "),
])
def test_argument_errors(make, error, starts):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value).startswith(starts)


# ---- documents -------------------------------------------------------------

ALL_DOCUMENT_SPLITTERS = [
    lambda: RecursiveCharacterSplitter(chunk_size=8, chunk_overlap=0),
    lambda: CodeSplitter("python", chunk_size=8),
    lambda: TokenTextSplitter(chunk_size=2, chunk_overlap=0),
    lambda: MarkdownHeaderSplitter(),
]


@pytest.mark.parametrize("make", ALL_DOCUMENT_SPLITTERS)
def test_children_carry_ids_and_metadata(make):
    splitter = make()
    parent = {"id": "p", "content": "alpha beta gamma delta", "metadata": {"page": 3, "chunk_index": 99},
              "score": 0.5}
    children = splitter.split_documents([parent, {"content": "epsilon zeta"}])
    expected_first = splitter.split_text(parent["content"])
    first = [child for child in children if child.get("id", "").startswith("p#")]
    assert [child["content"] for child in first] == expected_first
    for index, child in enumerate(first):
        assert child == {"content": expected_first[index], "id": f"p#{index}",
                         "metadata": {"page": "3", "chunk_index": str(index), "source_id": "p"}}
    rest = children[len(first):]
    assert rest and all("id" not in child and "source_id" not in child["metadata"] for child in rest)
    assert [child["metadata"]["chunk_index"] for child in rest] == [str(i) for i in range(len(rest))]
    assert splitter.split_documents([]) == []


@pytest.mark.parametrize("make", ALL_DOCUMENT_SPLITTERS)
def test_document_conversion_errors(make):
    splitter = make()
    with pytest.raises(ValueError, match="^missing 'content'$"):
        splitter.split_documents([{"text": "x"}])
    with pytest.raises(ValueError, match="^doc must be dict$"):
        splitter.split_documents(["x"])


def test_many_documents_come_back_in_input_order():
    splitter = RecursiveCharacterSplitter(chunk_size=5, chunk_overlap=0)
    docs = [{"id": str(n), "content": f"doc{n} " * (1 + n % 7)} for n in range(500)]
    children = splitter.split_documents(docs)
    expected = [(doc["id"], chunk) for doc in docs for chunk in splitter.split_text(doc["content"])]
    assert [(child["metadata"]["source_id"], child["content"]) for child in children] == expected


def test_recursive_split_documents_skips_blank_chunks_in_numbering():
    children = RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0).split_documents(
        [{"content": "x   y"}])
    assert [(c["content"], c["metadata"]["chunk_index"]) for c in children] == [("x", "0"), ("y", "1")]


def test_splits_run_concurrently_on_one_object():
    splitter = RecursiveCharacterSplitter(chunk_size=50, chunk_overlap=10)
    text = "lorem ipsum dolor sit amet " * 2000
    expected = splitter.split_text(text)
    results = []
    threads = [threading.Thread(target=lambda: results.append(splitter.split_text(text))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


# ---- property: coverage, order, sizes, overlap -----------------------------

WORDS = st.sampled_from(["a", "word", "longerword", " ", "\n", "\n\n", "é", "日本語", "🦜", "  "])


def assert_chunks_cover(text, chunks, overlap, blank_gaps):
    """Each chunk continues the text where the chunks before it end, after
    repeating at most `overlap` bytes of what comes before its own part (and,
    with `blank_gaps`, after white space that a dropped blank chunk held).
    Repeated text can place a chunk in more than one way: some way must work."""
    from functools import lru_cache

    @lru_cache(maxsize=None)
    def fits(index, covered):
        if index == len(chunks):
            return covered == len(text) or (blank_gaps and not text[covered:].strip())
        chunk = chunks[index]
        gap_end = covered
        if blank_gaps:
            while gap_end < len(text) and text[gap_end].isspace():
                gap_end += 1
        for position in range(covered, gap_end + 1):
            for start in range(max(0, position - len(chunk)), position + 1):
                if (len(text[start:position].encode()) <= overlap and text.startswith(chunk, start)
                        and fits(index + 1, max(covered, start + len(chunk)))):
                    return True
        return False

    assert fits(0, 0), f"the chunks {chunks!r} do not cover the text in order"


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(WORDS, max_size=80).map("".join), st.integers(1, 40), st.integers(0, 40))
def test_recursive_chunks_cover_the_text_in_order(text, size, overlap):
    overlap = min(overlap, size - 1)
    chunks = RecursiveCharacterSplitter(chunk_size=size, chunk_overlap=overlap).split_text(text)
    for chunk in chunks:
        assert chunk.strip()
        # a single character larger than the size is a window of its own
        assert len(chunk.encode()) <= size + overlap or max(len(c.encode()) for c in chunk) > size
    assert_chunks_cover(text, chunks, overlap, blank_gaps=True)


# ---- code splitter ---------------------------------------------------------

PY_FILE = "import os\n\ndef a():\n    pass\n\ndef b():\n    pass\n"


@pytest.mark.parametrize("language, text, size, chunks", [
    ("python", PY_FILE, 1500, [PY_FILE]),
    ("python", PY_FILE, 20, ["import os\n\n", "def a():\n    pass\n\n", "def b():\n    pass\n"]),
    ("python", "class A:\n    def f(self): pass\n    async def g(self): pass\n", 30,
     ["class A:\n", "    def f(self): pass\n", "    async def g(self): pass\n"]),
    ("python", "def only():\n    return 1\n", 1500, ["def only():\n    return 1\n"]),
    ("python", "", 10, []),
    ("python", " \n\t\n", 10, []),
    ("rust", "use x;\npub fn a() {}\npub(crate) async fn b() {}\nstruct C;\n", 30,
     ["use x;\npub fn a() {}\n", "pub(crate) async fn b() {}\n", "struct C;\n"]),
    ("go", "package m\nfunc (r T) A() {}\nfunc B() {}\n", 20, ["package m\n", "func (r T) A() {}\n", "func B() {}\n"]),
    ("java", "import x;\npublic class A {\n}\nprivate static int f(int a) {\n}\n", 40,
     ["import x;\npublic class A {\n}\n", "private static int f(int a) {\n}\n"]),
])
def test_code_worked_examples(language, text, size, chunks):
    assert CodeSplitter(language, chunk_size=size).split_text(text) == chunks


def test_code_definition_too_long_goes_to_the_recursive_splitter():
    text = "import os\ndef long():\n    x = 1\n    y = 2\n    z = 3\ndef b(): pass\n"
    assert CodeSplitter("python", chunk_size=16).split_text(text) == [
        "import os\n", "def long():", "\n    x = 1", "\n    y = 2", "\n    z = 3\n", "def b(): pass\n"]


@pytest.mark.parametrize("language", ["markdown", "html"])
def test_code_markdown_and_html_split_as_the_recursive_splitter(language):
    text = "# T\n\nsome text here\n\n## U\n<div>more</div> words <p>and</p>\n\n" * 5
    assert CodeSplitter(language, 30, 5).split_text(text) == \
        RecursiveCharacterSplitter.for_language(language, 30, 5).split_text(text)


# ---- token splitter --------------------------------------------------------

def test_token_text_within_budget_is_one_chunk():
    assert TokenTextSplitter(chunk_size=5).split_text("   ") == ["   "]
    assert TokenTextSplitter().split_text("") == []


def test_token_chunks_hold_at_most_the_budget_and_end_after_non_word_characters():
    from tarnwick.tokenizers import count_tokens
    text = "The quick brown fox jumps over the lazy dog. " * 40
    chunks = TokenTextSplitter(chunk_size=20, chunk_overlap=8, model="gpt-4o").split_text(text)
    assert len(chunks) > 5
    for chunk in chunks[:-1]:
        assert count_tokens("gpt-4o", chunk) <= 20
        assert not chunk[-1].isalnum()
    # each chunk starts 8 bytes before the end of the one before it
    for before, after in zip(chunks, chunks[1:]):
        assert after.startswith(before[-8:])


def test_token_long_word_is_cut_inside_it():
    chunks = TokenTextSplitter(chunk_size=4, chunk_overlap=0, model="unknown").split_text("x" * 100)
    assert chunks == ["x" * 16] * 6 + ["x" * 4]


def test_token_short_chunk_is_followed_without_overlap():
    # a chunk of at most `chunk_overlap` bytes: the next starts right after it
    chunks = TokenTextSplitter(chunk_size=1, chunk_overlap=0, model="unknown").split_text("ab cd ef")
    assert "".join(chunks) == "ab cd ef"


def test_token_character_over_budget_is_not_lost():
    assert TokenTextSplitter(chunk_size=1, chunk_overlap=0, model="gpt-4").split_text("🦜🦜a") == ["🦜", "🦜", "a"]


@settings(max_examples=100, deadline=None, database=None)
@given(st.lists(WORDS, max_size=60).map("".join), st.integers(1, 12), st.integers(0, 11))
# a cut moved back to a word boundary inside the overlap must not give a chunk
# of old text only
@example("aa\n🦜aaa", 3, 2)
def test_token_chunks_cover_the_text(text, size, overlap):
    overlap = min(overlap, size - 1)
    chunks = TokenTextSplitter(chunk_size=size, chunk_overlap=overlap, model="gpt-4o").split_text(text)
    assert_chunks_cover(text, chunks, overlap, blank_gaps=False)


# ---- markdown header splitter ----------------------------------------------

MD = "Intro\n# A\n## B\ntext\n#### deep\n# C\n### D\nmore"


def test_markdown_documents_worked_example():
    children = MarkdownHeaderSplitter().split_documents([{"id": "d", "content": MD}])
    shown = [(c["content"], c["id"], {k: v for k, v in c["metadata"].items() if k.startswith("h")}) for c in children]
    assert shown == [
        ("Intro\n", "d#0", {}),
        ("# A\n", "d#1", {"h1": "A"}),
        ("## B\ntext\n#### deep\n", "d#2", {"h1": "A", "h2": "B"}),
        ("# C\n", "d#3", {"h1": "C"}),
        ("### D\nmore\n", "d#4", {"h1": "C", "h3": "D"}),
    ]
    assert all(c["metadata"]["source_id"] == "d" for c in children)


@pytest.mark.parametrize("text, depth, strip, sections", [
    ("", 3, False, []),
    (" \n\t\n", 3, False, []),
    ("plain\ntext", 3, False, ["plain\ntext\n"]),
    ("\n\n# A\nx", 3, False, ["\n\n# A\nx\n"]),
    ("# A\n# B\nx", 3, False, ["# A\n", "# B\nx\n"]),
    ("# A\n# B\nx", 3, True, ["x\n"]),
    ("#Title\n#\tTitle\n# \n####### Title", 6, False, ["#Title\n#\tTitle\n# \n####### Title\n"]),
    ("x\n  ### Title\ny", 3, False, ["x\n", "  ### Title\ny\n"]),
    ("x\n#### Deep\ny", 3, True, ["x\n#### Deep\ny\n"]),
    ("x\n# A\ny", 0, False, ["x\n# A\ny\n"]),
    ("a\r\n# B\r\nc\r\n", 3, False, ["a\n", "# B\nc\n"]),
])
def test_markdown_split_text(text, depth, strip, sections):
    assert MarkdownHeaderSplitter(max_depth=depth, strip_headers=strip).split_text(text) == sections


@pytest.mark.parametrize("text, strip, expected", [
    ("\n\n# A\nx", False, [("# A\nx\n", {"h1": "A"})]),
    ("# A\n# B\nx", True, [("x\n", {"h1": "B"})]),
    ("# A\n## B\n### C\n## E\nz", True, [("z\n", {"h1": "A", "h2": "E"})]),
    ("# A\n### C\nz", False, [("# A\n", {"h1": "A"}), ("### C\nz\n", {"h1": "A", "h3": "C"})]),
    ("# Title  \nz", False, [("# Title  \nz\n", {"h1": "Title  "})]),
    ("## Setup ##\nz", False, [("## Setup ##\nz\n", {"h2": "Setup ##"})]),
])
def test_markdown_breadcrumbs(text, strip, expected):
    children = MarkdownHeaderSplitter(strip_headers=strip).split_documents(
        [{"content": text, "metadata": {"h3": "parent"}}])
    got = [(c["content"], {k: v for k, v in c["metadata"].items() if k in ("h1", "h2", "h4", "h5", "h6")
                           or (k == "h3" and v != "parent")}) for c in children]
    assert got == expected
    # a parent's header key the breadcrumb does not name stays as copied
    for child in children:
        if "h3" not in dict(expected[children.index(child)][1]):
            assert child["metadata"]["h3"] == "parent"


# ---- the surface -------------------------------------------------------------

def test_docstrings_and_signatures():
    import tarnwick.splitters as module
    assert RecursiveCharacterSplitter.__text_signature__ == "(chunk_size=1000, chunk_overlap=200)"
    assert TokenTextSplitter.__text_signature__ == '(chunk_size=512, chunk_overlap=50, model="gpt-4o")'
    assert module.SemanticChunker.__text_signature__ == (
        "(embeddings, buffer_size=1, breakpoint_percentile=95.0, min_sentences_per_chunk=1)")
    assert RecursiveCharacterSplitter.split_text.__doc__ == "Split a single string into chunks."
    assert RecursiveCharacterSplitter.split_documents.__doc__ == (
        "Split a list of doc dicts, returning a list of chunk dicts (metadata carried).")
    assert RecursiveCharacterSplitter.for_language.__text_signature__ == "(language, chunk_size=1000, chunk_overlap=200)"
    assert "markdown, html" in RecursiveCharacterSplitter.for_language.__doc__
    assert "TokenTextSplitter(chunk_size=512, chunk_overlap=50, model=\"gpt-4o\")" in TokenTextSplitter.__doc__
    assert "CodeSplitter(language=\"python\", chunk_size=1500, chunk_overlap=0)" in CodeSplitter.__doc__
    for name in module.__all__:
        cls = getattr(module, name)
        assert cls.__module__ == "tarnwick.splitters"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def token_split_reference(text, size, overlap, model):
    """The token splitter's passes with every count taken on the whole remaining text."""
    import unicodedata
    from tarnwick.tokenizers import count_tokens

    def alnum(c):
        return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")

    chunks, start, covered = [], 0, 0
    while text:
        remaining = text[start:]
        tokens = count_tokens(model, remaining)
        if tokens <= size:
            return chunks + [remaining]
        estimate = max(1, min(int(len(remaining) / tokens * size), len(remaining)))
        while True:
            fitted = count_tokens(model, remaining[:estimate])
            if fitted <= size:
                cut = estimate
                if 0 < cut < len(remaining) and alnum(remaining[cut - 1]):
                    at = cut
                    for _ in range(33):
                        if at == 0:
                            break
                        if at - 1 > 0 and not alnum(remaining[at - 1]):
                            cut = at
                            break
                        at -= 1
                break
            estimate = min(int(estimate * (size / fitted)), estimate - 1)
            if estimate == 0:
                cut = 1
                break
        byte_start = len(text[:start].encode())
        if byte_start + len(remaining[:cut].encode()) <= covered:
            start = len(text.encode()[:covered].decode())
            continue
        chunks.append(remaining[:cut])
        covered = byte_start + len(remaining[:cut].encode())
        if cut >= len(remaining):
            return chunks
        cut_bytes = len(remaining[:cut].encode())
        if overlap and cut_bytes > overlap:
            encoded = remaining.encode()
            next_byte = cut_bytes - overlap
            while next_byte < len(encoded) and (encoded[next_byte] & 0xC0) == 0x80:
                next_byte += 1
            start += len(encoded[:next_byte].decode())
        else:
            start += cut
    return chunks


SCRIPTS = {
    "chinese": "我们的系统，在夜里运行。数据从服务器流入，经过检查后写入磁盘！" * 40,
    "russian": "Система работает ночью, данные приходят с сервера и пишутся на диск. " * 30,
    "base64": "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo+/YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=+/" * 30,
    "specials": "it's <|endoftext|> done_now <|im_start|>x|y they'll go. 数字123，ok " * 30,
    # Runs of one letter with no break: counted in blocks, from wherever a chunk starts.
    "one letter": "a" * 3000 + " then prose.",
    "letters of other scripts": "我" * 1500 + "é" * 1200 + "Z" * 1100,
    # Long stretches with no break, counted against encodings of the stretch read once.
    "patterns with no break": "ab" * 2100 + "0123456789" * 420 + "квxyzQ" * 700 + "abcdefg" * 600,
}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
@pytest.mark.parametrize("model", ["gpt-4o", "gpt-4", "text-davinci-003"])
def test_token_chunks_in_every_script_match_counting_the_whole_remaining_text(name, model):
    text = SCRIPTS[name]
    assert TokenTextSplitter(chunk_size=40, chunk_overlap=7, model=model).split_text(text) == \
        token_split_reference(text, 40, 7, model)


# Letters of every kind the pre-tokenisers tell apart: lower and upper case,
# title case and modifier letters, two-, three- and four-byte ones.
RUN_LETTERS = ["a", "Z", "é", "ж", "ß", "我", "ǅ", "ʰ", "𝒜", "ア"]
# What may follow a run: whatever ends or continues its piece.
RUN_NEIGHBOURS = [" ", "b", "B", "'s ", "\u0301", "7", "<|endoftext|>", "_x", ", ", "\n", "é", "我们", "!!"]


@pytest.mark.parametrize("model", ["gpt-4o", "gpt-4", "text-davinci-003", "davinci"])
def test_token_chunks_of_random_long_letter_runs_match_counting_the_whole_remaining_text(model):
    import random
    generator = random.Random(f"runs-{model}")
    for _ in range(6):
        parts = []
        for _ in range(generator.randint(1, 3)):
            parts.append(generator.choice(RUN_NEIGHBOURS) * generator.randint(0, 2))
            # From just under the long-run length to a few blocks past it.
            parts.append(generator.choice(RUN_LETTERS) * generator.randint(1000, 1800))
            parts.append("".join(generator.choices(RUN_NEIGHBOURS, k=generator.randint(1, 4))))
        text = "".join(parts)
        size = generator.randint(15, 120)
        overlap = generator.randint(0, size // 3)
        assert TokenTextSplitter(chunk_size=size, chunk_overlap=overlap, model=model).split_text(text) == \
            token_split_reference(text, size, overlap, model), (text[:40], size, overlap)
