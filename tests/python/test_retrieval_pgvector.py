"""tarnwick.retrieval.PgVectorStore against a real PostgreSQL with pgvector
(started once for the module), reached directly and through PgBouncer in
transaction mode, with psycopg (always direct) as the oracle of what the
table holds."""
import math
import re
import signal
import threading
import time

import psycopg
import pytest

from store_servers import pooler, postgres_server  # noqa: F401 (pooler: a fixture)
from tarnwick.embeddings import FunctionEmbeddings
from tarnwick.retrieval import PgVectorStore, VectorRetriever
from tarnwick.retrieval import MemoryDocStore, MultiVectorRetriever, ParentDocumentRetriever
from tarnwick.splitters import RecursiveCharacterSplitter
from test_retrieval_parents import DIMENSIONS, PARENTS, hashed

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
APP = "tarnwick_pgvector_test"


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as server_dsn:
        yield server_dsn


@pytest.fixture(scope="module", params=["direct", "pgbouncer"])
def route(request):
    return request.param


@pytest.fixture(scope="module")
def dsn(request, route, server_dsn):
    base = server_dsn if route == "direct" else request.getfixturevalue("pooler").dsn
    return f"{base}&application_name={APP}"


@pytest.fixture(scope="module")
def oracle(server_dsn):
    with psycopg.connect(f"{server_dsn}&application_name=oracle", autocommit=True) as connection:
        yield connection


_tables = iter(range(1_000_000))


@pytest.fixture
def table():
    return f"docs_{next(_tables)}"


def rows(oracle, table):
    return oracle.execute(f'SELECT id, content, metadata, embedding::text FROM "{table}" ORDER BY id').fetchall()


def test_class_surface():
    with pytest.raises(TypeError, match=r"^No constructor defined for PgVectorStore$"):
        PgVectorStore()
    assert PgVectorStore.__doc__ == (
        "Postgres + pgvector-backed remote VectorStore. Requires `CREATE EXTENSION vector;`\n"
        "and an ANN index (`CREATE INDEX ... USING hnsw (embedding vector_cosine_ops);`).")
    assert PgVectorStore.__text_signature__ is None
    assert PgVectorStore.connect.__text_signature__ == "(dsn, table, dim, max_connections=None)"
    assert PgVectorStore.connect.__doc__.startswith("Asynchronous construction is awkward from Python")
    assert PgVectorStore.delete.__text_signature__ == "($self, ids)"
    with pytest.raises(OverflowError):
        PgVectorStore.connect("host=/nowhere", "docs", -1)
    with pytest.raises(TypeError, match=r"^argument 'dim': "):
        PgVectorStore.connect("host=/nowhere", "docs", 1.5)
    with pytest.raises(ValueError, match=r"^pg pool: max_connections must be at least 1$"):
        PgVectorStore.connect("host=/nowhere", "docs", 2, max_connections=0)


@pytest.mark.parametrize("name", ["my-docs", "2docs", "a b", "a.b.c", ".docs", "docs.", 'x"; DROP TABLE y; --', ""])
def test_bad_table_names_are_refused_before_connecting(name):
    # The DSN points nowhere: the name is refused first.
    with pytest.raises(RuntimeError, match=r"^invalid input: table name .* is not an identifier or schema\.identifier$"):
        PgVectorStore.connect("host=/nowhere port=1", name, 2)


@pytest.mark.parametrize("name", ["t" * 63 + "_alpha", "s" * 64 + ".docs", "docs." + "t" * 64])
def test_names_postgres_would_cut_short_are_refused(name):
    # Postgres keeps 63 bytes of a name: two longer names alike in those
    # would share one table.
    with pytest.raises(RuntimeError, match=r"^invalid input: table name .* has a part longer than 63 bytes$"):
        PgVectorStore.connect("host=/nowhere port=1", name, 2)
    # The longest name kept whole passes the check and fails only to connect.
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        PgVectorStore.connect("host=/nowhere port=1", "t" * 63, 2)


