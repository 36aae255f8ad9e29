"""tarnwick.retrieval.ChromaVectorStore: the exact requests against the
scriptable fake, and the store's behaviour against a real Chroma server
(chromadb 0.5.23, the v1 HTTP interface)."""
import json
import math
import re

import pytest

from fake_servers import FakeServer
from store_servers import chroma_server
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import ChromaVectorStore, VectorRetriever
from tarnwick.retrieval import MemoryDocStore, MultiVectorRetriever, ParentDocumentRetriever, TimeWeightedRetriever
from tarnwick.splitters import RecursiveCharacterSplitter
from test_retrieval_parents import DIMENSIONS, PARENTS, hashed

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture(scope="module")
def chroma():
    with chroma_server() as url:
        yield url


@pytest.fixture
def fake():
    with FakeServer("http_fake.py") as server:
        yield server


def created(collection_id="c1"):
    return {"status": 200, "json": {"id": collection_id, "name": "notes"}}


def test_class_surface_and_constructor_arguments():
    assert ChromaVectorStore.__text_signature__ == (
        '(url, collection, tenant="default_tenant", database="default_database", timeout_s=30)')
    assert ChromaVectorStore.__doc__ == (
        "ChromaDB remote VectorStore (HTTP v1 API). Lazy collection creation on\n"
        "first add/search/delete. Tenant + database default to chroma's startup\n"
        "defaults; override for multi-tenant isolation.\n"
        "The v1 API is served by Chroma releases before 1.0 (tested with 0.5.23).")
    assert ChromaVectorStore.add.__text_signature__ == "($self, docs, embeddings)"
    assert ChromaVectorStore.add.__doc__ is None
    assert ChromaVectorStore.similarity_search.__text_signature__ == "($self, query_embedding, k=4, filter=None)"
    assert not hasattr(ChromaVectorStore, "__len__")
    # Construction sends nothing: no server is needed.
    ChromaVectorStore("http://127.0.0.1:9", "notes")
    with pytest.raises(TypeError, match=r"^argument 'tenant': 'NoneType' object cannot be converted to 'PyString'$"):
        ChromaVectorStore("http://127.0.0.1:9", "notes", tenant=None)
    # The HTTP client reads 0 as "no bound", which is not what 0 seconds says.
    with pytest.raises(ValueError, match=r"^timeout_s must be at least 1$"):
        ChromaVectorStore("http://127.0.0.1:9", "notes", timeout_s=0)
    with pytest.raises(OverflowError):
        ChromaVectorStore("http://127.0.0.1:9", "notes", timeout_s=-1)


def test_requests_are_exact_and_the_collection_is_created_once(fake):
    fake.script([created("c/1"), {"status": 200, "json": True},
                 {"status": 200, "json": {"ids": [[]]}}, {"status": 200, "json": {"ids": [[]]}},
                 {"status": 200, "json": {}}])
    store = ChromaVectorStore(fake.url + "//", "notes", tenant="a b&c", database="d?e")
    ids = store.add([{"content": "hi"}, {"content": "yo", "id": "", "metadata": {"lang": "en"}}], [[0.5], [1.0]])
    assert UUID.match(ids[0]) and ids[1] == ""
    store.similarity_search([0.5, 1.0], k=4, filter={"lang": "en"})
    store.similarity_search([0.5], k=2, filter={"year": 2024, "lang": "en"})
    store.delete(["a", 'q"uote'])
    requests = fake.requests()
    assert [(r["method"], r["path"]) for r in requests] == [
        ("POST", "/api/v1/collections?tenant=a%20b%26c&database=d%3Fe"),
        ("POST", "/api/v1/collections/c%2F1/upsert"),
        ("POST", "/api/v1/collections/c%2F1/query"),
        ("POST", "/api/v1/collections/c%2F1/query"),
        ("POST", "/api/v1/collections/c%2F1/delete"),
    ]
    assert [r["body"] for r in requests] == [
        '{"get_or_create":true,"name":"notes"}',
        '{"documents":["hi","yo"],"embeddings":[[0.5],[1.0]],"ids":["%s",""],'
        '"metadatas":[{"source":"tarnwick"},{"lang":"en"}]}' % ids[0],
        '{"include":["documents","metadatas","distances"],"n_results":4,"query_embeddings":[[0.5,1.0]],'
        '"where":{"lang":{"$eq":"en"}}}',
        '{"include":["documents","metadatas","distances"],"n_results":2,"query_embeddings":[[0.5]],'
        '"where":{"$and":[{"lang":{"$eq":"en"}},{"year":{"$eq":"2024"}}]}}',
        '{"ids":["a","q\\"uote"]}',
    ]
    assert all(["Content-Type", "application/json"] in request["headers"] for request in requests)


