"""tarnwick.retrieval: the retrievers that ask a chat model before they search
(HydeRetriever, MultiQueryRetriever, SelfQueryRetriever), with the chat model
served by the scripted fake OpenAI service and in-process bases and stores."""
import json
import threading

import pytest

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.providers import OpenAIChat
from tarnwick.retrieval import (Bm25Index, EnsembleRetriever, HybridRetriever, HydeRetriever, MemoryVectorStore,
                                MultiQueryRetriever, SelfQueryRetriever, VectorRetriever)

HYDE_PROMPT = ("You are a concise subject-matter assistant. Given a user question, write a short passage (2\u20134 "
               "sentences) that would directly answer it. Write in the style of an encyclopedia entry \u2014 "
               "declarative sentences, domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or 'Here "
               "is an answer'. Do NOT include the question. Output ONLY the hypothetical answer passage.")
MULTI_QUERY_PROMPT = ("You are an assistant that rewrites a search query into N alternative phrasings. Output ONE "
                      "phrasing per line, no numbering, no commentary, no blank lines. The phrasings should "
                      "preserve the user's intent but use different words and sentence structure to maximize the "
                      "chance of matching documents that use varied vocabulary.")
SELF_QUERY_PROMPT = ("You analyze a user's question against a set of attributes describing a corpus of documents. "
                     "Output a JSON object with two keys: `query` (the rewritten search query \u2014 the topic words "
                     "ONLY, with all attribute references stripped out) and `filter` (a flat object mapping "
                     "attribute names to the literal values mentioned in the question, or an empty object if no "
                     "attributes are referenced). Use only the attributes listed; do not invent new ones. Match "
                     "values to the documented types.")