def test_connection_failures():
    with pytest.raises(RuntimeError, match=r"^other: pg pool: "):
        PgVectorStore.connect("host='unterminated", "docs", 2)
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        PgVectorStore.connect("host=/nowhere port=1", "docs", 2)


@pytest.mark.parametrize("name", ["docs_plain", "Doc_Chunks_v2", "public.docs_qualified", "user", "order"])
def test_table_names_and_reserved_words_work(dsn, oracle, name):
    store = PgVectorStore.connect(dsn, name, 2)
    store.add([{"content": "a", "id": "1"}], [[1.0, 0.0]])
    assert store.similarity_search([1.0, 0.0])[0]["id"] == "1"
    quoted = ".".join(f'"{part}"' for part in name.split("."))
    assert oracle.execute(f"SELECT count(*) FROM {quoted}").fetchone() == (1,)
    columns = oracle.execute("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                             "WHERE table_name = %s ORDER BY ordinal_position", (name.split(".")[-1],)).fetchall()
    assert columns == [("id", "text", "NO"), ("content", "text", "NO"), ("metadata", "jsonb", "NO"),
                       ("embedding", "USER-DEFINED", "NO")]
    # Connecting again finds the table and its rows.
    assert PgVectorStore.connect(dsn, name, 2).similarity_search([1.0, 0.0])[0]["id"] == "1"


def test_add_search_replace_and_delete(dsn, oracle, table):
    store = PgVectorStore.connect(dsn, table, 3)
    ids = store.add([{"content": "one", "metadata": {"lang": "en"}}, {"content": "two", "id": "b"},
                     {"content": "three", "id": 'q"u\\o,te}'}],
                    [[1.0, -0.5, 0.0000001], [0.0, 1.0, 0.0], [-1.0, 0.0, 0.0]])
    assert UUID.match(ids[0]) and ids[1:] == ["b", 'q"u\\o,te}']
    assert sorted(rows(oracle, table)) == sorted([
        (ids[0], "one", {"lang": "en"}, "[1,-0.5,1e-07]"),
        ("b", "two", {}, "[0,1,0]"),
        ('q"u\\o,te}', "three", {}, "[-1,0,0]"),
    ])
    hits = store.similarity_search([1.0, 0.0, 0.0], k=2)
    assert [hit["id"] for hit in hits] == [ids[0], "b"]
    assert hits[0]["content"] == "one" and hits[0]["metadata"] == {"lang": "en"}
    assert hits[0]["score"] == pytest.approx(1 / math.sqrt(1.25), rel=1e-6)
    assert hits[1]["score"] == pytest.approx(0.0, abs=1e-6)
    assert len(store.similarity_search([1.0, 0.0, 0.0])) == 3
    assert store.similarity_search([1.0, 0.0, 0.0], k=0) == []
    # The same id again replaces content, metadata and vector.
    assert store.add([{"content": "two again", "id": "b", "metadata": {"v": 2}}], [[0.0, 0.0, 1.0]]) == ["b"]
    assert ("b", "two again", {"v": "2"}, "[0,0,1]") in rows(oracle, table)
    store.delete(["b", 'q"u\\o,te}', "missing"])
    store.delete([])
    assert [row[0] for row in rows(oracle, table)] == [ids[0]]


def test_an_add_of_many_rows_stores_each_as_its_own_upsert_would(dsn, oracle, table):
    # Rows go to the server a thousand to a statement, as array elements:
    # the texts that mean something to an array literal stay texts, and of
    # one id given twice the later document wins, within a statement and
    # across two.
    store = PgVectorStore.connect(dsn, table, 2)
    tricky = ['{"a", b}', "NULL", " padded ", 'back\\slash "quoted"', "", "tab\tand\nnewline", "é ✓ 🙂"]
    docs = [{"content": text, "id": f"t{index}", "metadata": {"raw": text}} for index, text in enumerate(tricky)]
    docs += [{"content": f"doc {index}", "id": f"d{index % 1100}", "metadata": {"n": str(index)}} for index in range(1205)]
    docs += [{"content": "the later t1", "id": "t1", "metadata": {"late": "yes"}}]
    vectors = [[float(index), 1.0] for index in range(len(docs))]
    ids = store.add(docs, vectors)
    assert ids == [doc["id"] for doc in docs]
    expected = {}
    for doc, vector in zip(docs, vectors):
        expected[doc["id"]] = (doc["id"], doc["content"], doc["metadata"], f"[{vector[0]:g},1]")
    assert sorted(rows(oracle, table)) == sorted(expected.values())
    assert len(expected) == len(tricky) + 1100


@pytest.mark.parametrize("components", [
    [-0.0, 0.1], [1e-45, 3.4028234663852886e38], [1.1754942106924411e-38, -1.0000001192092896], [1 / 3, 2 / 3]])
def test_vectors_are_stored_as_their_float4_components(dsn, oracle, table, components):
    # Python's floats go in as the nearest float4, bit for bit, subnormals
    # and the sign of zero included.
    import struct

    store = PgVectorStore.connect(dsn, table, 2)
    store.add([{"content": "v", "id": "v"}], [components])
    stored = oracle.execute(f'SELECT embedding::real[] FROM "{table}"').fetchone()[0]
    assert [struct.pack(">f", value) for value in stored] == [struct.pack(">f", value) for value in components]


def test_vectors_as_wide_as_users_send_are_searched_exactly_and_through_an_index(dsn, oracle, table):
    # 1,536 components, an embedding model's usual width: pgvector's distance
    # loops run their widest code here (the code a wheel built for its
    # builder's CPU stops the server with SIGILL in on another CPU). Scores
    # match float4 arithmetic done by numpy, before and after an HNSW index
    # (whose build runs the same distance code) exists.
    import numpy

    width, count = 1536, 300
    generator = numpy.random.default_rng(7)
    vectors = generator.standard_normal((count, width)).astype(numpy.float32)
    store = PgVectorStore.connect(dsn, table, width)
    store.add([{"content": f"doc {index}", "id": str(index)} for index in range(count)], vectors.tolist())
    query = vectors[42] + 0.1 * generator.standard_normal(width).astype(numpy.float32)
    cosines = vectors @ query / (numpy.linalg.norm(vectors, axis=1) * numpy.linalg.norm(query))
    nearest = numpy.argsort(-cosines)[:5]
    hits = store.similarity_search(query.tolist(), k=5)
    assert [hit["id"] for hit in hits] == [str(index) for index in nearest]
    assert [hit["score"] for hit in hits] == pytest.approx(cosines[nearest].tolist(), abs=1e-5)
    oracle.execute(f'CREATE INDEX ON "{table}" USING hnsw (embedding vector_cosine_ops)')
    assert store.similarity_search(query.tolist(), k=1)[0]["id"] == "42"


def test_a_bad_document_stores_nothing(dsn, oracle, table):
    store = PgVectorStore.connect(dsn, table, 2)
    good = [{"content": "a", "id": "a"}, {"content": "b", "id": "b"}]
    cases = [
        (good + [{"content": "c"}], [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0, 1.0]],
         r"^invalid input: embedding dim mismatch: expected 2, got 3$"),
        (good, [[1.0, 0.0]], r"^invalid input: len mismatch: docs=2 embs=1$"),
        (good, [[1.0, 0.0], [math.nan, 1.0]], r"^invalid input: embedding 1 holds a component that is not finite$"),
        (good + [{"content": "nul\0byte"}], [[1.0, 0.0]] * 3,
         r"^invalid input: the content of document 2 holds a NUL character"),
        # The database refuses the third row (jsonb holds no \u0000): the
        # first two, sent in the same transaction, are rolled back with it.
        (good + [{"content": "c", "metadata": {"k\0": "v"}}], [[1.0, 0.0]] * 3, r"^other: pgvector: "),
    ]
    for docs, vectors, message in cases:
        with pytest.raises(RuntimeError, match=message):
            store.add(docs, vectors)
        assert rows(oracle, table) == []
    with pytest.raises(RuntimeError, match=r"^invalid input: query dim mismatch: expected 2, got 1$"):
        store.similarity_search([1.0])
    # The connection that saw the failure serves the next call.
    assert store.add(good, [[1.0, 0.0], [0.0, 1.0]]) == ["a", "b"]


