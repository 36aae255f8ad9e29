"""tarnwick.retrieval.QdrantVectorStore: the exact requests against the
scriptable fake, and the store's behaviour against a Qdrant REST fake whose
engine is qdrant-client's local mode (tests/fakes/qdrant_server.py)."""
import json
import pathlib
import re
import subprocess
import tempfile
import threading
import uuid

import pytest

from fake_servers import FakeServer
from test_retrieval_parents import Recorder
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import MemoryDocStore, ParentDocumentRetriever, QdrantVectorStore, VectorRetriever
from tarnwick.splitters import RecursiveCharacterSplitter

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
OK = {"status": 200, "json": {"result": {"operation_id": 0, "status": "completed"}, "status": "ok", "time": 0}}
HITS = {"status": 200, "json": {"result": [], "status": "ok", "time": 0}}


def caller_point(collection, doc_id):
    """The point id of a caller's id that is not a UUID."""
    return str(uuid.uuid5(uuid.uuid5(uuid.NAMESPACE_OID, collection), doc_id))


@pytest.fixture
def fake():
    with FakeServer("http_fake.py") as server:
        yield server


@pytest.fixture
def qdrant():
    with FakeServer("qdrant_server.py") as server:
        yield server


def test_class_surface_and_constructor_arguments():
    assert QdrantVectorStore.__text_signature__ == "(url, collection, api_key=None, vector_name=None, timeout_s=30)"
    assert QdrantVectorStore.__doc__.startswith("Qdrant remote VectorStore over the REST API.")
    assert "ensure_collection()" in QdrantVectorStore.__doc__
    assert QdrantVectorStore.ensure_collection.__text_signature__ == '($self, dim, distance="Cosine")'
    assert QdrantVectorStore.add.__doc__ is None and QdrantVectorStore.delete.__doc__ is None
    assert not hasattr(QdrantVectorStore, "__len__")
    QdrantVectorStore("http://127.0.0.1:9", "docs")  # sends nothing
    with pytest.raises(ValueError, match=r"^timeout_s must be at least 1$"):
        QdrantVectorStore("http://127.0.0.1:9", "docs", timeout_s=0)
    with pytest.raises(TypeError, match=r"^argument 'timeout_s': "):
        QdrantVectorStore("http://127.0.0.1:9", "docs", timeout_s=None)
    with pytest.raises(OverflowError):
        QdrantVectorStore("http://127.0.0.1:9", "docs", timeout_s=-1)
    for name in ["", ".", ".."]:
        with pytest.raises(ValueError, match=r"^collection must be one path segment"):
            QdrantVectorStore("http://127.0.0.1:9", name)
    with pytest.raises(TypeError, match=r"^argument 'vector_name': 'int' object cannot be converted to 'PyString'$"):
        QdrantVectorStore("http://127.0.0.1:9", "docs", vector_name=1)
    store = QdrantVectorStore("http://127.0.0.1:9", "docs")
    with pytest.raises(TypeError, match=r"^argument 'query_embedding': Can't extract `str` to `Vec`$"):
        store.similarity_search("text")
    with pytest.raises(TypeError, match=r"^argument 'ids': Can't extract `str` to `Vec`$"):
        store.delete("abc")
    with pytest.raises(TypeError, match=r"^Can't extract `str` to `Vec`$"):
        store.add([{"content": "a"}], ["abc"])
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyString'$"):
        store.similarity_search([0.1], filter={1: "x"})
    with pytest.raises(RuntimeError, match=r"^invalid input: len mismatch: docs=1 embs=0$"):
        store.add([{"content": "a"}], [])


