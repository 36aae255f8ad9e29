"""Run with the chromadb environment's Python (scripts/install-deps makes it):
chromadb's own HTTP client on the given server, driven one step at a time so
that its runs can take turns with ours.

    python chroma_client_baseline.py HOST PORT

The first line of standard input is the documents as JSON ({"ids", "docs",
"metadatas", "vectors"}); every further line is a command, answered with one
line of JSON:
    add NAME          a fresh collection NAME (made before the clock starts),
                      every document upserted: {"seconds": s}
    query NAME COUNT  COUNT queries (k=10) of collection NAME: {"seconds": [s, ...]}
"""
import json
import sys
import time

import chromadb

QUERY_VECTOR = 7  # the document whose vector is the query, as on our side


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    payload = json.loads(sys.stdin.readline())
    client = chromadb.HttpClient(host=host, port=port)
    ids, docs, metadatas, vectors = payload["ids"], payload["docs"], payload["metadatas"], payload["vectors"]
    collections = {}
    for line in sys.stdin:
        command, name, *rest = line.split()
        if command == "add":
            collection = client.get_or_create_collection(name, embedding_function=None)
            collections[name] = collection
            start = time.perf_counter()
            collection.upsert(ids=ids, documents=docs, embeddings=vectors, metadatas=metadatas)
            answer = {"seconds": time.perf_counter() - start}
        elif command == "query":
            collection = collections[name]
            seconds = []
            for _ in range(int(rest[0])):
                start = time.perf_counter()
                collection.query(query_embeddings=[vectors[QUERY_VECTOR]], n_results=10,
                                 include=["documents", "metadatas", "distances"])
                seconds.append(time.perf_counter() - start)
            answer = {"seconds": seconds}
        else:
            raise SystemExit(f"unknown command {command!r}")
        print(json.dumps(answer), flush=True)


main()
