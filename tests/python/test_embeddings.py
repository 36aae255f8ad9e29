"""tarnwick.embeddings: the frame every class shares, the function embedder,
the decorator classes and concurrent embedding. The provider classes against
their fakes are in test_embeddings_providers.py."""
import collections.abc
import sys
import threading
import time

import pytest

import tarnwick
from tarnwick import embeddings as emb
from fake_servers import FakeServer

CLASSES = ["FunctionEmbeddings", "OpenAIEmbeddings", "CohereEmbeddings", "VoyageEmbeddings", "GeminiEmbeddings",
           "BedrockEmbeddings", "JinaEmbeddings", "FallbackEmbeddings", "RaceEmbeddings", "TimeoutEmbeddings", "RetryingEmbeddings", "RateLimitedEmbeddings"]
EXTRACT_ERROR = ("expected a tarnwick embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                 "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / FallbackEmbeddings / "
                 "RetryingEmbeddings / RateLimitedEmbeddings)")


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message
    return caught.value


class Recorder:
    """A callable for FunctionEmbeddings: records every list it gets and
    answers [len(text), 1.0] per text, or what `answer` says."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer
        self.lock = threading.Lock()

    def __call__(self, texts):
        with self.lock:
            self.calls.append(list(texts))
        if self.answer is not None:
            return self.answer(texts)
        return [[float(len(text)), 1.0] for text in texts]


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


def native(embedder):
    """A decorator that hands `embedder` on unchanged: its calls go through
    the native embedder (for a FunctionEmbeddings, the native callable path)."""
    return emb.RetryingEmbeddings(embedder, max_retries=0)


@pytest.fixture(scope="module")
def openai_fake():
    with FakeServer("openai_server.py") as fake:
        yield fake


@pytest.fixture
def fake(openai_fake):
    openai_fake.reset()
    return openai_fake


# ---- the submodule and the frame --------------------------------------------

def test_submodule_is_registered_with_its_classes_in_order():
    assert sys.modules["tarnwick.embeddings"] is tarnwick.embeddings
    assert emb.__all__ == CLASSES + ["tei_embeddings", "together_embeddings", "embed_documents_concurrent"]
    for name in CLASSES:
        cls = getattr(emb, name)
        assert cls.__module__ == "tarnwick.embeddings"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_members_of_each_shape():
    function = emb.FunctionEmbeddings(Recorder(), 2)
    decorator = native(function)
    assert not hasattr(function, "embed_documents")
    with pytest.raises(AttributeError):
        decorator.name
    assert emb.OpenAIEmbeddings.embed_query.__text_signature__ == "($self, text)"
    assert emb.RaceEmbeddings.embed_documents.__text_signature__ == "($self, texts)"
    assert emb.OpenAIEmbeddings.__text_signature__ == (
        "(api_key, model, dimensions, base_url=None, timeout_s=120, override_dimensions=None)")


def test_text_arguments_are_converted_by_the_frame_rules():
    embedder = native(emb.FunctionEmbeddings(Recorder(), 2))
    assert embedder.embed_documents(("ab", "c")) == [[2.0, 1.0], [1.0, 1.0]]
    assert embedder.embed_documents(texts=[]) == []
    assert embedder.embed_query("") == [0.0, 1.0]
    _raises(lambda: embedder.embed_documents("ab"), TypeError, "argument 'texts': Can't extract `str` to `Vec`")
    _raises(lambda: embedder.embed_documents({"a"}), TypeError,
            "argument 'texts': 'set' object cannot be converted to 'Sequence'")
    _raises(lambda: embedder.embed_documents(["a", 1]), TypeError,
            "argument 'texts': 'int' object cannot be converted to 'PyString'")
    _raises(lambda: embedder.embed_query(5), TypeError,
            "argument 'text': 'int' object cannot be converted to 'PyString'")
    with pytest.raises(UnicodeEncodeError):
        embedder.embed_query("\udcff")
    with pytest.raises(TypeError):
        embedder.embed_query()
    with pytest.raises(TypeError):
        embedder.embed_query("a", text="b")


class IterationRefused(collections.abc.Sequence):
    """A sequence readable by index whose iteration fails."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        if self.length is None:
            raise OverflowError("no length")
        return self.length

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        raise LookupError("no iteration")