def test_requests_are_exact(fake):
    fake.script([{"status": 200, "json": {"result": True}}, OK, HITS, HITS, HITS, OK])
    store = QdrantVectorStore(fake.url + "///", "my docs/../x", api_key="k3y")
    store.ensure_collection(384)
    upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"
    ids = store.add([{"content": "a", "id": "doc-1", "metadata": {"year": 2024, "__content": 5}},
                     {"content": "b", "id": "{" + upper + "}"}, {"content": 'q"uote'}],
                    [[0.1, -2.5], [1.0, 0.0], [0.0, 1e-7]])
    assert ids[0] == caller_point("my docs/../x", "doc-1") and ids[1] == upper.lower() and UUID4.match(ids[2])
    store.similarity_search([0.1, 0.5], k=3, filter={"year": 2024, "lang": 'e"n'})
    store.similarity_search([0.5], k=0, filter={})
    store.similarity_search([0.5])
    store.delete(["doc-1", upper, ""])
    requests = fake.requests()
    prefix = "/collections/my%20docs%2F..%2Fx"
    assert [(r["method"], r["path"]) for r in requests] == [
        ("PUT", prefix), ("PUT", prefix + "/points?wait=true"), ("POST", prefix + "/points/search"),
        ("POST", prefix + "/points/search"), ("POST", prefix + "/points/search"),
        ("POST", prefix + "/points/delete?wait=true")]
    assert [r["body"] for r in requests] == [
        '{"vectors":{"distance":"Cosine","size":384}}',
        '{"points":[{"id":"%s","payload":{"__content":"5","year":"2024"},"vector":[0.10000000149011612,-2.5]},'
        '{"id":"%s","payload":{"__content":"b"},"vector":[1.0,0.0]},'
        '{"id":"%s","payload":{"__content":"q\\"uote"},"vector":[0.0,1.0000000116860974e-7]}]}' % tuple(ids),
        '{"filter":{"must":[{"key":"lang","match":{"value":"e\\"n"}},{"key":"year","match":{"value":"2024"}}]},'
        '"limit":3,"vector":[0.10000000149011612,0.5],"with_payload":true}',
        '{"filter":{"must":[]},"limit":0,"vector":[0.5],"with_payload":true}',
        '{"limit":4,"vector":[0.5],"with_payload":true}',
        '{"points":["%s","%s","%s"]}' % (ids[0], upper.lower(), caller_point("my docs/../x", "")),
    ]
    for request in requests:
        headers = {name.lower(): value for name, value in request["headers"]}
        assert headers["api-key"] == "k3y"


def test_named_vector_bodies(fake):
    fake.script([{"status": 200, "json": {"result": True}}, OK, HITS])
    store = QdrantVectorStore(fake.url, "docs", vector_name="text")
    store.ensure_collection(2, "Dot")
    store.add([{"content": "a", "id": "a"}], [[0.5, 1.0]])
    store.similarity_search([0.5, 1.0], k=2)
    assert [r["body"] for r in fake.requests()] == [
        '{"vectors":{"text":{"distance":"Dot","size":2}}}',
        '{"points":[{"id":"%s","payload":{"__content":"a"},"vector":{"text":[0.5,1.0]}}]}' % caller_point("docs", "a"),
        # The server's search request takes a named vector as name and vector.
        '{"limit":2,"vector":{"name":"text","vector":[0.5,1.0]},"with_payload":true}',
    ]


def test_failures_name_the_step_and_quote_the_body(fake):
    store = QdrantVectorStore(fake.url, "docs")
    cases = [
        (lambda: store.ensure_collection(4, "Cosmic"), {"status": 400, "body": "bad distance"},
         "other: qdrant collection create failed: bad distance"),
        (lambda: store.add([{"content": "a"}], [[1.0]]), {"status": 500, "body": "boom"},
         "other: qdrant upsert failed: boom"),
        (lambda: store.add([{"content": "a"}], [[1.0]]), {"status": 200, "body": "[1]"},
         "other: qdrant upsert decode: invalid type: sequence, expected struct UpsertResponse at line 1 column 0"),
        (lambda: store.similarity_search([1.0]), {"status": 503, "body": "busy"}, "other: qdrant search: busy"),
        (lambda: store.similarity_search([1.0]), {"status": 200, "json": {"result": [{"id": 1}]}},
         "other: qdrant search decode: missing field `score`"),
        (lambda: store.delete(["a"]), {"status": 500, "body": "nope"}, "other: qdrant delete: nope"),
        # A redirect is not followed: the key would travel with it.
        (lambda: store.similarity_search([1.0]), {"status": 302, "headers": {"Location": "http://127.0.0.1:9/x"},
                                                  "body": "moved"}, "other: qdrant search: moved"),
    ]
    for call, reply, message in cases:
        fake.script([reply])
        with pytest.raises(RuntimeError) as failure:
            call()
        assert str(failure.value).startswith(message), (str(failure.value), message)
    assert len(fake.requests()) == len(cases)
    # A body is quoted up to 1 KiB, never cut inside a character.
    fake.script([{"status": 500, "body": "x" * 1023 + "é" * 1000}])
    with pytest.raises(RuntimeError) as failure:
        store.similarity_search([1.0])
    assert str(failure.value) == "other: qdrant search: " + "x" * 1023 + "... [cut: body longer than 1024 bytes]"
    with pytest.raises(RuntimeError, match=r"^other: qdrant search: "):
        QdrantVectorStore("http://127.0.0.1:9", "docs", timeout_s=5).similarity_search([1.0])


