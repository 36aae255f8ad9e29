"""PgVectorStore against psycopg on the same PostgreSQL (pgvector), in the same run:

- adding 10,000 documents of 64 dimensions: ours (all rows checked, then one
  pipelined transaction) beside psycopg's executemany with the pgvector
  adapter (goal: at least 0.9 of its rate) and beside the row-by-row
  autocommit inserts a plain client would send (goal: at least 5 times that
  rate);
- the median search (k=10) over those rows beside the same statement sent
  through psycopg (goal: at most 1.1 times its time)."""
import pathlib
import random
import statistics
import sys
import time

from harness import Result

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

ROWS = 10_000
DIM = 64
INSERT = ("INSERT INTO {} (id, content, metadata, embedding) VALUES (%s, %s, %s::jsonb, %s) ON CONFLICT (id) DO "
          "UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, embedding = EXCLUDED.embedding")
SEARCH = ("SELECT id, content, metadata, 1 - (embedding <=> %s::vector) AS score FROM {} WHERE TRUE "
          "ORDER BY embedding <=> %s::vector ASC LIMIT %s")


def make_rows(seed):
    generator = random.Random(seed)
    vectors = [[generator.uniform(-1, 1) for _ in range(DIM)] for _ in range(ROWS)]
    docs = [{"content": f"document {index}", "id": f"d{index}", "metadata": {"n": index}} for index in range(ROWS)]
    return docs, vectors


def run() -> list[Result]:
    import numpy
    import psycopg
    from pgvector.psycopg import register_vector
    from store_servers import postgres_server
    from tarnwick.retrieval import PgVectorStore

    docs, vectors = make_rows(7)
    with postgres_server() as dsn, psycopg.connect(dsn, autocommit=True) as oracle:
        register_vector(oracle)

        def fresh(table):
            oracle.execute(f'DROP TABLE IF EXISTS "{table}"')
            return PgVectorStore.connect(dsn, table, DIM)

        def ours():
            store = fresh("ours")
            start = time.perf_counter()
            store.add(docs, vectors)
            return time.perf_counter() - start, store

        def executemany():
            fresh("theirs")
            rows = [(doc["id"], doc["content"], '{"n": "%d"}' % index, numpy.array(vector, dtype=numpy.float32))
                    for index, (doc, vector) in enumerate(zip(docs, vectors))]
            start = time.perf_counter()
            with oracle.transaction(), oracle.cursor() as cursor:
                cursor.executemany(INSERT.format('"theirs"'), rows)
            return time.perf_counter() - start

        def row_by_row():
            fresh("rows")
            rows = [(doc["id"], doc["content"], '{"n": "%d"}' % index, numpy.array(vector, dtype=numpy.float32))
                    for index, (doc, vector) in enumerate(zip(docs, vectors))]
            start = time.perf_counter()
            for row in rows:
                oracle.execute(INSERT.format('"rows"'), row, prepare=True)
            return time.perf_counter() - start

        ours_times, many_times, row_times = [], [], []
        for _ in range(3):
            seconds, store = ours()
            ours_times.append(seconds)
            many_times.append(executemany())
            row_times.append(row_by_row())
        assert oracle.execute('SELECT count(*) FROM "ours"').fetchone()[0] == ROWS
        assert oracle.execute('SELECT count(*) FROM "theirs"').fetchone()[0] == ROWS
        ours_rate = ROWS / min(ours_times)

        query = vectors[123]
        expected = [row[0] for row in oracle.execute(SEARCH.format('"ours"'),
                                                     (numpy.array(query, dtype=numpy.float32),) * 2 + (10,))]
        assert [hit["id"] for hit in store.similarity_search(query, k=10)] == expected
        ours_search, their_search = [], []
        query_vector = numpy.array(query, dtype=numpy.float32)
        for _ in range(300):
            start = time.perf_counter()
            store.similarity_search(query, k=10)
            ours_search.append(time.perf_counter() - start)
            start = time.perf_counter()
            oracle.execute(SEARCH.format('"ours"'), (query_vector, query_vector, 10)).fetchall()
            their_search.append(time.perf_counter() - start)

    return [
        Result("pgvector add 10k x 64", "rows/s", ours_rate, "psycopg executemany + pgvector", ROWS / min(many_times)),
        Result("pgvector add 10k x 64", "rows/s", ours_rate, "row-by-row autocommit inserts", ROWS / min(row_times)),
        Result("pgvector search k=10 p50", "us/call", statistics.median(ours_search) * 1e6, "same SQL via psycopg",
               statistics.median(their_search) * 1e6),
    ]
