"""The splitters on a few MB of mixed prose, code and markdown.

- RecursiveCharacterSplitter.split_text beside the PyPI packages
  semantic-text-splitter (TextSplitter) and chonkie (RecursiveChunker), each
  at the same chunk size in characters-or-bytes of ASCII-heavy text, in the
  same run, the sides taking turns.
- TokenTextSplitter on 10 MB beside ten times its time on 1 MB: how far from
  linear the splitting is (goal: a ratio of at most 1.2). Likewise on text
  with no break, each one piece of the pre-tokeniser for the whole text (one
  letter or "ab" repeated, random letters, random digits where a run of
  digits is one piece), 1M beside ten times 100k and 100k beside ten times
  10k characters.
- HtmlHeaderSplitter.split_text on a 2 MB page beside the standard
  library's html.parser collecting the page's text.
- JsonSplitter.split_text on a 2 MB document beside json.loads and
  json.dumps of it (what any splitter must at least do).
- The semantic chunker's own work per MB (sentences, windows, distances,
  percentile, joining) with an embedder that only looks vectors up, beside a
  numpy implementation of the same steps with the same embedder."""
import re
import time
from random import Random
from string import ascii_lowercase, digits

from harness import Result, best_seconds

from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.splitters import (HtmlHeaderSplitter, JsonSplitter, RecursiveCharacterSplitter, SemanticChunker,
                                TokenTextSplitter)

PROSE = ("The quarterly report shows that revenue grew faster than expected, driven by new customers in "
         "three regions. Costs stayed flat. Management expects the trend to continue next year, although "
         "currency effects may weigh on margins.\n\n")
CODE = ("def handle(request, retries=3):\n    for attempt in range(retries):\n        reply = send(request)\n"
        "        if reply.ok:\n            return reply.json()\n    raise RuntimeError('gave up')\n\n")
MARKDOWN = ("## Installation\n\nRun `pip install tarnwick` and import the module.\n\n- fast\n- small\n- "
            "native\n\n### Notes\n\nSee the *architecture* document for details.\n\n")


def corpus(megabytes: float) -> str:
    unit = PROSE * 3 + CODE + MARKDOWN
    return unit * int(megabytes * 1_000_000 / len(unit))


def timed_pair(ours, theirs, rounds=3):
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, best_seconds(ours, repeats=2))
        best_theirs = min(best_theirs, best_seconds(theirs, repeats=2))
    return best_ours, best_theirs


def recursive_results() -> list[Result]:
    text = corpus(3)
    ours = RecursiveCharacterSplitter(chunk_size=1000, chunk_overlap=0)
    results = []
    baselines = []
    try:
        from semantic_text_splitter import TextSplitter
        splitter = TextSplitter(1000)
        baselines.append(("semantic-text-splitter TextSplitter", lambda: splitter.chunks(text)))
    except ImportError:
        pass
    try:
        from chonkie import RecursiveChunker
        chunker = RecursiveChunker(chunk_size=1000, tokenizer="character")
        baselines.append(("chonkie RecursiveChunker", lambda: chunker.chunk(text)))
    except ImportError:
        pass
    chunks = ours.split_text(text)
    assert chunks and max(len(chunk) for chunk in chunks) <= 1000
    megabytes = len(text.encode()) / 1e6
    for name, theirs in baselines:
        assert theirs()
        ours_s, theirs_s = timed_pair(lambda: ours.split_text(text), theirs)
        results.append(Result(f"RecursiveCharacterSplitter.split_text, {megabytes:.0f} MB mixed text, 1000 bytes",
                              "ms", ours_s * 1e3, name, theirs_s * 1e3))
    return results