def test_components_that_are_not_finite_are_refused(fake):
    store = QdrantVectorStore(fake.url, "docs")
    for bad in [float("nan"), float("inf"), -float("inf")]:
        with pytest.raises(RuntimeError, match=r"^invalid input: qdrant upsert: embedding 1 holds a component"):
            store.add([{"content": "a"}, {"content": "b"}], [[1.0], [bad]])
        with pytest.raises(RuntimeError, match=r"^invalid input: qdrant search: the query embedding holds"):
            store.similarity_search([0.0, bad])
    assert fake.requests() == []


def test_a_search_gives_at_most_k_and_refuses_scores_beyond_f32(fake):
    hits = [{"id": index, "score": 0.5, "payload": {"__content": str(index)}} for index in range(1000)]
    fake.script([{"status": 200, "json": {"result": hits, "status": "ok", "time": 0}},
                 {"status": 200, "body": '{"result": [{"id": 1, "score": 1e300, "payload": {}}], "status": "ok"}'}])
    store = QdrantVectorStore(fake.url, "docs")
    assert [hit["content"] for hit in store.similarity_search([1.0], k=3)] == ["0", "1", "2"]
    with pytest.raises(RuntimeError, match=r"^other: qdrant search decode: invalid value: a number past the f32 range, expected a score within it"):
        store.similarity_search([1.0], k=3)


def test_add_search_replace_and_delete_on_the_engine(qdrant):
    store = QdrantVectorStore(qdrant.url, "notes")
    store.ensure_collection(2)
    store.ensure_collection(2)  # exists with the same vectors: 409, read back, ready
    with pytest.raises(RuntimeError, match=r'^other: qdrant collection create failed: collection "notes" exists '
                                           r'with size 2 and distance "Cosine", not size 3 and distance "Cosine"$'):
        store.ensure_collection(3)
    ids = store.add([{"content": "cats", "id": "c", "metadata": {"year": 2024}},
                     {"content": "dogs", "id": "2020"}, {"content": "fish"}],
                    [[1.0, 0.0], [0.0, 1.0], [0.7, 0.7]])
    hits = store.similarity_search([1.0, 0.0], k=2)
    assert [(hit["content"], hit["id"]) for hit in hits] == [("cats", ids[0]), ("fish", ids[2])]
    assert list(hits[0]) == ["content", "id", "score", "metadata"]
    assert hits[0]["metadata"] == {"year": "2024"} and hits[0]["score"] == pytest.approx(1.0)
    assert [hit["content"] for hit in store.similarity_search([1.0, 0.0], filter={"year": 2024})] == ["cats"]
    assert store.similarity_search([1.0, 0.0], filter={"year": "2025"}) == []
    # Adding an id again replaces its point; the caller's id deletes it.
    assert store.add([{"content": "kittens", "id": "c"}], [[1.0, 0.0]]) == [ids[0]]
    assert [hit["content"] for hit in store.similarity_search([1.0, 0.0], k=10)] == ["kittens", "fish", "dogs"]
    store.delete(["c", "2020", "never-added"])
    assert [hit["content"] for hit in store.similarity_search([1.0, 0.0], k=10)] == ["fish"]
    store.delete([ids[2]])
    assert store.similarity_search([1.0, 0.0]) == []
    with pytest.raises(RuntimeError, match=r"^other: qdrant upsert failed: .*Wrong input"):
        store.add([{"content": "wide"}], [[1.0, 0.0, 0.0]])


