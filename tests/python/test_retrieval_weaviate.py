"""tarnwick.retrieval.WeaviateVectorStore: the exact requests and GraphQL
texts against the scriptable fake (every query parsed by graphql-core), and
the store's behaviour against the Weaviate fake (tests/fakes/weaviate_server.py)."""
import json
import uuid

import graphql
import pytest
from graphql.utilities import value_from_ast_untyped

from fake_servers import FakeServer
from test_retrieval_parents import Recorder
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import MemoryDocStore, ParentDocumentRetriever, VectorRetriever, WeaviateVectorStore
from tarnwick.splitters import RecursiveCharacterSplitter

SUCCESS = {"result": {"status": "SUCCESS"}}
NOWHERE = "http://127.0.0.1:9"


def object_id(class_name, doc_id):
    return str(uuid.uuid5(uuid.uuid5(uuid.NAMESPACE_OID, class_name), doc_id))


def get_field(query):
    """The class field of a Get query, as graphql-core parses it."""
    document = graphql.parse(query)
    root = document.definitions[0].selection_set.selections[0]
    assert root.name.value == "Get"
    return root.selection_set.selections[0]


def where_of(query):
    arguments = {a.name.value: value_from_ast_untyped(a.value) for a in get_field(query).arguments}
    return arguments.get("where")


@pytest.fixture
def fake():
    with FakeServer("http_fake.py") as server:
        yield server


@pytest.fixture
def weaviate():
    with FakeServer("weaviate_server.py") as server:
        yield server


def test_class_surface_and_constructor_arguments():
    assert WeaviateVectorStore.__text_signature__ == "(url, class, api_key=None, timeout_s=30)"
    doc = WeaviateVectorStore.__doc__
    assert doc.startswith("Weaviate remote VectorStore over the REST and GraphQL v1 API")
    assert "version-5 UUIDs" in doc and "ensure_class()" in doc and '"topic"' in doc
    assert WeaviateVectorStore.ensure_class.__text_signature__ == "($self)"
    assert "vectorizer" in WeaviateVectorStore.ensure_class.__doc__
    assert WeaviateVectorStore.similarity_search.__text_signature__ == "($self, query_embedding, k=4, filter=None)"
    assert not hasattr(WeaviateVectorStore, "__len__")
    WeaviateVectorStore(NOWHERE, "Article")
    WeaviateVectorStore(NOWHERE, **{"class": "Article_2"})
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'class'"):
        WeaviateVectorStore(NOWHERE)
    with pytest.raises(TypeError, match=r"^argument 'class': 'int' object cannot be converted to 'PyString'$"):
        WeaviateVectorStore(NOWHERE, 5)
    for name in ["", "article", "_Article", "Art icle", "Art-icle", 'A") { x', "Ärticle", "A\n"]:
        with pytest.raises(ValueError, match=r"^class must match \^\[A-Z\]\[_0-9A-Za-z\]\*\$$"):
            WeaviateVectorStore(NOWHERE, name)
    with pytest.raises(ValueError, match=r"^timeout_s must be at least 1$"):
        WeaviateVectorStore(NOWHERE, "Article", timeout_s=0)
    with pytest.raises(TypeError, match=r"^argument 'timeout_s': "):
        WeaviateVectorStore(NOWHERE, "Article", timeout_s=None)
    with pytest.raises(OverflowError):
        WeaviateVectorStore(NOWHERE, "Article", timeout_s=-1)
    store = WeaviateVectorStore(NOWHERE, "Article")
    with pytest.raises(TypeError, match=r"^argument 'docs': 'tuple' object cannot be converted to 'PyList'$"):
        store.add(({"content": "a"},), [[1.0]])
    with pytest.raises(TypeError, match=r"^Can't extract `str` to `Vec`$"):
        store.add([{"content": "a"}], ["abc"])
    with pytest.raises(TypeError, match=r"^argument 'query_embedding': Can't extract `str` to `Vec`$"):
        store.similarity_search("text")
    with pytest.raises(TypeError, match=r"^argument 'ids': Can't extract `str` to `Vec`$"):
        store.delete("abc")
    with pytest.raises(TypeError, match=r"^argument 'filter': 'list' object cannot be converted to 'PyDict'$"):
        store.similarity_search([1.0], filter=[])
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=3 embs=2$"):
        store.add([{"content": "a"}] * 3, [[1.0], (2.0,)])


