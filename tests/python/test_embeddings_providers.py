"""The provider classes of tarnwick.embeddings against the fakes of their
services: constructors, the requests they send, results and failures."""
import pytest

from tarnwick import embeddings as emb
from fake_servers import FakeServer

BEDROCK_KEY = ("AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno")
TEMPORARY_KEY = ("ASIAFAKEBEDROCK", "temporary/Secret+Key9876543210", "FwoGZXIvYXdzEFAKE//session==")


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name][0]


@pytest.fixture(scope="module")
def servers():
    fakes = {name: FakeServer(f"{name}_server.py") for name in ("openai", "cohere", "gemini", "bedrock", "embed_rerank")}
    yield fakes
    for fake in fakes.values():
        fake.close()


def _fresh(name):
    """A fixture: the module's fake of `name`, its records and script cleared."""
    @pytest.fixture
    def fake(servers):
        servers[name].reset()
        return servers[name]
    return fake


openai, cohere, gemini, bedrock, embed_rerank = (
    _fresh(name) for name in ("openai", "cohere", "gemini", "bedrock", "embed_rerank"))


# ---- argument conversion shared by the provider constructors -------------------

PROVIDERS = [
    lambda **kw: emb.OpenAIEmbeddings("k", **kw),
    lambda **kw: emb.CohereEmbeddings("k", **kw),
    lambda **kw: emb.GeminiEmbeddings("k", **kw),
    lambda **kw: emb.VoyageEmbeddings("k", **kw),
    lambda **kw: emb.JinaEmbeddings("k", **kw),
    lambda **kw: emb.BedrockEmbeddings("id", "secret", "us-east-1", model_id=kw.pop("model"), **kw),
]


@pytest.mark.parametrize("build", PROVIDERS)
def test_provider_constructor_conversions(build):
    built = build(model="it's", dimensions=True)
    assert (built.name, built.dimensions) == ("it's", 1)
    assert repr(built) == f"{type(built).__name__}(model='it's', dimensions=1)"
    assert build(model="m", dimensions=0, timeout_s=0).dimensions == 0
    with pytest.raises(OverflowError):
        build(model="m", dimensions=-1)
    _raises(lambda: build(model="m", dimensions=1.5), TypeError,
            "argument 'dimensions': 'float' object cannot be interpreted as an integer")
    _raises(lambda: build(model="m", dimensions=3, timeout_s=None), TypeError,
            "argument 'timeout_s': 'NoneType' object cannot be interpreted as an integer")
    with pytest.raises(TypeError):
        build(model="m", dimensions=3, timeout_s=1.5)
    _raises(lambda: build(model=3, dimensions=3), TypeError,
            f"argument '{'model_id' if type(built) is emb.BedrockEmbeddings else 'model'}': "
            "'int' object cannot be converted to 'PyString'")
    with pytest.raises(TypeError, match="__new__"):
        build(model="m", dimensions=3, unknown=1)


# ---- OpenAI and the presets ---------------------------------------------------

def test_openai_requests_and_results(openai):
    embedder = emb.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 1536, openai.url + "/v1")
    assert embedder.embed_documents(["ab", "c"]) == [[2.0, 3.0, 4.0], [1.0, 2.0, 3.0]]
    assert embedder.embed_query("abc") == [3.0, 4.0, 5.0]
    assert embedder.embed_documents([]) == []
    requests = openai.requests()
    assert [request["path"] for request in requests] == ["/v1/embeddings"] * 2
    assert header(requests[0], "authorization") == "Bearer sk-test"
    assert openai.bodies() == [{"model": "text-embedding-3-small", "input": ["ab", "c"]},
                               {"model": "text-embedding-3-small", "input": ["abc"]}]


def test_openai_override_dimensions(openai):
    embedder = emb.OpenAIEmbeddings("k", "m", 1536, openai.url + "/v1/", override_dimensions=2)
    assert (embedder.dimensions, repr(embedder)) == (2, "OpenAIEmbeddings(model='m', dimensions=2)")
    assert embedder.embed_query("a") == [1.0, 2.0]
    assert emb.OpenAIEmbeddings("k", "m", 1536, override_dimensions=None).dimensions == 1536
    request = openai.requests()[0]
    assert request["path"] == "/v1//embeddings"  # joined, not normalised
    assert openai.bodies() == [{"model": "m", "input": ["a"], "dimensions": 2}]