class Yielding(IterationRefused):
    def __iter__(self):
        yield from reversed(self.items)


class ListYielding(list):
    def __iter__(self):
        yield "from iter"


@pytest.mark.parametrize("texts, expected", [
    (IterationRefused(["a"], 1), LookupError("no iteration")),
    (Yielding(["a", "bbb"], 2), [[3.0, 1.0], [1.0, 1.0]]),
    (Yielding(["a", "bbb"]), [[3.0, 1.0], [1.0, 1.0]]),  # a length that fails only reserves nothing
    (Yielding(["a", "bbb"], 10**15), [[3.0, 1.0], [1.0, 1.0]]),  # nor does one that is made up
    (ListYielding(["a", "b"]), [[9.0, 1.0]]),
])
def test_lists_of_texts_are_read_by_iterating(texts, expected):
    for embedder in (native(emb.FunctionEmbeddings(Recorder(), 2)),
                     emb.RaceEmbeddings([emb.FunctionEmbeddings(Recorder(), 2)])):
        if isinstance(expected, Exception):
            _raises(lambda: embedder.embed_documents(texts), type(expected), str(expected))
        else:
            assert embedder.embed_documents(texts) == expected


def test_extractor_accepts_every_class_and_names_ten_in_its_refusal():
    base = emb.FunctionEmbeddings(Recorder(), 2)
    race = emb.RaceEmbeddings([base])
    timeout = emb.TimeoutEmbeddings(base, 1000)
    for inner in (base, race, timeout, emb.FallbackEmbeddings([base]), native(base),
                  emb.RateLimitedEmbeddings(base, 0), emb.OpenAIEmbeddings("k", "m", 2),
                  emb.VoyageEmbeddings("k", "m", 2), emb.JinaEmbeddings("k", "m", 7, output_dimensions=2)):
        assert emb.TimeoutEmbeddings(inner, 1000).dimensions == 2
    for other in ("text", lambda texts: texts, None):
        _raises(lambda: emb.TimeoutEmbeddings(other, 1000), TypeError, EXTRACT_ERROR)