@pytest.mark.parametrize("conforming", ["on", "off"])
def test_filters_compare_json_and_keys_are_parameters(request, route, dsn, oracle, table, conforming):
    if conforming == "on":
        store_dsn = dsn
    elif route == "direct":
        store_dsn = dsn + "&options=-c%20standard_conforming_strings%3Doff"
    else:
        store_dsn = request.getfixturevalue("pooler").database("nonconforming", standard_conforming_strings="off")
    store = PgVectorStore.connect(store_dsn, table, 2)
    oracle.execute(f'''INSERT INTO "{table}" VALUES
        ('number', 'n', '{{"year": 2024}}', '[1,0]'),
        ('text', 't', '{{"year": "2024"}}', '[1,0]'),
        ('quoted', 'q', '{{"o''clock": "5", "a\\\\b\\"c": "x"}}', '[1,0]')''')
    store.add([{"content": "py", "id": "python", "metadata": {"year": 2024, "lang": "en"}}], [[1.0, 0.0]])

    def matching(filter):
        return sorted(hit["id"] for hit in store.similarity_search([1.0, 0.0], k=10, filter=filter))

    # Python's filter values are the JSON strings of their str(): 2024 meets
    # the string "2024", never the number 2024.
    assert matching({"year": 2024}) == ["python", "text"]
    assert matching({"year": 2024, "lang": "en"}) == ["python"]
    assert matching({"o'clock": 5}) == ["quoted"]
    assert matching({'a\\b"c': "x"}) == ["quoted"]
    assert matching({"' OR '1'='1": "x"}) == []
    assert matching({}) == ["number", "python", "quoted", "text"]