@pytest.fixture
def llm(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


class Space:
    """A vector retriever over a memory store whose embedder maps known texts
    to fixed vectors (others to [0, 0]) and records every text it embeds;
    texts in `failing` raise."""

    def __init__(self, documents=(), vectors=None, failing=()):
        self.vectors, self.failing, self.seen = vectors or {}, set(failing), []
        self.lock = threading.Lock()
        self.embeddings = FunctionEmbeddings(self.embed, dimensions=2)
        self.store = MemoryVectorStore()
        if documents:
            self.store.add([document for document, _ in documents], [vector for _, vector in documents])
        self.retriever = VectorRetriever(self.embeddings, self.store)

    def embed(self, texts):
        with self.lock:
            self.seen.extend(texts)
        if set(texts) & self.failing:
            raise ValueError("embedder down")
        return [self.vectors.get(text, [0.0, 0.0]) for text in texts]


def messages_of(body):
    return [(message["role"], message["content"]) for message in body["messages"]]


def ids(hits):
    return [hit["id"] for hit in hits]


def test_default_prompts_are_exact():
    assert (len(HYDE_PROMPT), len(HYDE_PROMPT.encode())) == (369, 373)
    assert (len(SELF_QUERY_PROMPT), len(SELF_QUERY_PROMPT.encode())) == (479, 481)
    assert len(MULTI_QUERY_PROMPT) == 322


def test_signatures_and_docstrings():
    assert HydeRetriever.__text_signature__ == "(base, llm, include_original=True, system_prompt=None)"
    assert HydeRetriever.retrieve.__text_signature__ == "($self, query, k=4)"
    assert HydeRetriever.generate_hypothetical.__doc__ == (
        "Generate the hypothetical answer without retrieving \u2014 useful for\n"
        "previewing / caching outside the retrieval path.")
    assert MultiQueryRetriever.__text_signature__ == (
        "(base, llm, num_variations=4, include_original=True, system_prompt=None)")
    assert MultiQueryRetriever.generate_queries.__doc__ == (
        "Generate paraphrases without retrieving \u2014 useful for previewing /\n"
        "caching the LLM output outside the retrieval path.")
    assert "OpenAIChat" in MultiQueryRetriever.__doc__ and "k=5" in MultiQueryRetriever.__doc__
    assert SelfQueryRetriever.__text_signature__ == (
        "(embeddings, store, llm, document_contents, attributes, system_prompt=None)")
    assert SelfQueryRetriever.extract_query_and_filter.__doc__ == (
        "Run JUST the LLM extraction step \u2014 preview what the retriever would\n"
        "search for. Returns `{\"query\": str, \"filter\": dict}`.")
    assert SelfQueryRetriever.retrieve.__text_signature__ == "($self, query, k=4)"


# ---- HyDE ----------------------------------------------------------------

# a: near the passage; b: near the question; the other two halfway.
HYDE_DOCUMENTS = [({"content": "alpha", "id": "a"}, [1.0, 0.0]), ({"content": "beta", "id": "b"}, [0.0, 1.0]),
                  ({"content": "c"}, [1.0, 1.0]), ({"content": "zzz", "id": "c"}, [1.0, 1.0])]
HYDE_VECTORS = {"the passage": [1.0, 0.0], "question?": [0.0, 1.0]}


def test_hyde_request_and_search_with_the_passage_then_the_question(fake, llm):
    space = Space(HYDE_DOCUMENTS, HYDE_VECTORS)
    hyde = HydeRetriever(space.retriever, llm)
    fake.script(completion(" \n the passage\t\n"))
    hits = hyde.retrieve("question?")
    [request] = fake.requests()
    body = json.loads(request["body"])
    assert messages_of(body) == [("system", HYDE_PROMPT), ("user", "Question: question?")]
    assert (body["temperature"], body["max_tokens"]) == (0.0, 256)
    assert set(body) <= {"model", "messages", "temperature", "max_tokens", "stream"}
    assert request["body"] == json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert space.seen == ["the passage", "question?"]
    # The passage's 4 hits come first: alpha, the halfway pair, beta at 0. The
    # question's hits are all repeats: beta keeps the score of its first copy.
    contents = [hit["content"] for hit in hits]
    assert contents[0] == "alpha" and sorted(contents[1:3]) == ["c", "zzz"] and contents[3] == "beta"
    assert hits[3]["score"] == 0.0


@pytest.mark.parametrize("include_original, k, expected", [
    (True, 2, ["a", "b"]),
    (False, 1, ["a"]),
    (True, 0, []),
])
def test_hyde_merge_table(fake, llm, include_original, k, expected):
    space = Space(HYDE_DOCUMENTS, HYDE_VECTORS)
    fake.script(completion("the passage"))
    hits = HydeRetriever(space.retriever, llm, include_original).retrieve("question?", k)
    assert ids(hits) == expected
    assert space.seen == (["the passage", "question?"] if include_original else ["the passage"])


def test_hyde_prompt_choice_and_generate_hypothetical(fake, llm):
    space = Space()
    hyde = HydeRetriever(space.retriever, llm, system_prompt="")
    fake.script(completion("  A passage.\n"), completion("again"))
    assert hyde.generate_hypothetical(" q ") == "A passage."
    assert hyde.generate_hypothetical(" q ") == "again"
    first, second = fake.bodies()
    assert messages_of(first) == [("system", ""), ("user", "Question:  q ")] and first == second


def test_hyde_model_failure_is_raised_and_nothing_is_searched(fake, llm):
    space = Space()
    hyde = HydeRetriever(space.retriever, llm)
    fake.script({"status": 500, "body": "down"}, {"status": 500, "body": "down"})
    with pytest.raises(RuntimeError, match=r"^provider error: ") as raised:
        hyde.retrieve("q")
    with pytest.raises(RuntimeError) as again:
        hyde.generate_hypothetical("q")
    assert str(raised.value) == str(again.value) and space.seen == []


def test_hyde_bases(fake, llm):
    space = Space()
    inner = HydeRetriever(space.retriever, llm)
    for base in (space.retriever, Bm25Index(), inner, MultiQueryRetriever(space.retriever, llm)):
        HydeRetriever(base, llm)
    refusal = ("base must be a tarnwick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / "
               "HybridRetriever / ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)")
    ensemble = EnsembleRetriever([Bm25Index(), Bm25Index()])
    for base in (ensemble, object()):
        with pytest.raises(TypeError) as raised:
            HydeRetriever(base, llm)
        assert str(raised.value) == refusal
    with pytest.raises(TypeError) as raised:
        HydeRetriever(ensemble, "not a model")
    assert str(raised.value) == refusal
    with pytest.raises(ValueError):
        HydeRetriever(space.retriever, "not a model")
    with pytest.raises(TypeError, match="include_original"):
        HydeRetriever(ensemble, "not a model", include_original=1)


def test_hyde_over_hyde_asks_twice(fake, llm):
    space = Space()
    outer = HydeRetriever(HydeRetriever(space.retriever, llm, False), llm, False)
    fake.script(completion("first"), completion("second"))
    assert outer.retrieve("q") == []
    assert [messages_of(body)[1][1] for body in fake.bodies()] == ["Question: q", "Question: first"]
    assert space.seen == ["second"]


# ---- multi-query -----------------------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    ("1. alpha\n2) beta\n- alpha\n\n* gamma", ["alpha", "beta", "gamma"]),
    ("\u2022 one\r\n\u2022two", ["one", "\u2022two"]),
    ("- 1. alpha", ["alpha"]),
    ("1. - alpha", ["- alpha"]),
    ("3.\n1.5 litres", ["3.", "1.5 litres"]),
    ("Alpha\nalpha", ["Alpha", "alpha"]),
    ("a\nb\nc\nd\ne\nf", ["a", "b", "c", "d", "e", "f"]),
    (" \n\t\n\n", []),
    ("", []),
    ("1. cats\n2) dogs\n- cats\n\u2022  birds \n\n3.fish\n* ", ["cats", "dogs", "birds", "3.fish", "*"]),
    ("1. cats\r\n2) dogs\r\n- cats\r\n\u2022  birds \r\n\r\n3.fish\r\n* ", ["cats", "dogs", "birds", "3.fish", "*"]),
    ("- \n1. \n7\n8: x", ["-", "1.", "7", "8: x"]),
    ("1. alpha\n2) beta\n- alpha\n\n", ["alpha", "beta"]),
])
def test_generate_queries_parses_the_reply(fake, llm, reply, expected):
    fake.script(completion(reply))
    assert MultiQueryRetriever(Bm25Index(), llm).generate_queries("q") == expected