def test_openai_failures(openai):
    embedder = emb.OpenAIEmbeddings("k", "m", 3, openai.url + "/v1")
    openai.script([{"status": 500, "body": "oops"}, {"status": 429, "body": "slow"},
                   {"json": {"object": "list", "data": []}}, {"json": {"nothing": 1}}])
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: embeddings 500 Internal Server Error: oops")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "rate limited (retry after 0ms)")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: embed_query: empty result")
    _raises(lambda: embedder.embed_documents(["a"]), RuntimeError, "provider error: embeddings: missing `data`")
    # the object stays usable after failures
    assert embedder.embed_query("a") == [1.0, 2.0, 3.0]


def test_presets_build_openai_embeddings(openai):
    tei = emb.tei_embeddings(openai.url + "/v1", 768)
    assert type(tei) is emb.OpenAIEmbeddings
    assert (tei.name, repr(tei)) == ("tei", "OpenAIEmbeddings(model='tei', dimensions=768)")
    tei.embed_query("a")
    request = openai.requests()[0]
    assert header(request, "authorization").strip() == "Bearer"
    assert openai.bodies() == [{"model": "tei", "input": ["a"]}]
    _raises(lambda: emb.tei_embeddings(None, 768), TypeError,
            "argument 'base_url': 'NoneType' object cannot be converted to 'PyString'")
    _raises(lambda: emb.tei_embeddings("http://x", 768, api_key=None), TypeError,
            "argument 'api_key': 'NoneType' object cannot be converted to 'PyString'")

    together = emb.together_embeddings("k", "m", 4, base_url=openai.url + "/v1")
    together.embed_documents(["ab"])
    assert openai.requests()[1]["path"] == "/v1/embeddings" and openai.bodies()[1] == {"model": "m", "input": ["ab"]}
    assert repr(emb.together_embeddings("k", "m2", 5)) == "OpenAIEmbeddings(model='m2', dimensions=5)"
    assert emb.together_embeddings.__text_signature__ == "(api_key, model, dimensions, base_url=None, timeout_s=120)"


# ---- Cohere ---------------------------------------------------------------

def test_cohere_requests_and_results(cohere):
    embedder = emb.CohereEmbeddings("co-key", "embed-v4.0", 1024, cohere.url + "//")
    assert embedder.embed_documents(["ab", "c"]) == [[2.0, 3.0, 4.0], [1.0, 2.0, 3.0]]
    assert embedder.embed_query("abc") == [3.0, 4.0, 5.0]
    assert embedder.embed_documents([]) == []
    overridden = emb.CohereEmbeddings("k", "m", 3, cohere.url, input_type_document="classification",
                                      input_type_query=None)
    overridden.embed_documents(["x"])
    overridden.embed_query("y")
    requests = cohere.requests()
    assert [request["path"] for request in requests] == ["/v2/embed"] * 4
    assert header(requests[0], "authorization") == "Bearer co-key"
    assert cohere.bodies() == [
        {"model": "embed-v4.0", "texts": ["ab", "c"], "input_type": "search_document", "embedding_types": ["float"]},
        {"model": "embed-v4.0", "texts": ["abc"], "input_type": "search_query", "embedding_types": ["float"]},
        {"model": "m", "texts": ["x"], "input_type": "classification", "embedding_types": ["float"]},
        {"model": "m", "texts": ["y"], "input_type": "search_query", "embedding_types": ["float"]},
    ]


def test_cohere_failures(cohere):
    embedder = emb.CohereEmbeddings("k", "m", 3, cohere.url)
    cohere.script([{"status": 400, "body": "bad"}, {"status": 429, "body": "slow"},
                   {"json": {"embeddings": {}}}, {"json": {"embeddings": {"float": []}}}])
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: embeddings 400 Bad Request: bad")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "rate limited (retry after 0ms)")
    _raises(lambda: embedder.embed_documents(["a"]), RuntimeError,
            "provider error: cohere embed: missing embeddings.float")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: embed_query: empty result")