def test_named_vectors_and_retrievers_on_the_engine(qdrant):
    store = QdrantVectorStore(qdrant.url, "named", vector_name="text")
    store.ensure_collection(2, "Dot")
    store.ensure_collection(2, "Dot")
    with pytest.raises(RuntimeError, match=r"exists with no such vector"):
        QdrantVectorStore(qdrant.url, "named", vector_name="image").ensure_collection(2, "Dot")
    store.add([{"content": "cat", "id": "a"}, {"content": "dog", "id": "b"}], [[1.0, 0.0], [0.0, 1.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts],
                                    dimensions=2)
    assert [doc["content"] for doc in VectorRetriever(embeddings, store).retrieve("a cat", 1)] == ["cat"]

    children = QdrantVectorStore(qdrant.url, "children")
    children.ensure_collection(64)
    recorder = Recorder()
    parents = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=20, chunk_overlap=0), children,
                                      recorder.embeddings(), MemoryDocStore())
    text = "Cats purr softly. Cats nap in the sun all day long."
    for _ in range(2):  # indexing again replaces the children
        parents.index_documents([{"id": "cats", "content": text}, {"id": "dogs", "content": "Dogs bark. Dogs run."}])
    assert [doc["id"] for doc in parents.retrieve("cats nap", 1)] == ["cats"]
    stored = children.similarity_search([1.0] * 64, k=100)
    assert len(stored) == len({doc["id"] for doc in stored})
    assert sorted({doc["metadata"]["__parent_id"] for doc in stored}) == ["cats", "dogs"]
    recorded = json.loads(QdrantServerRequests(qdrant).last_body("/points?wait=true"))
    assert all(UUID_ANY.match(point["id"]) for point in recorded["points"])


UUID_ANY = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


class QdrantServerRequests:
    def __init__(self, server):
        self.requests = server.control("GET", "/_fake/requests")

    def last_body(self, suffix):
        return [r["body"] for r in self.requests if r["path"].endswith(suffix)][-1]


def test_qdrants_own_engine_agrees_with_the_fake_on_what_the_store_sent(qdrant, tmp_path):
    """The points and searches the store sent, replayed on Qdrant's own
    engine (qdrant-edge), give the hits the store returned."""
    edge = pytest.importorskip("qdrant_edge")
    store = QdrantVectorStore(qdrant.url, "oracle")
    store.ensure_collection(3)
    store.add([{"content": f"doc {n}", "id": f"d{n}", "metadata": {"parity": n % 2}}
               for n in range(12)], [[1.0, n / 7, (n % 3) / 3] for n in range(12)])
    searches = [([1.0, 0.5, 0.1], None), ([0.2, 1.0, 0.7], {"parity": 1}), ([0.3, 0.1, 1.0], {})]
    returned = [store.similarity_search(query, k=5, filter=where) for query, where in searches]

    sent = QdrantServerRequests(qdrant)
    shard = edge.EdgeShard.create(str(tmp_path / "shard"), edge.EdgeConfig(
        vectors={"": edge.EdgeVectorParams(size=3, distance=edge.Distance.Cosine)}))
    try:
        points = json.loads(sent.last_body("/points?wait=true"))["points"]
        shard.update(edge.UpdateOperation.upsert_points(
            [edge.Point(p["id"], p["vector"], p["payload"]) for p in points]))
        bodies = [json.loads(r["body"]) for r in sent.requests if r["path"].endswith("/points/search")]
        assert len(bodies) == len(searches)
        for body, hits in zip(bodies, returned):
            conditions = [edge.FieldCondition(key=c["key"], match=edge.MatchValue(c["match"]["value"]))
                          for c in body.get("filter", {}).get("must", [])]
            found = shard.search(edge.SearchRequest(query=edge.Query.Nearest(body["vector"]), limit=body["limit"],
                                                    with_payload=True, filter=edge.Filter(must=conditions)))
            assert [str(point.id) for point in found] == [hit["id"] for hit in hits]
            assert [point.payload["__content"] for point in found] == [hit["content"] for hit in hits]
            assert [point.score for point in found] == pytest.approx([hit["score"] for hit in hits], rel=1e-5)
    finally:
        shard.close()