def test_multi_query_request(fake, llm):
    fake.script(completion("x"), completion("y"), completion("z"))
    MultiQueryRetriever(Bm25Index(), llm, num_variations=3).generate_queries("solar panels")
    MultiQueryRetriever(Bm25Index(), llm, num_variations=0, system_prompt="").generate_queries(" q ")
    MultiQueryRetriever(Bm25Index(), llm, 2, True, None).generate_queries("q")
    (request, *_) = fake.requests()
    first, second, third = fake.bodies()
    assert messages_of(first) == [
        ("system", MULTI_QUERY_PROMPT),
        ("user", "Rewrite the following query into 3 alternative phrasings.\n\nQuery: solar panels")]
    assert (first["temperature"], first["max_tokens"]) == (0.0, 512)
    assert set(first) <= {"model", "messages", "temperature", "max_tokens", "stream"}
    assert request["body"] == json.dumps(first, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert messages_of(second) == [
        ("system", ""), ("user", "Rewrite the following query into 1 alternative phrasings.\n\nQuery:  q ")]
    assert messages_of(third)[0] == ("system", MULTI_QUERY_PROMPT)


def test_multi_query_searches_each_phrasing_once_and_merges(fake, llm):
    documents = [({"content": "cat doc", "id": "shared"}, [1.0, 0.0]), ({"content": "dog doc"}, [0.0, 1.0])]
    space = Space(documents, {"cats": [1.0, 0.0], "dogs": [0.0, 1.0], "felines": [1.0, 0.1]})
    retriever = MultiQueryRetriever(space.retriever, llm)
    fake.script(completion("felines\ncats\n cats \ndogs"))
    hits = retriever.retrieve("cats", 2)
    # The query first and once; the repeat with spaces trims to the query too.
    assert sorted(space.seen) == ["cats", "dogs", "felines"]
    assert sorted(hit["content"] for hit in hits) == ["cat doc", "dog doc"]
    fake.script(completion("felines\ndogs"))
    assert len(retriever.retrieve("cats", 1)) == 1


def test_multi_query_generate_queries_keeps_the_query(fake, llm):
    fake.script(completion("cats\nfelines"))
    assert MultiQueryRetriever(Bm25Index(), llm).generate_queries("cats") == ["cats", "felines"]


def test_multi_query_model_failure(fake, llm):
    space = Space([({"content": "only", "id": "o"}, [1.0, 0.0])], {"q": [1.0, 0.0]})
    fake.script({"status": 500, "body": "down"})
    with pytest.raises(RuntimeError, match=r"^other: multi_query llm: provider error: "):
        MultiQueryRetriever(space.retriever, llm).generate_queries("q")
    for include_original in (True, False):
        fake.script({"status": 500, "body": "down"})
        hits = MultiQueryRetriever(space.retriever, llm, include_original=include_original).retrieve("q")
        assert ids(hits) == ["o"]
    fake.script(completion(" \n\n"))
    assert ids(MultiQueryRetriever(space.retriever, llm, include_original=False).retrieve("q")) == ["o"]
    assert space.seen == ["q", "q", "q"]


def test_multi_query_branch_failures(fake, llm):
    failing = Space(failing={"q", "a", "b"})
    fake.script(completion("a\nb"))
    with pytest.raises(RuntimeError) as raised:
        MultiQueryRetriever(failing.retriever, llm).retrieve("q")
    assert str(raised.value).startswith("other: multi_query: all 3 branches failed (first: ")
    # One failure, two empty answers: the failure is reported, counted once.
    partly = Space(failing={"a"})
    fake.script(completion("a\nb"))
    with pytest.raises(RuntimeError, match=r"^other: multi_query: all 1 branches failed \(first: "):
        MultiQueryRetriever(partly.retriever, llm).retrieve("q")
    # One failure, one branch with documents: the documents.
    found = Space([({"content": "hit", "id": "h"}, [1.0, 0.0])], {"b": [1.0, 0.0]}, failing={"a"})
    fake.script(completion("a\nb"))
    assert ids(MultiQueryRetriever(found.retriever, llm).retrieve("q", 0 + 3)) == ["h"]
    fake.script(completion("a"))
    with pytest.raises(RuntimeError, match="all 1 branches failed"):
        MultiQueryRetriever(found.retriever, llm).retrieve("q", 0)


def test_multi_query_caps_a_flood_of_phrasings(fake, llm):
    space = Space()
    lines = "\n".join(f"phrasing {number}" for number in range(200))
    fake.script(completion(lines))
    assert MultiQueryRetriever(space.retriever, llm, num_variations=2).retrieve("q") == []
    # The query and 4 x 2 phrasings, the first ones of the reply.
    assert sorted(space.seen) == sorted(["q"] + [f"phrasing {number}" for number in range(8)])
    fake.script(completion(lines))
    assert len(MultiQueryRetriever(space.retriever, llm).generate_queries("q")) == 200


def test_multi_query_bases(fake, llm):
    space = Space()
    for base in (space.retriever, Bm25Index(), HybridRetriever([Bm25Index(), Bm25Index()]),
                 MultiQueryRetriever(space.retriever, llm)):
        MultiQueryRetriever(base, llm)
    refusal = ("base must be a tarnWick Retriever (VectorRetriever / Bm25Index / RerankingRetriever / "
               "HybridRetriever / ParentDocumentRetriever / MultiQueryRetriever)")
    for base in (EnsembleRetriever([Bm25Index(), Bm25Index()]), HydeRetriever(space.retriever, llm)):
        with pytest.raises(TypeError) as raised:
            MultiQueryRetriever(base, llm)
        assert str(raised.value) == refusal
    with pytest.raises(OverflowError):
        MultiQueryRetriever(object(), llm, num_variations=-1)


def test_multi_query_over_multi_query_rewrites_each_phrasing(fake, llm):
    space = Space()
    outer = MultiQueryRetriever(MultiQueryRetriever(space.retriever, llm, include_original=False), llm,
                                include_original=False)
    fake.script(completion("one"), completion("two"))
    assert outer.retrieve("q") == []
    assert space.seen == ["two"]


# ---- self-query ------------------------------------------------------------

ATTRIBUTES = [{"name": "year", "description": "The publication year", "type": "integer"},
              {"name": "genre", "description": "Book genre", "type": "string"}]
SCHEMA = ('{"additionalProperties":false,"properties":{"filter":{"additionalProperties":false,"description":'
          '"Attribute filters extracted from the user\'s question. Empty object if no attributes referenced.",'
          '"properties":{"genre":{"description":"Book genre","type":"string"},"year":{"description":'
          '"The publication year","type":"integer"}},"type":"object"},"query":{"description":"The semantic search '
          'query with all attribute references stripped out. If the user\'s question is purely an attribute '
          'lookup, this can be empty.","type":"string"}},"required":["query","filter"],"type":"object"}')


def self_query(llm, space=None, attributes=ATTRIBUTES, **kwargs):
    space = space or Space()
    return SelfQueryRetriever(space.embeddings, space.store, llm, "Book reviews", attributes, **kwargs)


def answer(value):
    return completion(value if isinstance(value, str) else json.dumps(value))


def test_self_query_request(fake, llm):
    fake.script(answer({"query": "thrillers", "filter": {}}))
    assert self_query(llm).extract_query_and_filter("thrillers from 2019") == {"query": "thrillers", "filter": {}}
    [request] = fake.requests()
    body = json.loads(request["body"])
    assert messages_of(body) == [("system", SELF_QUERY_PROMPT), (
        "user", "Document contents: Book reviews\n\nAttributes:\n  - year (integer): The publication year\n"
                "  - genre (string): Book genre\n\nUser question: thrillers from 2019")]
    assert (body["temperature"], body["max_tokens"]) == (0.0, 512)
    assert request["body"] == json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert ('"response_format":{"json_schema":{"name":"SelfQueryExtraction","schema":' + SCHEMA +
            ',"strict":true},"type":"json_schema"}') in request["body"]


def test_self_query_prompt_without_attributes_and_with_repeats(fake, llm):
    fake.script(answer({}), answer({}))
    self_query(llm, attributes=[], system_prompt="").extract_query_and_filter(" q ")
    repeated = [{"name": "year", "description": "first", "type": "string"},
                {"name": "year", "description": "second", "type": "integer"}]
    self_query(llm, attributes=repeated).extract_query_and_filter("q")
    empty, twice = fake.bodies()
    assert messages_of(empty) == [("system", ""), ("user", "Document contents: Book reviews\n\nAttributes:\n\n"
                                                            "User question:  q ")]
    assert empty["response_format"]["json_schema"]["schema"]["properties"]["filter"]["properties"] == {}
    assert "  - year (string): first\n  - year (integer): second\n" in messages_of(twice)[1][1]
    assert twice["response_format"]["json_schema"]["schema"]["properties"]["filter"]["properties"] == {
        "year": {"description": "second", "type": "integer"}}


@pytest.mark.parametrize("reply, expected", [
    ({"query": "thrillers", "filter": {"year": 2019, "genre": None}}, {"query": "thrillers", "filter": {"year": 2019}}),
    ({"query": "", "filter": {}}, {"query": "", "filter": {}}),
    ({"query": 42, "filter": []}, {"query": "", "filter": {}}),
    ({"query": "  "}, {"query": "  ", "filter": {}}),
    (["x"], {"query": "", "filter": {}}),
    ({"query": "q", "filter": "genre"}, {"query": "q", "filter": {}}),
    # Only declared attributes with a string, number or boolean survive.
    ({"query": "q", "filter": {"tenant": "acme", "owner": "me", "genre": "noir"}},
     {"query": "q", "filter": {"genre": "noir"}}),
    ({"query": "q", "filter": {"year": {"$gte": 2000}, "genre": ["a"], "$or": [{"genre": "a"}]}},
     {"query": "q", "filter": {}}),
    ({"query": "q", "filter": {"year": 2.5, "genre": True}}, {"query": "q", "filter": {"year": 2.5, "genre": True}}),
])
def test_self_query_answer_table(fake, llm, reply, expected):
    fake.script(answer(reply))
    result = self_query(llm).extract_query_and_filter("question")
    assert result == expected and list(result) == ["query", "filter"]


@pytest.mark.parametrize("reply, message", [
    ("", "other: structured output: model returned empty content for schema `SelfQueryExtraction`"),
    ("not json", "other: structured output: model returned non-JSON for schema `SelfQueryExtraction`: "),
])
def test_self_query_bad_replies(fake, llm, reply, message):
    space = Space()
    retriever = self_query(llm, space)
    fake.script(answer(reply), answer(reply))
    with pytest.raises(RuntimeError) as raised:
        retriever.extract_query_and_filter("q")
    assert str(raised.value).startswith(message)
    with pytest.raises(RuntimeError) as again:
        retriever.retrieve("q")
    assert str(again.value) == str(raised.value) and space.seen == []


BOOKS = [({"content": "a noir thriller", "id": "noir", "metadata": {"genre": "thriller", "tenant": "acme"}}, [1.0, 0.0]),
         ({"content": "a cosy romance", "id": "cosy", "metadata": {"genre": "romance", "tenant": "other"}}, [1.0, 0.0])]


@pytest.mark.parametrize("reply, searched, expected", [
    ({"query": "dark books", "filter": {"genre": "thriller"}}, "dark books", ["noir"]),
    ({"query": "   ", "filter": {"genre": "romance"}}, "books please", ["cosy"]),
    ({"query": "", "filter": {}}, "books please", ["noir", "cosy"]),
    (["x"], "books please", ["noir", "cosy"]),
    # An undeclared key never reaches the store: the search runs unfiltered.
    ({"query": "dark books", "filter": {"tenant": "acme", "genre": None}}, "dark books", ["noir", "cosy"]),
])
def test_self_query_filter_reaches_the_store(fake, llm, reply, searched, expected):
    space = Space(BOOKS, {"dark books": [1.0, 0.0], "books please": [1.0, 0.0]})
    fake.script(answer(reply))
    hits = self_query(llm, space).retrieve("books please", 5)
    assert space.seen == [searched]
    assert sorted(ids(hits)) == sorted(expected)


TYPED = [({"content": "old", "id": "old", "metadata": {"year": 2019, "ok": True, "rating": 4.0}}, [1.0, 0.0]),
         ({"content": "new", "id": "new", "metadata": {"year": 2021, "ok": False, "rating": 4.5}}, [1.0, 0.0])]


@pytest.mark.parametrize("filter_, expected", [
    ({"year": 2019}, ["old"]),
    ({"year": 2019.0}, ["old"]),
    ({"year": 2020}, []),
    ({"genre": True}, []),
    ({"ok": True}, ["old"]),
    ({"rating": 4}, ["old"]),
    ({"rating": 4.5, "ok": False}, ["new"]),
])
def test_self_query_typed_values_match_metadata_held_as_text(fake, llm, filter_, expected):
    attributes = ATTRIBUTES + [{"name": "ok", "description": "Approved", "type": "boolean"},
                               {"name": "rating", "description": "Stars", "type": "number"}]
    space = Space(TYPED, {"q": [1.0, 0.0]})
    fake.script(answer({"query": "q", "filter": filter_}))
    assert sorted(ids(self_query(llm, space, attributes=attributes).retrieve("q", 5))) == expected


def test_self_query_k_zero_and_default_k(fake, llm):
    space = Space([({"content": f"book {number}"}, [1.0, 0.0]) for number in range(6)], {"x": [1.0, 0.0]})
    fake.script(answer({"query": "x"}), answer({"query": "x"}))
    retriever = self_query(llm, space)
    assert retriever.retrieve("q", 0) == []
    assert len(retriever.retrieve("q")) == 4


@pytest.mark.parametrize("arguments, error, message", [
    (dict(attributes=(1,)), TypeError, "attributes"),
    (dict(attributes=[1]), TypeError, "each attribute must be a dict"),
    (dict(attributes=[{"name": "y"}]), ValueError, "attribute missing 'description'"),
    (dict(attributes=[{"description": "d", "type": "t"}]), ValueError, "attribute missing 'name'"),
    (dict(attributes=[{"name": "y", "description": "d"}]), ValueError, "attribute missing 'type'"),
    (dict(attributes=[{"name": "year", "description": "Publication year", "type": 2024}]), TypeError, "int"),
    (dict(store=object(), attributes=[1]), TypeError, "store must be a tarnWick VectorStore type"),
    (dict(embeddings=object()), TypeError, "embeddings must be a tarnWick Embeddings type"),
    (dict(document_contents=3, attributes=(1,)), TypeError, "document_contents"),
    (dict(llm=object()), ValueError, "model must be"),
])
def test_self_query_constructor_errors(llm, arguments, error, message):
    space = Space()
    given = dict(embeddings=space.embeddings, store=space.store, llm=llm, document_contents="Books",
                 attributes=ATTRIBUTES)
    given.update(arguments)
    with pytest.raises(error) as raised:
        SelfQueryRetriever(**given)
    assert message in str(raised.value)
    if message.startswith(("store", "embeddings", "each")):
        assert str(raised.value) == message


def test_self_query_accepts_list_and_dict_subclasses(fake, llm):
    class Attributes(list):
        pass

    class Attribute(dict):
        pass

    retriever = self_query(llm, attributes=Attributes([Attribute(name="genre", description="Genre", type="string",
                                                                 extra=1)]))
    fake.script(answer({"query": "q", "filter": {"genre": "x"}}))
    assert retriever.extract_query_and_filter("q") == {"query": "q", "filter": {"genre": "x"}}