# ---- Gemini ---------------------------------------------------------------

def test_gemini_task_types_and_output_dimensionality(gemini):
    defaults = emb.GeminiEmbeddings("g-key", "text-embedding-004", 768, gemini.url + "/")
    assert (defaults.dimensions, defaults.name) == (768, "text-embedding-004")
    assert defaults.embed_query("abc") == [3.0, 4.0, 5.0]
    assert defaults.embed_documents([]) == []
    shortened = emb.GeminiEmbeddings("g-key", "m", 768, gemini.url, task_type_document=None, task_type_query=None,
                                     output_dimensionality=2)
    assert (shortened.dimensions, repr(shortened)) == (2, "GeminiEmbeddings(model='m', dimensions=2)")
    assert shortened.embed_documents(["a", "bc"]) == [[1.0, 2.0], [2.0, 3.0]]
    shortened.embed_query("q")
    assert emb.GeminiEmbeddings("k", "m", 768, output_dimensionality=0).dimensions == 0
    requests = gemini.requests()
    assert requests[0]["path"] == "/v1beta/models/text-embedding-004:batchEmbedContents?key=g-key"
    assert requests[1]["path"] == "/v1beta/models/m:batchEmbedContents?key=g-key"
    entry = {"model": "models/m", "output_dimensionality": 2}
    assert gemini.bodies() == [
        {"requests": [{"model": "models/text-embedding-004", "content": {"parts": [{"text": "abc"}]},
                       "task_type": "RETRIEVAL_QUERY"}]},
        {"requests": [dict(entry, content={"parts": [{"text": "a"}]}), dict(entry, content={"parts": [{"text": "bc"}]})]},
        {"requests": [dict(entry, content={"parts": [{"text": "q"}]})]},
    ]
    emb.GeminiEmbeddings("k", "m", 3, gemini.url).embed_documents(["z"])
    assert gemini.bodies()[-1]["requests"][0]["task_type"] == "RETRIEVAL_DOCUMENT"


def test_gemini_failures(gemini):
    embedder = emb.GeminiEmbeddings("secret-key", "m", 3, gemini.url)
    gemini.script([{"status": 500, "body": "bad"}, {"status": 429, "body": "slow"}, {"json": {"nothing": []}}])
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: gemini embed 500 Internal Server Error: bad")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "rate limited (retry after 0ms)")
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: gemini embed: missing `embeddings`")
    _raises(lambda: emb.GeminiEmbeddings("k", "m", 3, task_type_query=5), TypeError,
            "argument 'task_type_query': 'int' object cannot be converted to 'PyString'")


# ---- Voyage and Jina ------------------------------------------------------

def test_voyage_input_types(embed_rerank):
    url = embed_rerank.url + "/v1//"
    defaults = emb.VoyageEmbeddings("vo-key", "voyage-3", 1024, url)
    assert (defaults.name, defaults.dimensions, repr(defaults)) == (
        "voyage-3", 1024, "VoyageEmbeddings(model='voyage-3', dimensions=1024)")
    assert defaults.embed_documents(["ab", "c"]) == [[2.0, 0.0, 0.5], [1.0, 1.0, 0.5]]
    assert defaults.embed_query("abc") == [3.0, 0.0, 0.5]
    assert defaults.embed_documents([]) == []
    bare = emb.VoyageEmbeddings("vo-key", "voyage-3", 1024, url, input_type_document=None, input_type_query=None)
    bare.embed_documents(["x"])
    bare.embed_query("y")
    emb.VoyageEmbeddings("vo-key", "m", 3, url, input_type_query="").embed_query("z")
    requests = embed_rerank.requests()
    assert {request["path"] for request in requests} == {"/v1/embeddings"}
    assert header(requests[0], "authorization") == "Bearer vo-key"
    assert embed_rerank.bodies() == [
        {"model": "voyage-3", "input": ["ab", "c"], "input_type": "document"},
        {"model": "voyage-3", "input": ["abc"], "input_type": "query"},
        {"model": "voyage-3", "input": ["x"]},
        {"model": "voyage-3", "input": ["y"]},
        {"model": "m", "input": ["z"], "input_type": ""},
    ]