def test_requests_and_queries_are_exact(fake):
    fake.script([{"status": 200, "json": {}}, {"status": 200, "json": [SUCCESS, SUCCESS]},
                 {"status": 200, "json": {"data": {"Get": {"Article": []}}}},
                 {"status": 200, "json": {"data": {"Get": {"Article": []}}}},
                 {"status": 200, "json": {"data": {"Get": {"Article": []}}}},
                 {"status": 200, "json": {"data": {"Get": {"Article": []}}}},
                 {"status": 204}, {"status": 404}])
    store = WeaviateVectorStore(fake.url + "//", "Article", api_key="k3y")
    store.ensure_class()
    ids = store.add([{"content": "x", "id": "a", "metadata": {"tags": ["a", "b"], "n": 2}}, {"content": "y"}],
                    [[0.1, 1.0], [-3.0, 1e-7]])
    assert ids[0] == object_id("Article", "a") == "d9b24369-e3a1-5348-bd2a-19ee393f6b23"
    assert uuid.UUID(ids[1]).version == 4
    store.similarity_search([0.1, 1.0, -3.0], filter={"topic": "sports"})
    store.similarity_search([0.5], k=0, filter={"year": 2020, "archived": False})
    store.similarity_search([0.5], k=2, filter={})
    store.similarity_search([1e-7])
    store.delete([ids[0], "a b/c"])
    requests = fake.requests()
    assert [(r["method"], r["path"]) for r in requests] == [
        ("POST", "/v1/schema"), ("POST", "/v1/batch/objects")] + [("POST", "/v1/graphql")] * 4 + [
        ("DELETE", f"/v1/objects/Article/{ids[0]}"), ("DELETE", "/v1/objects/Article/a%20b%2Fc")]
    assert requests[0]["body"] == ('{"class":"Article","properties":[{"dataType":["text"],"name":"__content"},'
                                   '{"dataType":["text"],"name":"__metadata"}],"vectorizer":"none"}')
    assert requests[1]["body"] == (
        '{"objects":[{"class":"Article","id":"%s","properties":{"__content":"x",'
        '"__metadata":"{\\"n\\":\\"2\\",\\"tags\\":\\"[\'a\', \'b\']\\"}","n":"2","tags":"[\'a\', \'b\']"},'
        '"vector":[0.10000000149011612,1.0]},'
        '{"class":"Article","id":"%s","properties":{"__content":"y","__metadata":"{}"},'
        '"vector":[-3.0,1.0000000116860974e-7]}]}' % tuple(ids))
    queries = [json.loads(r["body"])["query"] for r in requests[2:6]]
    tail = " ) { __content __metadata _additional { id distance } } } }"
    assert queries == [
        '{ Get { Article( nearVector: { vector: [0.1,1,-3] }, limit: 4, '
        'where: {operator:Equal,path:["topic"],valueString:"sports"}' + tail,
        '{ Get { Article( nearVector: { vector: [0.5] }, limit: 0, where: {operands:['
        '{operator:Equal,path:["archived"],valueString:"False"},'
        '{operator:Equal,path:["year"],valueString:"2020"}],operator:And}' + tail,
        '{ Get { Article( nearVector: { vector: [0.5] }, limit: 2, where: {operands:[],operator:And}' + tail,
        '{ Get { Article( nearVector: { vector: [0.0000001] }, limit: 4' + tail,
    ]
    for query in queries:
        get_field(query)  # every query parses
    for request in requests:
        headers = {name.lower(): value for name, value in request["headers"]}
        assert headers["authorization"] == "Bearer k3y"
    fake.reset()
    fake.script([{"status": 200, "json": {}}] * 2)
    WeaviateVectorStore(fake.url, "Article", api_key="").ensure_class()
    WeaviateVectorStore(fake.url, "Article").ensure_class()
    # An empty key is still a key (a server reads the header's value trimmed).
    assert [{n.lower(): v for n, v in r["headers"]}.get("authorization") for r in fake.requests()] == ["Bearer", None]