def test_qdrants_javascript_client_reads_the_fake_and_the_store_reads_its_writes(qdrant):
    """The official JavaScript client accepts the fake's reply shapes, and
    what it writes the store finds (and what it deletes the store loses)."""
    node_modules = pathlib.Path(__file__).resolve().parents[2] / "build" / "deps" / "npm" / "node_modules"
    if not (node_modules / "@qdrant" / "js-client-rest").exists():
        pytest.skip("scripts/install-deps installs @qdrant/js-client-rest")
    store = QdrantVectorStore(qdrant.url, "shared")
    store.ensure_collection(3, "Dot")
    ids = store.add([{"content": "a", "id": "a"}, {"content": "b", "id": "b"}], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    new_id = str(uuid.uuid4())
    script = pathlib.Path(__file__).with_name("qdrant_js_peer.mjs")
    # Node resolves packages from the script's folders upwards: link the
    # installed ones into a temporary folder beside a copy of the script.
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "node_modules").symlink_to(node_modules)
        copy = pathlib.Path(folder) / script.name
        copy.write_text(script.read_text())
        run = subprocess.run(["node", str(copy), qdrant.url, "shared", new_id, ids[0]], capture_output=True,
                             text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"size": 3, "distance": "Dot", "before": 2, "upserted": "completed",
                                      "deleted": "completed", "after": 2}
    hits = store.similarity_search([0.0, 0.0, 1.0], k=5)
    assert hits[0]["id"] == new_id and hits[0]["content"] == "from js" and hits[0]["metadata"] == {"lang": "js"}
    assert {hit["id"] for hit in hits} == {new_id, ids[1]}


@pytest.mark.parametrize("kind", ["qdrant", "weaviate"])
def test_calls_from_threads_are_in_flight_at_once(fake, kind):
    """The fake holds every answer until four searches wait at once: calls
    release the interpreter lock and share the client without queueing."""
    from tarnwick.retrieval import WeaviateVectorStore
    reply = HITS if kind == "qdrant" else {"status": 200, "json": {"data": {"Get": {"Article": []}}}}
    fake.script([{**reply, "gather": {"name": "all", "count": 4}}] * 4)
    store = QdrantVectorStore(fake.url, "docs") if kind == "qdrant" else WeaviateVectorStore(fake.url, "Article")
    results, failures = [], []

    def search():
        try:
            results.append(store.similarity_search([1.0]))
        except RuntimeError as failure:
            failures.append(str(failure))

    threads = [threading.Thread(target=search) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and results == [[]] * 4


@pytest.mark.parametrize("distance", ["Euclid", "Manhattan", "Cosine"])
def test_hyde_ranks_the_nearest_first_whatever_the_collection_scores(qdrant, fake, distance):
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import HydeRetriever

    name = f"hyde_{distance.lower()}"
    QdrantVectorStore(qdrant.url, name).ensure_collection(2, distance)
    # A second store object never told the distance: it asks the server.
    store = QdrantVectorStore(qdrant.url, name)
    store.add([{"content": "near", "id": "near"}, {"content": "far", "id": "far"}], [[0.9, 0.1], [-1.0, 0.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    fake.script([completion("a passage")])
    llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    hits = HydeRetriever(VectorRetriever(embeddings, store), llm).retrieve("question?", 2)
    assert [hit["content"] for hit in hits] == ["near", "far"]


# Qdrant matches strings, integers and booleans only: a float that is an
# integer goes out as one, any other as a range of one point.
@pytest.mark.parametrize("value, expected", [(2024, ["n"]), (True, ["flag"]), (2025, []), (2024.0, ["n"]),
                                             (2024.5, ["half"]), (2025.0, []), (-0.25, [])])
def test_a_self_query_filter_of_typed_values_meets_metadata_held_as_text(qdrant, fake, value, expected):
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import SelfQueryRetriever

    store = QdrantVectorStore(qdrant.url, "typed_filters")
    store.ensure_collection(2)
    store.add([{"content": "n", "metadata": {"year": 2024}}, {"content": "flag", "metadata": {"year": True}},
               {"content": "half", "metadata": {"year": 2024.5}}], [[1.0, 0.0], [1.0, 0.0], [1.0, 0.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    fake.script([completion(json.dumps({"query": "q", "filter": {"year": value}}))])
    llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")
    attributes = [{"name": "year", "description": "Year", "type": "integer"}]
    hits = SelfQueryRetriever(embeddings, store, llm, "Notes", attributes).retrieve("q", 5)
    assert sorted(hit["content"] for hit in hits) == expected