def test_jina_tasks_and_output_dimensions(embed_rerank):
    url = embed_rerank.url + "/v1"
    defaults = emb.JinaEmbeddings("jina-key", "jina-embeddings-v3", 1024, url)
    assert repr(defaults) == "JinaEmbeddings(model='jina-embeddings-v3', dimensions=1024)"
    defaults.embed_documents(["ab"])
    defaults.embed_query("q")
    short = emb.JinaEmbeddings("jina-key", "m", 1024, url, task_document=None, output_dimensions=4)
    assert (short.dimensions, repr(short)) == (4, "JinaEmbeddings(model='m', dimensions=4)")
    assert short.embed_documents(["ab"]) == [[2.0, 0.0, 0.5, 0.25]]
    short.embed_query("q")
    assert emb.JinaEmbeddings("k", "m", 1024, output_dimensions=0).dimensions == 0
    assert emb.JinaEmbeddings("k", "m", 1024, output_dimensions=None).dimensions == 1024
    assert embed_rerank.bodies() == [
        {"model": "jina-embeddings-v3", "input": ["ab"], "task": "retrieval.passage"},
        {"model": "jina-embeddings-v3", "input": ["q"], "task": "retrieval.query"},
        {"model": "m", "input": ["ab"], "dimensions": 4},
        {"model": "m", "input": ["q"], "task": "retrieval.query", "dimensions": 4},
    ]


@pytest.mark.parametrize("cls, service", [(emb.VoyageEmbeddings, "voyage"), (emb.JinaEmbeddings, "jina")])
def test_voyage_and_jina_failures(embed_rerank, cls, service):
    embedder = cls("key", "m", 3, embed_rerank.url + "/v1")
    _raises(lambda: embedder.embed_query("fault:429"), RuntimeError, "rate limited (retry after 0ms)")
    _raises(lambda: embedder.embed_documents(["a", "fault:503"]), RuntimeError,
            f"provider error: {service} embed 503 Service Unavailable: upstream overloaded")
    with pytest.raises(RuntimeError, match=f"^provider error: {service} embed 401 "):
        cls("", "m", 3, embed_rerank.url + "/v1").embed_query("a")
    embed_rerank.script([{"json": {"data": []}}, {"json": {"nothing": 1}}])
    _raises(lambda: embedder.embed_query("a"), RuntimeError, "provider error: embed_query: empty result")
    _raises(lambda: embedder.embed_documents(["a"]), RuntimeError, f"provider error: {service} embed: missing `data`")


# ---- Bedrock --------------------------------------------------------------

def bedrock_embedder(bedrock, model_id, **options):
    return emb.BedrockEmbeddings(*BEDROCK_KEY, "us-east-1", model_id, options.pop("dimensions", 3),
                                 endpoint_override=bedrock.url, **options)


def test_bedrock_titan_requests(bedrock):
    embedder = bedrock_embedder(bedrock, "amazon.titan-embed-text-v2:0", max_concurrency=0)
    assert embedder.embed_documents(["ab", "c", "def"]) == [[2.0, 3.0, 4.0], [1.0, 2.0, 3.0], [3.0, 4.0, 5.0]]
    assert embedder.embed_query("abcd") == [4.0, 5.0, 6.0]
    assert embedder.embed_documents([]) == []
    requests = bedrock.requests()
    assert not any("signature_error" in request for request in requests)
    assert {request["path"] for request in requests} == {"/model/amazon.titan-embed-text-v2%3A0/invoke"}
    assert sorted(bedrock.bodies(), key=lambda body: body["inputText"]) == [
        {"inputText": text, "dimensions": 3, "normalize": True} for text in ("ab", "abcd", "c", "def")]
    bedrock_embedder(bedrock, "amazon.titan-embed-text-v2:0", normalize=False, dimensions=2).embed_query("x")
    assert bedrock.bodies()[-1] == {"inputText": "x", "dimensions": 2, "normalize": False}