HOSTILE = ['"', '\\', '"}) { x }', "../../v1/schema", "a\nb\tc\u0001", "}{", "é ✓ 😀", '\\"', "#", "\u2028", ""]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_filter_keys_and_values_stay_inside_their_literals(fake, text):
    fake.script([{"status": 200, "json": {"data": {"Get": {"Article": []}}}}] * 2)
    store = WeaviateVectorStore(fake.url, "Article")
    store.similarity_search([1.0], filter={text: text})
    store.similarity_search([1.0], filter={"k": text, text + "2": "v"})
    one, two = [json.loads(r["body"])["query"] for r in fake.requests()]
    assert where_of(one) == {"operator": "Equal", "path": [text], "valueString": text}
    assert where_of(two) == {"operator": "And", "operands": sorted(
        [{"operator": "Equal", "path": ["k"], "valueString": text},
         {"operator": "Equal", "path": [text + "2"], "valueString": "v"}], key=lambda c: c["path"][0])}
    assert [s.name.value for s in get_field(one).selection_set.selections] == ["__content", "__metadata",
                                                                               "_additional"]


def test_failures_name_the_step_and_carry_the_status(fake):
    store = WeaviateVectorStore(fake.url, "Article")
    cases = [
        (store.ensure_class, [{"status": 401, "body": "who"}], "other: weaviate ensure_class 401 Unauthorized: who"),
        (store.ensure_class, [{"status": 422, "body": "exists"}, {"status": 200, "json": {"class": "Article"}}], None),
        # A 422 that did not leave the class on the server is a failure.
        (store.ensure_class, [{"status": 422, "body": "bad schema"}, {"status": 404, "body": ""}],
         "other: weaviate ensure_class 422 Unprocessable Entity: bad schema"),
        (lambda: store.add([{"content": "a"}], [[1.0]]), [{"status": 500, "body": "boom"}],
         "other: weaviate batch 500 Internal Server Error: boom"),
        (lambda: store.add([{"content": "a"}], [[1.0]]), [{"status": 200, "json": {"not": "a list"}}],
         "other: weaviate batch decode: invalid type: map, expected a sequence"),
        (lambda: store.add([{"content": "a"}, {"content": "b"}], [[1.0], [2.0]]), [{"status": 200, "json": [SUCCESS]}],
         "other: weaviate batch: 1 reply entries for 2 objects"),
        (lambda: store.add([{"content": "a"}, {"content": "b"}], [[1.0], [2.0]]),
         [{"status": 200, "json": [SUCCESS, {"result": {"errors": {"error": [{"message": "no"}]}, "status": "FAILED"}}]}],
         'other: weaviate batch object 1 failed: {"error":[{"message":"no"}]}'),
        (lambda: store.add([{"content": "a"}], [[1.0]]), [{"status": 200, "json": [{"result": {}}]}],
         'other: weaviate batch object 0 failed: status is not "SUCCESS"'),
        (lambda: store.add([{"content": "a"}], [[1.0]]), [{"status": 200, "json": [{"id": "x"}]}],
         "other: weaviate batch object 0 failed: no result"),
        (lambda: store.similarity_search([1.0]), [{"status": 500, "body": "down"}], "other: weaviate search: down"),
        (lambda: store.delete(["a"]), [{"status": 503, "body": "y" * 5000}],
         "other: weaviate delete 503 Service Unavailable: " + "y" * 1024 + "... [cut: body longer than 1024 bytes]"),
        (lambda: store.similarity_search([1.0]), [{"status": 200, "json": {"errors": [{"message": "bad"}]}}],
         'other: weaviate graphql error: [{"message":"bad"}]'),
        (lambda: store.similarity_search([1.0]), [{"status": 200, "json": {"data": {"Get": {}}}}],
         "other: weaviate search decode: the reply has no list at data.Get.Article"),
        (lambda: store.similarity_search([1.0]), [{"status": 200, "body": "{"}], "other: weaviate search decode: "),
        (lambda: store.delete(["a", "b", "c"]), [{"status": 404}, {"status": 500, "body": "x"}],
         "other: weaviate delete 500 Internal Server Error: x"),
        (lambda: store.similarity_search([1.0]), [{"status": 307, "headers": {"Location": NOWHERE}, "body": "m"}],
         "other: weaviate search: m"),
    ]
    sent = 0
    for call, replies, message in cases:
        fake.reset()
        fake.script(replies)
        if message is None:
            call()
        else:
            with pytest.raises(RuntimeError) as failure:
                call()
            assert str(failure.value).startswith(message), (str(failure.value), message)
        assert len(fake.requests()) == len(replies)  # nothing after a failure, no redirect followed
    fake.reset()
    fake.script([{"status": 200, "json": {"errors": [], "data": {"Get": {"Article": [
        {"__content": "t", "__metadata": '{"k":"v"}', "_additional": {"id": "i", "distance": 0.25}},
        7, {"__content": 5, "other": [1]}]}}}}])
    assert store.similarity_search([1.0]) == [
        {"content": "t", "id": "i", "score": 0.75, "metadata": {"k": "v"}},
        {"content": "", "metadata": {}}, {"content": "", "metadata": {"other": "[1]"}}]
    with pytest.raises(RuntimeError, match=r"^other: weaviate search: "):
        WeaviateVectorStore(NOWHERE, "Article", timeout_s=5).similarity_search([1.0])