def test_interrupt_cancels_the_statement_and_the_pool_is_bounded(server_dsn, dsn, oracle, table):
    store = PgVectorStore.connect(dsn, table, 2, max_connections=3)
    store.add([{"content": "a", "id": "a"}], [[1.0, 0.0]])

    def our_sessions(state_filter=""):
        return oracle.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s" + state_filter,
                              (APP,)).fetchone()[0]

    def wait_for(condition):
        deadline = time.monotonic() + 30
        while not condition():
            assert time.monotonic() < deadline
            time.sleep(0.02)

    locker = psycopg.connect(f"{server_dsn}&application_name=locker")
    try:
        locker.execute(f'LOCK TABLE "{table}" IN ACCESS EXCLUSIVE MODE')
        waiting = " AND wait_event_type = 'Lock'"
        # Ctrl-C while the search waits on the lock: the wait ends with
        # KeyboardInterrupt and the server stops running the statement.
        main = threading.get_ident()
        seen = []

        def interrupt_once_waiting():
            wait_for(lambda: our_sessions(waiting) == 1)
            seen.extend(oracle.execute("SELECT query FROM pg_stat_activity WHERE application_name = %s"
                                       + waiting, (APP,)).fetchall())
            signal.pthread_kill(main, signal.SIGINT)

        threading.Thread(target=interrupt_once_waiting).start()
        with pytest.raises(KeyboardInterrupt):
            store.similarity_search([1.0, 0.0], filter={"lang": "en"})
        wait_for(lambda: our_sessions(waiting) == 0)
        # The statement as the server received it, the filter bound as parameters.
        assert seen == [(f'SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM "{table}" '
                         "WHERE metadata -> $3 IN (SELECT jsonb_array_elements($4::jsonb)) "
                         "ORDER BY embedding <=> $1::vector ASC LIMIT $2",)]

        # Twelve searches at once hold at most three connections; the others
        # wait for one and all finish once the lock goes.
        results = []
        threads = [threading.Thread(target=lambda: results.append(store.similarity_search([1.0, 0.0])))
                   for _ in range(12)]
        for thread in threads:
            thread.start()
        wait_for(lambda: our_sessions(waiting) == 3)
        time.sleep(0.2)
        assert our_sessions() <= 3
        locker.rollback()
        for thread in threads:
            thread.join(timeout=60)
        assert [len(result) for result in results] == [1] * 12
    finally:
        locker.close()