def token_results() -> list[Result]:
    splitter = TokenTextSplitter(chunk_size=512, chunk_overlap=50, model="gpt-4o")
    small, large = corpus(1), corpus(10)
    assert splitter.split_text(small)
    small_s = best_seconds(lambda: splitter.split_text(small), repeats=2)
    large_s = best_seconds(lambda: splitter.split_text(large), repeats=1)
    results = [Result("TokenTextSplitter.split_text, 10 MB", "ms", large_s * 1e3, "10 x its time on 1 MB",
                      10 * small_s * 1e3)]
    # Chunks of 128 tokens: even 10k letters make a dozen, so that the last
    # chunk, which costs one count, does not dominate the smallest size.
    random = Random(5)
    runs = [("one letter", "gpt-4o", lambda size: "a" * size),
            ("'ab' repeated", "gpt-4o", lambda size: "ab" * (size // 2)),
            ("random letters", "gpt-4o", lambda size: "".join(random.choices(ascii_lowercase, k=size))),
            ("random digits", "gpt2", lambda size: "".join(random.choices(digits, k=size)))]
    for name, model, make in runs:
        splitter = TokenTextSplitter(chunk_size=128, chunk_overlap=16, model=model)
        texts = {size: make(size) for size in (10_000, 100_000, 1_000_000)}
        seconds = {size: best_seconds(lambda: splitter.split_text(text), repeats=3) for size, text in texts.items()}
        for size in (100_000, 1_000_000):
            results.append(Result(f"TokenTextSplitter.split_text, {size // 1000}k of {name}, {model}", "ms",
                                  seconds[size] * 1e3, f"10 x its time on {size // 10_000}k",
                                  10 * seconds[size // 10] * 1e3))
    return results


def semantic_results() -> list[Result]:
    text = corpus(1)
    table: dict[str, list[float]] = {}

    def lookup(texts):
        # A vector per window from its hash: the embedder costs a dict probe.
        out = []
        for window in texts:
            vector = table.get(window)
            if vector is None:
                seed = hash(window)
                vector = table[window] = [((seed >> shift) & 0xFF) / 255.0 for shift in range(0, 64, 4)]
            out.append(vector)
        return out

    embedder = FunctionEmbeddings(lookup, 16)
    chunker = SemanticChunker(embedder, buffer_size=1)
    ours = chunker.split_text(text)

    import numpy as np

    sentence_end = re.compile(r"(?<=[.!?])\s+|\n\s*\n")

    def numpy_chunks():
        sentences = [s.strip() for s in sentence_end.split(text) if s and s.strip() and re.search(r"\w", s)]
        n = len(sentences)
        windows = [" ".join(sentences[max(0, i - 1):i + 2]) for i in range(n)]
        vectors = np.asarray(lookup(windows), dtype=np.float32)
        a, b = vectors[:-1], vectors[1:]
        dots = np.einsum("ij,ij->i", a, b)
        norms = np.sqrt(np.einsum("ij,ij->i", a, a)) * np.sqrt(np.einsum("ij,ij->i", b, b))
        similarity = np.clip(dots / np.maximum(norms, np.float32(1e-12)), -1, 1)
        distances = 1.0 - similarity.astype(np.float64)
        threshold = np.percentile(distances, 95.0)
        breaks = np.nonzero(distances > threshold)[0]
        chunks, start = [], 0
        for index in breaks:
            chunks.append(" ".join(sentences[start:index + 1]))
            start = index + 1
        chunks.append(" ".join(sentences[start:]))
        return chunks

    theirs = numpy_chunks()
    assert ours and theirs
    lookup_s = best_seconds(lambda: lookup(list(table)), repeats=3)
    ours_s, theirs_s = timed_pair(lambda: chunker.split_text(text), numpy_chunks)
    megabytes = len(text.encode()) / 1e6
    return [Result("SemanticChunker.split_text per MB (embedder: dict look-ups)", "ms",
                   (ours_s - lookup_s) * 1e3 / megabytes, "numpy implementation of the same steps",
                   (theirs_s - lookup_s) * 1e3 / megabytes)]


def html_results() -> list[Result]:
    from html.parser import HTMLParser

    section = ("<h2>Section {n}</h2>\n<div class='body'><p>Some <b>bold</b> text &amp; a <a href='/x'>link</a>."
               "</p><ul><li>one</li><li>two</li></ul><script>var x = {n};</script><!-- note {n} --></div>\n")
    page = "<html><head><title>T</title><style>p {{}}</style></head><body><h1>Guide</h1>" + "".join(
        section.format(n=n) for n in range(12000)) + "</body></html>"

    class TextCollector(HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.parts = []

        def handle_data(self, data):
            self.parts.append(data)

    def stdlib_text():
        collector = TextCollector()
        collector.feed(page)
        collector.close()
        return collector.parts

    splitter = HtmlHeaderSplitter(max_depth=2)
    assert len(splitter.split_text(page)) == 12002 and stdlib_text()
    ours_s, theirs_s = timed_pair(lambda: splitter.split_text(page), stdlib_text)
    return [Result(f"HtmlHeaderSplitter.split_text, {len(page) / 1e6:.0f} MB page", "ms", ours_s * 1e3,
                   "html.parser collecting the text", theirs_s * 1e3)]


def json_results() -> list[Result]:
    import json

    document = {"items": [{"id": n, "name": f"item {n}", "tags": ["a", "b"], "price": n * 0.25,
                           "nested": {"x": n, "y": [n, n + 1]}} for n in range(20000)],
                "meta": {"count": 20000, "source": "bench"}}
    text = json.dumps(document)
    splitter = JsonSplitter(2000)
    chunks = splitter.split_text(text)
    assert sum(len(json.loads(chunk)["items"]) for chunk in chunks if "items" in json.loads(chunk)) == 20000
    ours_s, theirs_s = timed_pair(lambda: splitter.split_text(text), lambda: json.dumps(json.loads(text)))
    return [Result(f"JsonSplitter.split_text, {len(text) / 1e6:.0f} MB document", "ms", ours_s * 1e3,
                   "json.loads + json.dumps of it", theirs_s * 1e3)]


def run() -> list[Result]:
    return recursive_results() + token_results() + html_results() + json_results() + semantic_results()