def test_a_search_gives_at_most_k_and_refuses_distances_beyond_f32(fake):
    hits = [{"__content": str(index), "_additional": {"id": str(index), "distance": 0.5}} for index in range(1000)]
    fake.script([{"status": 200, "json": {"data": {"Get": {"Article": hits}}}},
                 {"status": 200, "body": '{"data": {"Get": {"Article": [{"_additional": {"distance": 1e300}}]}}}'}])
    store = WeaviateVectorStore(fake.url, "Article")
    assert [hit["content"] for hit in store.similarity_search([1.0], k=3)] == ["0", "1", "2"]
    with pytest.raises(RuntimeError, match=r"^other: weaviate search decode: distance 1e\+?300 is beyond the range"):
        store.similarity_search([1.0], k=3)


def test_refused_before_sending(fake):
    store = WeaviateVectorStore(fake.url, "Article")
    for bad_ids in [["ok", ".."], ["."], [""]]:
        with pytest.raises(RuntimeError, match=r"^invalid input: weaviate delete: id .* is not a path segment$"):
            store.delete(bad_ids)
    with pytest.raises(RuntimeError, match=r"^invalid input: weaviate batch: embedding 0 holds a component"):
        store.add([{"content": "a"}], [[float("nan")]])
    with pytest.raises(RuntimeError, match=r"^invalid input: weaviate search: the query embedding holds"):
        store.similarity_search([float("inf")])
    store.delete([])
    assert fake.requests() == []