def test_nothing_is_sent_for_empty_or_refused_calls(fake):
    store = ChromaVectorStore(fake.url, "notes")
    assert store.add([], []) == []
    store.delete([])
    with pytest.raises(RuntimeError, match=r"^other: chroma add: docs.len\(\)=2 != embeddings.len\(\)=1$"):
        store.add([{"content": "a"}, {"content": "b"}], [[1.0]])
    with pytest.raises(RuntimeError, match=r"^invalid input: chroma add: embedding 0 holds a component that is not finite$"):
        store.add([{"content": "a"}], [[math.nan]])
    with pytest.raises(RuntimeError, match=r"^invalid input: chroma query: the query embedding holds a component"):
        store.similarity_search([math.inf])
    with pytest.raises(RuntimeError, match=r"^invalid input: chroma filter: key \"\$or\" begins with '\$'$"):
        store.similarity_search([1.0], filter={"$or": "x"})
    assert fake.requests() == []


@pytest.mark.parametrize("reply, expected", [
    ({"ids": [["a", "b"]]}, [{"content": "", "id": "a", "metadata": {}}, {"content": "", "id": "b", "metadata": {}}]),
    ({"ids": [["a", "b"]], "distances": [[0.0, 0.25]], "documents": [["x", None]], "metadatas": [[{"k": "v"}, None]],
      "extra": 1},
     [{"content": "x", "id": "a", "score": 0.0, "metadata": {"k": "v"}},
      {"content": "", "id": "b", "score": 0.25, "metadata": {}}]),
    # More hits than asked for are cut to k (2).
    ({"ids": [["a", "b", "c"]], "distances": None}, [{"content": "", "id": "a", "metadata": {}},
                                                     {"content": "", "id": "b", "metadata": {}}]),
    ({"ids": []}, []),
])
def test_query_replies_are_read(fake, reply, expected):
    fake.script([created(), {"status": 200, "json": reply}])
    assert ChromaVectorStore(fake.url, "notes").similarity_search([1.0], k=2) == expected


@pytest.mark.parametrize("reply, message", [
    ({"status": 200, "json": {"documents": [["x"]]}}, r"^other: chroma query decode: missing field `ids`"),
    ({"status": 200, "body": '{"ids":[["a"]],"ids":[["b"]]}'}, r"^other: chroma query decode: duplicate field `ids`"),
    ({"status": 200, "json": {"ids": [["a", None]]}}, r"^other: chroma query decode: invalid type: null"),
    ({"status": 200, "json": {"ids": [["a"]], "distances": [[None]]}}, r"^other: chroma query decode: invalid type"),
    ({"status": 404, "body": "no such collection"}, r"^other: chroma query 404 Not Found: no such collection$"),
    # a number out of range is refused wherever it stands, as the JSON reader refuses it
    ({"status": 200, "body": '{"ids": [["a"]], "included": [1e999]}'}, r"^other: chroma query decode: number out of range"),
    ({"status": 200, "body": '{"ids": [["a"]], "distances": [[1e300]]}'}, r"^other: chroma query decode: invalid value"),
    ({"status": 599, "body": ""}, r"^other: chroma query 599 <unknown status code>: $"),
    # a long failure body is quoted to its first KiB
    ({"status": 500, "body": "e" * 5000},
     r"^other: chroma query 500 Internal Server Error: e{1024}\.\.\. \[cut: body longer than 1024 bytes\]$"),
])
def test_query_failures_name_the_step(fake, reply, message):
    fake.script([created(), reply])
    with pytest.raises(RuntimeError, match=message):
        ChromaVectorStore(fake.url, "notes").similarity_search([1.0])


