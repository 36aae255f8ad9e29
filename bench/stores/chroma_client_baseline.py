"""Run with the chromadb environment's Python (scripts/install-deps makes it): times
chromadb's own HTTP client adding and querying the given vectors on the given
server, and prints the best add time and the median query time as JSON."""
import json
import statistics
import sys
import time

import chromadb


def main():
    host, port, payload = sys.argv[1], int(sys.argv[2]), json.load(sys.stdin)
    client = chromadb.HttpClient(host=host, port=port)
    ids, docs, vectors = payload["ids"], payload["docs"], payload["vectors"]
    adds = []
    for round_index in range(3):
        collection = client.get_or_create_collection(f"baseline_{round_index}", embedding_function=None)
        start = time.perf_counter()
        collection.upsert(ids=ids, documents=docs, embeddings=vectors, metadatas=[{"source": "tarnwick"}] * len(ids))
        adds.append(time.perf_counter() - start)
    queries = []
    for _ in range(200):
        start = time.perf_counter()
        collection.query(query_embeddings=[vectors[7]], n_results=10, include=["documents", "metadatas", "distances"])
        queries.append(time.perf_counter() - start)
    print(json.dumps({"add": min(adds), "query": statistics.median(queries)}))


main()