def test_add_search_replace_and_delete_on_the_fake_server(weaviate):
    store = WeaviateVectorStore(weaviate.url, "Article")
    store.ensure_class()
    store.ensure_class()  # 422, and the class is there
    ids = store.add([{"content": "cats", "id": "c", "metadata": {"topic": "pets", "year": 2024}},
                     {"content": "stocks", "id": "s", "metadata": {"topic": "money"}}, {"content": "dogs"}],
                    [[1.0, 0.0], [0.0, 1.0], [0.8, 0.6]])
    assert ids[:2] == [object_id("Article", "c"), object_id("Article", "s")]
    hits = store.similarity_search([1.0, 0.0], k=2)
    assert [(h["content"], h["id"]) for h in hits] == [("cats", ids[0]), ("dogs", ids[2])]
    assert hits[0]["metadata"] == {"topic": "pets", "year": "2024"} and hits[0]["score"] == pytest.approx(1.0)
    assert hits[1]["score"] == pytest.approx(0.8)
    assert [h["content"] for h in store.similarity_search([1.0, 0.0], filter={"topic": "money"})] == ["stocks"]
    assert [h["content"] for h in store.similarity_search([1.0, 0.0], filter={"year": 2024, "topic": "pets"})] == [
        "cats"]
    assert store.add([{"content": "kittens", "id": "c"}], [[1.0, 0.0]]) == [ids[0]]
    assert [h["content"] for h in store.similarity_search([1.0, 0.0], k=10)] == ["kittens", "dogs", "stocks"]
    store.delete([ids[0], ids[0], "c"])  # gone already, or never an object id: 404 counts as done
    assert [h["content"] for h in store.similarity_search([1.0, 0.0], k=10)] == ["dogs", "stocks"]
    # A key that cannot be a property is kept in the stored map only.
    odd = store.add([{"content": "page", "metadata": {"content-type": "text/html", "lang": "en"}}], [[0.6, 0.8]])
    assert store.similarity_search([0.6, 0.8], k=1) == [
        {"content": "page", "id": odd[0], "score": pytest.approx(1.0), "metadata": {"content-type": "text/html",
                                                                                     "lang": "en"}}]
    store.delete(odd)
    with pytest.raises(RuntimeError, match=r"^other: weaviate batch object 1 failed: .*vector with length 3"):
        store.add([{"content": "ok"}, {"content": "wide"}], [[1.0, 0.0], [1.0, 0.0, 0.0]])


def test_retrievers_over_the_store(weaviate):
    store = WeaviateVectorStore(weaviate.url, "Pets")
    store.ensure_class()
    store.add([{"content": "cat"}, {"content": "dog"}], [[1.0, 0.0], [0.0, 1.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts],
                                    dimensions=2)
    assert [doc["content"] for doc in VectorRetriever(embeddings, store).retrieve("a cat", 1)] == ["cat"]

    children = WeaviateVectorStore(weaviate.url, "Children")
    children.ensure_class()
    parents = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=20, chunk_overlap=0), children,
                                      Recorder().embeddings(), MemoryDocStore())
    text = "Cats purr softly. Cats nap in the sun all day long."
    for _ in range(2):  # indexing again replaces the children
        parents.index_documents([{"id": "cats", "content": text}, {"id": "dogs", "content": "Dogs bark. Dogs run."}])
    assert [doc["id"] for doc in parents.retrieve("cats nap", 1)] == ["cats"]
    stored = children.similarity_search([1.0] * 64, k=100)
    assert len(stored) == len({doc["id"] for doc in stored})
    assert sorted({doc["metadata"]["__parent_id"] for doc in stored}) == ["cats", "dogs"]


def post_json(url, body):
    import urllib.request

    request = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        return json.loads(reply.read())


def self_query(store, fake, filter_, calls=1):
    """A self-query retriever over `store` whose model answers `filter_` `calls` times."""
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import SelfQueryRetriever

    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    fake.script([completion(json.dumps({"query": "q", "filter": filter_}))] * calls)
    llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    attributes = [{"name": key, "description": key, "type": "integer"} for key in filter_]
    return SelfQueryRetriever(embeddings, store, llm, "Notes", attributes)