def test_a_retriever_searches_a_pgvector_store(dsn, table):
    store = PgVectorStore.connect(dsn, table, 2)
    store.add([{"content": "cat", "id": "1"}, {"content": "dog", "id": "2"}], [[1.0, 0.0], [0.0, 1.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] if "cat" in text else [0.0, 1.0] for text in texts],
                                    dimensions=2)
    assert [hit["id"] for hit in VectorRetriever(embeddings, store).retrieve("a cat", 1)] == ["1"]


def test_reindexing_parents_keeps_one_set_of_children(dsn, oracle, table):
    embeddings = FunctionEmbeddings(lambda texts: [hashed(text) for text in texts], dimensions=DIMENSIONS)
    store = PgVectorStore.connect(dsn, table, DIMENSIONS)
    parents = ParentDocumentRetriever(RecursiveCharacterSplitter(chunk_size=40, chunk_overlap=0), store,
                                      embeddings, MemoryDocStore())
    parents.index_documents(PARENTS)
    children = rows(oracle, table)
    assert children and all(row[2]["__parent_id"] == row[0].split("#")[0] for row in children)
    parents.index_documents(PARENTS)
    assert rows(oracle, table) == children
    assert [hit["id"] for hit in parents.retrieve("fish gills", k=3)][0] == "fish"

    perspectives_table = table + "_perspectives"
    store = PgVectorStore.connect(dsn, perspectives_table, DIMENSIONS)
    multi = MultiVectorRetriever(store, embeddings, MemoryDocStore())
    items = [{"parent": {"id": "p", "content": "P"}, "perspectives": ["summary one", "question two"]}]
    multi.index(items)
    multi.index(items)
    assert [row[0] for row in rows(oracle, perspectives_table)] == ["p#0", "p#1"]
    assert multi.retrieve("question two", k=1) == [{"content": "P", "id": "p", "metadata": {}}]


@pytest.mark.parametrize("value, expected", [(2024, ["python"]), (2024.0, ["python"]), (True, ["flag"]),
                                             (2025, [])])
def test_a_self_query_filter_of_typed_values_meets_metadata_held_as_text(dsn, table, value, expected):
    from fake_servers import FakeServer
    from chat_fakes import completion
    from tarnwick.providers import OpenAIChat
    from tarnwick.retrieval import SelfQueryRetriever
    import json

    store = PgVectorStore.connect(dsn, table, 2)
    store.add([{"content": "py", "id": "python", "metadata": {"year": 2024}},
               {"content": "f", "id": "flag", "metadata": {"year": True}}], [[1.0, 0.0], [1.0, 0.0]])
    embeddings = FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], dimensions=2)
    with FakeServer("http_fake.py") as chat:
        chat.script([completion(json.dumps({"query": "q", "filter": {"year": value}}))])
        llm = OpenAIChat(api_key="sk-test", model="gpt-test", base_url=chat.url + "/v1")
        attributes = [{"name": "year", "description": "Year", "type": "integer"}]
        hits = SelfQueryRetriever(embeddings, store, llm, "Notes", attributes).retrieve("q", 5)
    assert sorted(hit["id"] for hit in hits) == expected