@pytest.mark.parametrize("reply, message", [
    ({"status": 500, "body": "down"}, r"^other: chroma create_collection 500 Internal Server Error: down$"),
    ({"status": 200, "body": "not json"}, r"^other: decode: "),
    ({"status": 200, "json": {"name": "notes"}}, r"^other: chroma: collection response missing `id`$"),
    ({"status": 200, "json": {"id": ".."}}, r"^other: chroma: collection id \"\.\.\" is not a path segment$"),
])
def test_collection_failures_are_retried_by_the_next_call(fake, reply, message):
    fake.script([reply, created(), {"status": 200, "json": {"ids": [[]]}}])
    store = ChromaVectorStore(fake.url, "notes")
    with pytest.raises(RuntimeError, match=message):
        store.similarity_search([1.0])
    assert store.similarity_search([1.0]) == []


def test_a_collection_made_meanwhile_elsewhere_is_taken_as_existing(fake):
    conflict = {"status": 409, "json": {"error": "UniqueConstraintError('Collection notes already exists')"}}
    fake.script([conflict, created(), {"status": 200, "json": {"ids": [[]]}}])
    assert ChromaVectorStore(fake.url, "notes").similarity_search([1.0]) == []
    assert [request["path"] for request in fake.requests()][:2] == [
        "/api/v1/collections?tenant=default_tenant&database=default_database"] * 2


def test_first_uses_from_many_threads_create_the_collection_once(chroma):
    from concurrent.futures import ThreadPoolExecutor

    store = ChromaVectorStore(chroma, "tarnwick_first_use_race")
    with ThreadPoolExecutor(8) as pool:
        searches = [pool.submit(store.similarity_search, [1.0, 0.0], 2) for _ in range(40)]
        adds = [pool.submit(store.add, [{"content": f"d{index}", "id": f"d{index}"}], [[1.0, 0.0]])
                for index in range(8)]
        for future in searches + adds:
            future.result()
    assert len(store.similarity_search([1.0, 0.0], 20)) == 8


def test_an_unreachable_server_is_a_send_failure():
    store = ChromaVectorStore("http://127.0.0.1:9", "notes", timeout_s=5)
    with pytest.raises(RuntimeError, match=r"^other: chroma create_collection: "):
        store.add([{"content": "a"}], [[1.0]])


