"""Embedding a corpus over HTTP: embed_documents_concurrent of 10,000 short
texts in batches through an OpenAIEmbeddings against the OpenAI fake (which
answers at once), beside a Python loop that posts the same batches with
http.client over one kept-alive connection and decodes each reply with json,
against the same fake in the same run."""
import http.client
import json
import pathlib
import sys

from harness import Result, best_seconds

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from fake_servers import FakeServer  # noqa: E402

from tarnwick import embeddings  # noqa: E402

TEXTS = [f"document number {index}" for index in range(10_000)]
BATCH = 500
MODEL = "text-embedding-3-small"


def python_loop(port: int) -> list[list[float]]:
    connection = http.client.HTTPConnection("127.0.0.1", port)
    vectors: list[list[float]] = []
    try:
        for start in range(0, len(TEXTS), BATCH):
            body = json.dumps({"model": MODEL, "input": TEXTS[start:start + BATCH]})
            connection.request("POST", "/v1/embeddings", body=body,
                               headers={"Authorization": "Bearer k", "Content-Type": "application/json"})
            reply = json.loads(connection.getresponse().read())
            vectors.extend(item["embedding"] for item in reply["data"])
    finally:
        connection.close()
    return vectors


def run() -> list[Result]:
    with FakeServer("openai_server.py") as fake:
        embedder = embeddings.OpenAIEmbeddings("k", MODEL, 3, fake.url + "/v1")

        def native() -> list[list[float]]:
            return embeddings.embed_documents_concurrent(embedder, TEXTS, chunk_size=BATCH, max_concurrency=4)

        assert native() == python_loop(fake.port)
        figure = best_seconds(native, repeats=5) * 1e3
        baseline = best_seconds(lambda: python_loop(fake.port), repeats=5) * 1e3
    return [Result(f"embed_documents_concurrent, 10k texts in batches of {BATCH}", "ms/run", figure,
                   "http.client loop, one kept-alive connection", baseline)]