# Metadata from Python is held as text, so "year" is a text property; "pages"
# is a number property written by another client.
@pytest.mark.parametrize("key, value, expected", [
    ("year", 2024, ["n"]), ("year", 2024.0, ["n"]), ("year", True, ["flag"]), ("year", 2025, []),
    ("pages", 12, ["other"]), ("pages", 12.0, ["other"]), ("pages", 13, []),
])
def test_a_self_query_filter_of_typed_values_meets_each_property_by_its_type(weaviate, fake, key, value, expected):
    store = WeaviateVectorStore(weaviate.url, "Typed")
    store.ensure_class()
    store.add([{"content": "n", "metadata": {"year": 2024}}, {"content": "flag", "metadata": {"year": True}}],
              [[1.0, 0.0], [1.0, 0.0]])
    other = {"class": "Typed", "id": str(uuid.uuid4()), "vector": [1.0, 0.0],
             "properties": {"__content": "other", "__metadata": "{}", "pages": 12}}
    assert post_json(weaviate.url + "/v1/batch/objects", {"objects": [other]})[0]["result"]["status"] == "SUCCESS"
    hits = self_query(store, fake, {key: value}).retrieve("q", 5)
    assert sorted(hit["content"] for hit in hits) == expected


def test_the_fake_refuses_a_value_member_of_another_type_as_the_server_does(weaviate):
    store = WeaviateVectorStore(weaviate.url, "Strict")
    store.ensure_class()
    store.add([{"content": "n", "metadata": {"year": 2024}}], [[1.0, 0.0]])
    query = '{ Get { Strict( nearVector: { vector: [1,0] }, where: {operator:Equal,path:["year"],valueInt:2024} ) ' \
            '{ __content } } }'
    reply = post_json(weaviate.url + "/v1/graphql", {"query": query})
    assert reply == {"data": {"Get": {"Strict": None}}, "errors": [{
        "locations": [{"column": 9, "line": 1}], "path": ["Get", "Strict"],
        "message": 'invalid \'where\' filter: data type filter cannot use "valueInt" on type "text", '
                   'use "valueText" instead'}]}


def test_first_typed_searches_from_many_threads_at_once_each_meet_the_property_by_its_type(weaviate, fake):
    import threading

    store = WeaviateVectorStore(weaviate.url, "Busy")
    store.ensure_class()
    store.add([{"content": "n", "metadata": {"year": 2024}}], [[1.0, 0.0]])
    other = {"class": "Busy", "id": str(uuid.uuid4()), "vector": [1.0, 0.0],
             "properties": {"__content": "other", "__metadata": "{}", "year": "2024", "pages": 12}}
    assert post_json(weaviate.url + "/v1/batch/objects", {"objects": [other]})[0]["result"]["status"] == "SUCCESS"
    threads = 8
    # A text property and a number property in one filter, both read from
    # the schema by whichever thread gets there first.
    retriever = self_query(store, fake, {"year": 2024, "pages": 12}, calls=threads * 3)
    start = threading.Barrier(threads)
    found, failures = [], []

    def search():
        start.wait()
        try:
            for _ in range(3):
                found.append(sorted(hit["content"] for hit in retriever.retrieve("q", 5)))
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(failure)

    workers = [threading.Thread(target=search) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []
    assert found == [["other"]] * (threads * 3)
    schema_reads = [r for r in weaviate.requests() if r["method"] == "GET" and r["path"] == "/v1/schema/Busy"]
    assert 1 <= len(schema_reads) <= threads


def test_a_failed_schema_read_fails_the_search_by_its_step_and_is_read_again_next_time(fake):
    with FakeServer("http_fake.py") as server:
        store = WeaviateVectorStore(server.url, "Article")
        server.script([{"status": 503, "body": "busy"},
                       {"status": 200, "json": {"class": "Article", "properties": [
                           {"name": "pages", "dataType": ["number"]}]}},
                       {"status": 200, "json": {"data": {"Get": {"Article": []}}}}])
        retriever = self_query(store, fake, {"pages": 12}, calls=2)
        with pytest.raises(RuntimeError, match=r"^other: weaviate schema 503 Service Unavailable: busy"):
            retriever.retrieve("q", 5)
        assert retriever.retrieve("q", 5) == []
        requests = server.requests()
        assert [(r["method"], r["path"]) for r in requests] == [
            ("GET", "/v1/schema/Article"), ("GET", "/v1/schema/Article"), ("POST", "/v1/graphql")]
        assert 'where: {operator:Equal,path:["pages"],valueNumber:12}' in json.loads(requests[2]["body"])["query"]