def test_real_server_round_trip_upsert_filters_and_delete(chroma):
    store = ChromaVectorStore(chroma + "/", "tarnwick_round_trip")
    ids = store.add([{"content": "north", "id": "n", "metadata": {"lang": "en", "year": 2024}},
                     {"content": "east", "metadata": {"lang": "en", "year": 2023}},
                     {"content": "south", "id": "s", "metadata": {"lang": "de", "year": 2024}}],
                    [[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
    assert ids[0] == "n" and UUID.match(ids[1]) and ids[2] == "s"
    hits = store.similarity_search([1.0, 0.0], k=3)
    assert [hit["id"] for hit in hits] == ["n", ids[1], "s"]
    assert hits[0]["score"] == 0.0 and hits[0]["metadata"] == {"lang": "en", "year": "2024"}
    # Two keys go under "$and", which the server accepts; values match as the
    # str() text both sides were written from.
    assert [hit["id"] for hit in store.similarity_search([1.0, 0.0], k=3, filter={"lang": "en", "year": 2024})] == ["n"]
    assert store.similarity_search([1.0, 0.0], k=3, filter={}) == hits
    # Re-adding an id replaces its document, vector and metadata.
    store.add([{"content": "north again", "id": "n"}], [[0.0, -1.0]])
    again = store.similarity_search([0.0, -1.0], k=1)
    assert [(hit["id"], hit["content"], hit["score"]) for hit in again] == [("n", "north again", 0.0)]
    # The server merges the metadata of an upsert into what it held.
    assert again[0]["metadata"] == {"lang": "en", "source": "tarnwick", "year": "2024"}
    store.delete(["n", "missing"])
    assert [hit["id"] for hit in store.similarity_search([1.0, 0.0], k=5)] == [ids[1], "s"]
    # A second store object finds the same collection.
    assert len(ChromaVectorStore(chroma, "tarnwick_round_trip").similarity_search([1.0, 0.0], k=5)) == 2


def test_a_retriever_searches_a_chroma_store(chroma):
    store = ChromaVectorStore(chroma, "tarnwick_retriever")
    store.add([{"content": "cat", "id": "1"}, {"content": "dog", "id": "2"}], [[1.0, 0.0], [0.0, 1.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] if "cat" in text else [0.0, 1.0] for text in texts],
                                    dimensions=2)
    assert [hit["id"] for hit in VectorRetriever(embeddings, store).retrieve("a cat", 1)] == ["1"]


def test_time_weighted_reads_chroma_distances_as_nearness(chroma):
    store = ChromaVectorStore(chroma, "tarnwick_time_weighted")
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    retriever = TimeWeightedRetriever(embeddings, store, decay_rate=0.0)
    retriever.add_documents([{"content": "far", "id": "far"}, {"content": "near", "id": "near"}],
                            [[-1.0, 0.0], [0.9, 0.1]])
    # Squared L2 distances 4 and 0.02: the nearer document wins, each with
    # 1 / (1 + distance) and the full bonus of 1.
    hits = retriever.retrieve("q", k=2)
    assert [hit["id"] for hit in hits] == ["near", "far"]
    assert hits[0]["score"] == pytest.approx(1 / 1.02 + 1, rel=1e-5)
    assert hits[1]["score"] == pytest.approx(1 / 5 + 1, rel=1e-5)


def stored_ids(store):
    return sorted(hit["id"] for hit in store.similarity_search([1.0] * DIMENSIONS, k=1000))


def test_reindexing_parents_keeps_one_set_of_children(chroma):
    embeddings = FunctionEmbeddings(lambda texts: [hashed(text) for text in texts], dimensions=DIMENSIONS)
    store = ChromaVectorStore(chroma, "tarnwick_parent_children")
    parents = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=40, chunk_overlap=0), store,
                                      embeddings, MemoryDocStore())
    parents.index_documents(PARENTS)
    children = stored_ids(store)
    assert children and all(child.split("#")[0] in {"cats", "dogs", "fish"} for child in children)
    parents.index_documents(PARENTS)
    assert stored_ids(store) == children
    assert [hit["id"] for hit in parents.retrieve("fish gills", k=3)][0] == "fish"

    store = ChromaVectorStore(chroma, "tarnwick_perspectives")
    multi = MultiVectorRetriever(store, embeddings, MemoryDocStore())
    items = [{"parent": {"id": "p", "content": "P"}, "perspectives": ["summary one", "question two"]}]
    multi.index(items)
    multi.index(items)
    assert stored_ids(store) == ["p#0", "p#1"]
    assert multi.retrieve("question two", k=1) == [{"content": "P", "id": "p", "metadata": {}}]


def test_hyde_over_chroma_ranks_the_nearest_first(chroma, fake):
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import HydeRetriever

    store = ChromaVectorStore(chroma, "tarnwick_hyde")
    store.add([{"content": "near", "id": "near"}, {"content": "far", "id": "far"}], [[0.9, 0.1], [-1.0, 0.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    fake.script([completion("a passage")])
    llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    hits = HydeRetriever(VectorRetriever(embeddings, store), llm, include_original=True).retrieve("question?", 2)
    assert [hit["id"] for hit in hits] == ["near", "far"]


@pytest.mark.parametrize("value, expected", [(2024, ["n"]), (2024.0, ["n"]), (True, ["flag"]), (2025, [])])
def test_a_self_query_filter_of_typed_values_meets_metadata_held_as_text(chroma, fake, value, expected):
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import SelfQueryRetriever

    store = ChromaVectorStore(chroma, "tarnwick_typed_filters")
    store.add([{"content": "north", "id": "n", "metadata": {"year": 2024}},
               {"content": "flag", "id": "flag", "metadata": {"year": True}}], [[1.0, 0.0], [1.0, 0.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    fake.script([completion(json.dumps({"query": "q", "filter": {"year": value}}))])
    llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    attributes = [{"name": "year", "description": "Year", "type": "integer"}]
    hits = SelfQueryRetriever(embeddings, store, llm, "Notes", attributes).retrieve("q", 5)
    assert sorted(hit["id"] for hit in hits) == expected