def test_a_call_from_many_threads_at_once(fake):
    embedder = emb.OpenAIEmbeddings("k", "m", 3, fake.url + "/v1")
    results = [None] * 8

    def call(index):
        results[index] = embedder.embed_documents(["x" * index])

    threads = [threading.Thread(target=call, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [[[float(index), index + 1.0, index + 2.0]] for index in range(8)]


# ---- FunctionEmbeddings -----------------------------------------------------

def test_function_embeddings_direct_path():
    recorder = Recorder(lambda texts: [[0.1, 0.2, 0.3], [9.0]])
    function = emb.FunctionEmbeddings(recorder, 8)
    assert function.embed_query("q") == [0.10000000149011612, 0.20000000298023224, 0.30000001192092896]
    assert recorder.calls == [["q"]]
    assert (function.name, function.dimensions, repr(function)) == ("custom", 8, "FunctionEmbeddings(name='custom', dimensions=8)")
    named = emb.FunctionEmbeddings(func=recorder, dimensions=3, name="it's")
    assert repr(named) == "FunctionEmbeddings(name='it's', dimensions=3)"
    _raises(lambda: emb.FunctionEmbeddings(recorder, 3, None), TypeError,
            "argument 'name': 'NoneType' object cannot be converted to 'PyString'")
    with pytest.raises(OverflowError):
        emb.FunctionEmbeddings(recorder, -1)
    # Beyond the 32-bit range a component rounds to infinity, as rounding to nearest gives.
    wide = emb.FunctionEmbeddings(lambda texts: [[1e300, -1e39, 3.4028235e38]], 3)
    assert wide.embed_query("q") == [float("inf"), float("-inf"), 3.4028234663852886e38]


@pytest.mark.parametrize("answer, exception, direct_text, native_text", [
    (lambda texts: ([1.0],), TypeError, "expected list[list[float]]", "other: embed_query: expected list[list[float]]"),
    (lambda texts: [], IndexError, None, "other: embed_query: IndexError: "),
    (lambda texts: ["abc"], TypeError, "Can't extract `str` to `Vec`", "other: embed_query: TypeError: Can't extract `str` to `Vec`"),
    (lambda texts: [5], TypeError, "'int' object cannot be converted to 'Sequence'",
     "other: embed_query: TypeError: 'int' object cannot be converted to 'Sequence'"),
    (lambda texts: [["x"]], TypeError, "must be real number, not str", "other: embed_query: TypeError: must be real number, not str"),
])
def test_function_embeddings_result_faults(answer, exception, direct_text, native_text):
    function = emb.FunctionEmbeddings(Recorder(answer), 1)
    with pytest.raises(exception) as caught:
        function.embed_query("q")
    assert type(caught.value) is exception
    if direct_text is not None:
        assert str(caught.value) == direct_text
    with pytest.raises(RuntimeError) as caught:
        native(function).embed_query("q")
    assert str(caught.value).startswith(native_text)


def test_function_embeddings_exceptions_pass_unchanged_or_rendered():
    error = ValueError("boom")

    def fail(texts):
        raise error

    function = emb.FunctionEmbeddings(fail, 1)
    with pytest.raises(ValueError) as caught:
        function.embed_query("q")
    assert caught.value is error
    _raises(lambda: emb.embed_documents_concurrent(function, ["a"]), RuntimeError,
            "other: embed_documents: ValueError: boom")

    def fail_badly(texts):
        raise Unprintable()

    _raises(lambda: native(emb.FunctionEmbeddings(fail_badly, 1)).embed_query("q"), RuntimeError,
            "other: embed_query: Unprintable: <exception str() failed>")
    not_callable = emb.FunctionEmbeddings(1, 1)
    with pytest.raises(TypeError):
        not_callable.embed_query("q")


def test_native_function_embeddings_checks_no_counts_or_widths():
    function = emb.FunctionEmbeddings(Recorder(lambda texts: [[1, 2, 3, 4, 5]] * 3), 3)
    assert native(function).embed_documents(["a", "b"]) == [[1.0, 2.0, 3.0, 4.0, 5.0]] * 3
    recorder = Recorder()
    assert native(emb.FunctionEmbeddings(recorder, 2)).embed_documents([]) == []
    assert recorder.calls == [[]]


def test_a_function_embedder_may_call_a_blocking_method_from_a_runtime_worker(fake):
    """The callable runs on the runtime's workers and blocks on another
    embedder: the runtime grows instead of refusing or deadlocking."""
    remote = emb.OpenAIEmbeddings("k", "m", 3, fake.url + "/v1")
    forwarding = emb.FunctionEmbeddings(lambda texts: remote.embed_documents(texts), 3)
    texts = ["x" * index for index in range(12)]
    vectors = emb.embed_documents_concurrent(forwarding, texts, chunk_size=2, max_concurrency=6)
    assert vectors == [[float(index), index + 1.0, index + 2.0] for index in range(12)]
    assert len(fake.requests()) == 6


# ---- concurrent document embedding ------------------------------------------

def test_concurrent_embedding_chunks_and_order():
    recorder = Recorder()
    texts = ["a" * length for length in range(1, 6)]
    vectors = emb.embed_documents_concurrent(emb.FunctionEmbeddings(recorder, 2), texts, 2, 0)
    assert vectors == [[float(length), 1.0] for length in range(1, 6)]
    assert recorder.calls == [texts[0:2], texts[2:4], texts[4:5]]

    recorder.calls.clear()
    assert emb.embed_documents_concurrent(emb.FunctionEmbeddings(recorder, 2), texts, chunk_size=0) == vectors
    assert recorder.calls == [texts]

    recorder.calls.clear()
    assert emb.embed_documents_concurrent(emb.FunctionEmbeddings(recorder, 2), []) == []
    assert recorder.calls == []


def test_concurrent_embedding_refusals():
    function = emb.FunctionEmbeddings(Recorder(), 2)
    _raises(lambda: emb.embed_documents_concurrent("embedder", []), TypeError, EXTRACT_ERROR)
    _raises(lambda: emb.embed_documents_concurrent(function, "abc"), TypeError,
            "argument 'texts': Can't extract `str` to `Vec`")
    # texts are converted before the embedder is looked at
    _raises(lambda: emb.embed_documents_concurrent("embedder", "abc"), TypeError,
            "argument 'texts': Can't extract `str` to `Vec`")
    with pytest.raises(TypeError, match="^argument 'chunk_size': "):
        emb.embed_documents_concurrent(function, ["a"], None)
    with pytest.raises(OverflowError):
        emb.embed_documents_concurrent(function, ["a"], max_concurrency=-1)
    with pytest.raises(ValueError):
        emb.embed_documents_concurrent(function, ["a"], max_concurrency=2**61)
    assert emb.embed_documents_concurrent(function, ["a"], max_concurrency=2**61 - 1) == [[1.0, 1.0]]


def test_concurrent_embedding_failures():
    short = emb.FunctionEmbeddings(Recorder(lambda texts: [[1.0]] * (len(texts) - (texts[0] == "c"))), 1)
    _raises(lambda: emb.embed_documents_concurrent(short, list("abcde"), 2), RuntimeError,
            "other: embed_documents_concurrent: chunk 1 expected 2 embeddings, got 1")
    # One chunk a row short and another a row over: the total matches, the rows would not.
    offsetting = emb.FunctionEmbeddings(
        Recorder(lambda texts: [[1.0]] * (len(texts) + (texts[0] == "a") - (texts[0] == "c"))), 1)
    _raises(lambda: emb.embed_documents_concurrent(offsetting, list("abcde"), 2, 1), RuntimeError,
            "other: embed_documents_concurrent: chunk 0 expected 2 embeddings, got 3")

    def fail_one(texts):
        if "c" in texts:
            raise KeyError("chunk")
        return [[1.0]] * len(texts)

    _raises(lambda: emb.embed_documents_concurrent(emb.FunctionEmbeddings(fail_one, 1), list("abcdef"), 2),
            RuntimeError, "other: embed_documents: KeyError: 'chunk'")


def test_concurrent_chunks_overlap_at_the_server_and_come_back_in_input_order(fake):
    """Earlier chunks are held back longer at the fake, so later chunks finish
    first; the fake sees several chunk requests in flight at once."""
    embedder = emb.OpenAIEmbeddings("k", "m", 1, fake.url + "/v1")
    texts = [f"slow:{400 - 50 * (index // 2)}:" + "x" * index for index in range(12)]
    vectors = emb.embed_documents_concurrent(embedder, texts, chunk_size=2, max_concurrency=3)
    assert vectors == [[len(text) + position for position in (0.0, 1.0, 2.0)] for text in texts]
    assert len(fake.requests()) == 6
    assert fake.peak_overlap() == 3


# ---- race and fallback ------------------------------------------------------

def failing(message, dimensions=2):
    def fail(texts):
        raise RuntimeError(message)
    return emb.FunctionEmbeddings(fail, dimensions)


def test_race_and_fallback_constructor_checks():
    a, b = emb.FunctionEmbeddings(Recorder(), 1536), emb.FunctionEmbeddings(Recorder(), 1536)
    narrow, other = emb.FunctionEmbeddings(Recorder(), 768), emb.FunctionEmbeddings(Recorder(), 1024)
    _raises(lambda: emb.RaceEmbeddings([]), ValueError, "RaceEmbeddings: providers list must be non-empty")
    _raises(lambda: emb.FallbackEmbeddings([]), ValueError, "FallbackEmbeddings: providers list must be non-empty")
    _raises(lambda: emb.RaceEmbeddings((a, b)), TypeError,
            "argument 'providers': 'tuple' object cannot be converted to 'PyList'")
    _raises(lambda: emb.RaceEmbeddings([a, "b"]), TypeError, EXTRACT_ERROR)
    _raises(lambda: emb.RaceEmbeddings([a, b, narrow]), ValueError,
            "RaceEmbeddings: provider #2 has dim 768 but #0 has dim 1536. "
            "Mixed dimensions + race semantics would silently corrupt your vector index.")
    _raises(lambda: emb.FallbackEmbeddings([a, narrow, other]), ValueError,
            "FallbackEmbeddings: provider #1 has dim 768 but #0 has dim 1536. "
            "Mixed dimensions would corrupt your vector index \u2014 use same-family models.")
    _raises(lambda: emb.FallbackEmbeddings([], 1), TypeError,
            "argument 'fall_through_on_all': 'int' object cannot be converted to 'PyBool'")
    _raises(lambda: emb.FallbackEmbeddings([a], None), TypeError,
            "argument 'fall_through_on_all': 'NoneType' object cannot be converted to 'PyBool'")
    _raises(lambda: emb.FallbackEmbeddings(["x", a, narrow]), TypeError, EXTRACT_ERROR)
    single = emb.FallbackEmbeddings([other], True)
    assert (single.dimensions, repr(single)) == (1024, "FallbackEmbeddings(dim=1024)")
    nested = emb.RaceEmbeddings([emb.FallbackEmbeddings([a, b]), a, a])
    assert repr(nested) == "RaceEmbeddings(dim=1536)"
    for decorator in (single, nested):
        with pytest.raises(AttributeError):
            decorator.name


def test_race_returns_a_success_or_every_failure():
    ok = emb.FunctionEmbeddings(Recorder(), 2)
    assert emb.RaceEmbeddings([failing("down"), ok]).embed_query("abc") == [3.0, 1.0]
    _raises(lambda: emb.RaceEmbeddings([failing("alone")]).embed_documents(["a"]), RuntimeError,
            "other: embed_documents: RuntimeError: alone")
    with pytest.raises(RuntimeError) as caught:
        emb.RaceEmbeddings([failing("one"), failing("two")]).embed_query("q")
    head, *lines = str(caught.value).split("\n")
    assert head == "other: RaceEmbeddings.embed_query: all 2 inners failed:"
    assert sorted(lines) == ["  - other: embed_query: RuntimeError: one", "  - other: embed_query: RuntimeError: two"]


def test_fallback_moves_on_only_after_transient_failures(fake):
    backup = Recorder()
    terminal = failing("authentication failed")
    _raises(lambda: emb.FallbackEmbeddings([terminal, emb.FunctionEmbeddings(backup, 2)]).embed_query("q"),
            RuntimeError, "other: embed_query: RuntimeError: authentication failed")
    assert backup.calls == []
    assert emb.FallbackEmbeddings([terminal, emb.FunctionEmbeddings(backup, 2)], True).embed_query("q") == [1.0, 1.0]

    remote = emb.OpenAIEmbeddings("k", "m", 2, fake.url + "/v1")
    fake.script([{"status": 429, "body": "slow down"}])
    assert emb.FallbackEmbeddings([remote, emb.FunctionEmbeddings(backup, 2)]).embed_documents(["ab"]) == [[2.0, 1.0]]
    fake.script([{"status": 503, "body": "busy"}])
    _raises(lambda: emb.FallbackEmbeddings([remote, failing("backup down")]).embed_query("q"), RuntimeError,
            "other: embed_query: RuntimeError: backup down")
    fake.script([{"status": 400, "body": "Connection Reset by peer"}])
    assert emb.FallbackEmbeddings([remote, emb.FunctionEmbeddings(backup, 2)]).embed_query("abc") == [3.0, 1.0]
    fake.script([{"status": 400, "body": "code 503-ish"}])
    with pytest.raises(RuntimeError, match="^provider error: embeddings 400 Bad Request: code 503-ish$"):
        emb.FallbackEmbeddings([remote, emb.FunctionEmbeddings(backup, 2)]).embed_query("q")


# ---- timeout ------------------------------------------------------------------

def test_timeout_embeddings(fake):
    base = emb.FunctionEmbeddings(Recorder(), 4)
    timeout = emb.TimeoutEmbeddings(base, 0)
    assert (repr(timeout), timeout.dimensions) == ("TimeoutEmbeddings()", 4)
    with pytest.raises(AttributeError):
        timeout.name
    with pytest.raises(OverflowError):
        emb.TimeoutEmbeddings("not an embedder", -1)
    _raises(lambda: emb.TimeoutEmbeddings("not an embedder", None), TypeError,
            "argument 'timeout_ms': 'NoneType' object cannot be interpreted as an integer")

    remote = emb.OpenAIEmbeddings("k", "m", 1, fake.url + "/v1")
    _raises(lambda: emb.TimeoutEmbeddings(remote, 100).embed_documents(["slow:3000:a", "b"]), RuntimeError,
            "request timed out")
    assert emb.TimeoutEmbeddings(remote, 5000).embed_documents(["slow:10:a"]) == [[9.0, 10.0, 11.0]]
    fake.script([{"status": 401, "body": "no key"}])
    _raises(lambda: emb.TimeoutEmbeddings(remote, 5000).embed_query("q"), RuntimeError,
            "provider error: embeddings 401 Unauthorized: no key")
    started = time.monotonic()
    nested = emb.TimeoutEmbeddings(emb.TimeoutEmbeddings(remote, 5000), 300)
    _raises(lambda: nested.embed_query("slow:10000:q"), RuntimeError, "request timed out")
    assert time.monotonic() - started < 4


def test_deadlines_and_races_do_not_wait_for_python_work():
    release = threading.Event()
    finished = threading.Event()

    def blocking(texts):
        release.wait(30)
        finished.set()
        return [[0.0, 0.0] for _ in texts]

    slow = emb.FunctionEmbeddings(blocking, 2)
    fast = emb.FunctionEmbeddings(Recorder(), 2)
    try:
        _raises(lambda: emb.TimeoutEmbeddings(slow, 200).embed_query("q"), RuntimeError, "request timed out")
        _raises(lambda: emb.TimeoutEmbeddings(slow, 200).embed_documents(["a"]), RuntimeError, "request timed out")
        assert emb.RaceEmbeddings([slow, fast]).embed_documents(["abc"]) == [[3.0, 1.0]]
        assert not finished.is_set()  # every call answered while the callables still ran
    finally:
        release.set()
    assert finished.wait(10)


def test_a_zero_timeout_returns_what_needs_no_waiting(fake):
    recorder = Recorder()
    instant = emb.TimeoutEmbeddings(emb.FunctionEmbeddings(recorder, 2), 0)
    assert instant.embed_query("abc") == [3.0, 1.0]
    assert instant.embed_documents(["a", "bb"]) == [[1.0, 1.0], [2.0, 1.0]]
    remote = emb.OpenAIEmbeddings("k", "m", 1, fake.url + "/v1")
    _raises(lambda: emb.TimeoutEmbeddings(remote, 0).embed_query("slow:3000:q"), RuntimeError, "request timed out")


# ---- retrying and rate-limited ----------------------------------------------

def test_retrying_embeddings_retries_transient_failures_only(fake):
    remote = emb.OpenAIEmbeddings("k", "m", 1, fake.url + "/v1")
    fake.script([{"status": 503, "body": "busy"}] * 5)
    assert emb.RetryingEmbeddings(remote, min_delay_ms=0).embed_query("abc") == [3.0, 4.0, 5.0]
    assert len(fake.requests()) == 6

    fake.reset()
    fake.script([{"status": 503, "body": f"busy {attempt}"} for attempt in range(6)])
    _raises(lambda: emb.RetryingEmbeddings(remote, 5, 0, 0, 2.0, False).embed_documents(["a"]), RuntimeError,
            "provider error: embeddings 503 Service Unavailable: busy 5")

    fake.reset()
    fake.script([{"status": 400, "body": "bad input"}])
    _raises(lambda: emb.RetryingEmbeddings(remote, min_delay_ms=0).embed_query("q"), RuntimeError,
            "provider error: embeddings 400 Bad Request: bad input")
    assert len(fake.requests()) == 1

    fake.reset()
    fake.script([{"status": 429, "body": "slow"}])
    _raises(lambda: emb.RetryingEmbeddings(remote, max_retries=0).embed_query("q"), RuntimeError,
            "rate limited (retry after 0ms)")
    assert len(fake.requests()) == 1


def test_retrying_embeddings_constructor():
    base = emb.FunctionEmbeddings(Recorder(), 1536)
    retrying = emb.RetryingEmbeddings(base)
    assert (repr(retrying), retrying.dimensions) == ("RetryingEmbeddings(dim=1536)", 1536)
    with pytest.raises(AttributeError):
        retrying.name
    _raises(lambda: emb.RetryingEmbeddings(base, None), TypeError,
            "argument 'max_retries': 'NoneType' object cannot be interpreted as an integer")
    _raises(lambda: emb.RetryingEmbeddings(base, jitter=1), TypeError,
            "argument 'jitter': 'int' object cannot be converted to 'PyBool'")
    _raises(lambda: emb.RetryingEmbeddings(base, factor=None), TypeError,
            "argument 'factor': must be real number, not NoneType")
    with pytest.raises(OverflowError):
        emb.RetryingEmbeddings(base, min_delay_ms=-1)
    # a bad number is reported before a bad inner
    with pytest.raises(OverflowError):
        emb.RetryingEmbeddings("x", max_delay_ms=-1)
    _raises(lambda: emb.RetryingEmbeddings(lambda texts: texts), TypeError, EXTRACT_ERROR)
    for factor in (1e300, float("nan"), -1.0, 0.0):
        emb.RetryingEmbeddings(base, factor=factor)


def test_rate_limited_embeddings_paces_calls():
    recorder = Recorder()
    base = emb.FunctionEmbeddings(recorder, 1536)
    limited = emb.RateLimitedEmbeddings(base, 60, 1)
    assert (repr(limited), limited.dimensions) == ("RateLimitedEmbeddings(dim=1536)", 1536)
    started = time.monotonic()
    limited.embed_documents(["a"] * 100)
    limited.embed_query("b")
    assert time.monotonic() - started >= 0.5  # the second call waited for a token
    assert recorder.calls == [["a"] * 100, ["b"]]

    unlimited = emb.RateLimitedEmbeddings(base, 0, 0)
    started = time.monotonic()
    for _ in range(50):
        unlimited.embed_query("c")
    assert time.monotonic() - started < 5

    _raises(lambda: emb.RateLimitedEmbeddings(base, -1), OverflowError, "out of range integral type conversion attempted")
    _raises(lambda: emb.RateLimitedEmbeddings(base, 60, 2**32), OverflowError,
            "out of range integral type conversion attempted")
    _raises(lambda: emb.RateLimitedEmbeddings(base, None), TypeError,
            "argument 'requests_per_minute': 'NoneType' object cannot be interpreted as an integer")
    emb.RateLimitedEmbeddings(base, 60, None)
    with pytest.raises(AttributeError):
        limited.name


def test_a_failing_call_still_spends_its_token():
    limited = emb.RateLimitedEmbeddings(failing("down", 1), 60, 1)
    _raises(lambda: limited.embed_query("q"), RuntimeError, "other: embed_query: RuntimeError: down")
    started = time.monotonic()
    _raises(lambda: limited.embed_query("q"), RuntimeError, "other: embed_query: RuntimeError: down")
    assert time.monotonic() - started >= 0.5