@pytest.mark.parametrize("model_id, format, cohere_body", [
    ("cohere.embed-english-v3", None, True),
    ("COHERE.Embed-English-v3", None, True),
    ("us.cohere.embed-english-v3", None, False),
    ("cohere", None, False),
    ("cohere.embed-english-v3", "TiTaN", False),
    ("amazon.titan-embed-text-v2:0", "Cohere", True),
])
def test_bedrock_body_format(bedrock, model_id, format, cohere_body):
    embedder = bedrock_embedder(bedrock, model_id, format=format)
    assert (embedder.name, repr(embedder)) == (model_id, f"BedrockEmbeddings(model='{model_id}', dimensions=3)")
    bedrock.script([{"json": {"embeddings": {"float": [[1.0]]}, "embedding": [1.0]}}])
    embedder.embed_query("q")
    body = bedrock.bodies()[0]
    assert ("texts" in body) == cohere_body and ("inputText" in body) == (not cohere_body)


def test_bedrock_cohere_requests_with_session_token(bedrock):
    embedder = emb.BedrockEmbeddings(*TEMPORARY_KEY[:2], "us-east-1", "cohere.embed-english-v3", 1024,
                                     session_token=TEMPORARY_KEY[2], endpoint_override=bedrock.url)
    assert embedder.embed_documents(["ab", "c"]) == [[2.0, 0.5], [1.0, 0.5]]
    assert embedder.embed_query("abc") == [3.0, 0.5]
    custom = bedrock_embedder(bedrock, "cohere.embed-english-v3", cohere_input_type_document="classification",
                              cohere_input_type_query="clustering")
    custom.embed_documents(["x"])
    custom.embed_query("y")
    requests = bedrock.requests()
    assert not any("signature_error" in request for request in requests)
    assert header(requests[0], "x-amz-security-token") == TEMPORARY_KEY[2]
    assert [body["input_type"] for body in bedrock.bodies()] == [
        "search_document", "search_query", "classification", "clustering"]
    assert bedrock.bodies()[0] == {"texts": ["ab", "c"], "input_type": "search_document",
                                   "embedding_types": ["float"]}


def test_bedrock_failures_and_refusals(bedrock):
    wrong_key = emb.BedrockEmbeddings("AKIDFAKEBEDROCK", "not the secret", "us-east-1", "amazon.titan-embed-text-v2:0",
                                      3, endpoint_override=bedrock.url)
    with pytest.raises(RuntimeError, match="^provider error: bedrock embed 403"):
        wrong_key.embed_query("a")
    bedrock.script([{"status": 429, "body": "slow"}, {"json": {"embeddings": {"float": []}}}])
    _raises(lambda: bedrock_embedder(bedrock, "amazon.titan-embed-text-v2:0").embed_query("a"), RuntimeError,
            "rate limited (retry after 0ms)")
    _raises(lambda: bedrock_embedder(bedrock, "cohere.embed-english-v3").embed_query("a"), RuntimeError,
            "provider error: embed_query: empty result")

    _raises(lambda: bedrock_embedder(bedrock, "m", format="titan "), ValueError,
            "format must be 'titan' or 'cohere', got 'titan '")
    _raises(lambda: bedrock_embedder(bedrock, "m", format="OpenAI"), ValueError,
            "format must be 'titan' or 'cohere', got 'openai'")
    with pytest.raises(OverflowError):  # conversions come before the format check
        bedrock_embedder(bedrock, "m", format="nope", max_concurrency=-1)
    for name in ("timeout_s", "max_concurrency", "normalize"):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            bedrock_embedder(bedrock, "m", **{name: None})
    _raises(lambda: bedrock_embedder(bedrock, "m", normalize=1), TypeError,
            "argument 'normalize': 'int' object cannot be converted to 'PyBool'")
    assert "secret" not in repr(bedrock_embedder(bedrock, "m")).lower()
