"""Ingest a folder of text documents into pgvector on a Ray cluster.

The files are cut into batches and each batch is one Ray task: it loads
its files, splits them into chunks, embeds the chunks and adds them to the
pgvector table. A task builds its loader, splitter, embedder and store from
plain settings on the worker that runs it, so nothing but file paths and
settings travels to the workers (they must see the same folder, for
instance on a shared volume, and reach the database and the embeddings
service). Chunk ids are "{file}#{n}", so running the ingestion again
replaces the chunks instead of adding copies, and a batch that Ray retries
after a lost worker writes the same rows.

    python3 examples/ray_ingest.py --folder docs/ --dsn postgresql://app@db/app \\
        --table chunks --embeddings-url https://api.openai.com/v1 --model text-embedding-3-small \\
        --dimensions 1536 [--address ray://head:10001]

The API key is read from OPENAI_API_KEY; it travels to the workers inside
the settings, as any credential a task needs does."""
from __future__ import annotations

import argparse
import os
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # only annotations use them
    from tarnwick import ReturnedDocument
    from tarnwick.retrieval import PgVectorStore


def hashed_embeddings(texts: list[str], dimensions: int = 64) -> list[list[float]]:
    """A local stand-in for an embeddings service: each word of a text adds
    to one of `dimensions` buckets, so texts sharing words come out near."""
    import zlib

    vectors = []
    for text in texts:
        vector = [0.0] * dimensions
        for word in text.lower().split():
            vector[zlib.crc32(word.encode()) % dimensions] += 1.0
        vector[-1] += 0.01  # never the zero vector
        vectors.append(vector)
    return vectors


# Each worker process's embedders, by their settings, kept as its stores are
# (see below): a task that made its own would open a connection to the
# service for every batch, a TLS handshake each with a hosted one.
_embedders: dict[tuple[Any, ...], Callable[[list[str]], list[list[float]]]] = {}


def embedder_of(settings: dict[str, Any]) -> Callable[[list[str]], list[list[float]]]:
    """The settings' embedding function (texts to vectors): the OpenAI
    protocol at `embeddings_url`, or the local stand-in when there is none.
    Made by the worker process's first task and kept for the next ones, which
    then send their batches over the connection it opened."""
    from tarnwick.embeddings import OpenAIEmbeddings

    dimensions = settings["dimensions"]
    key = (settings.get("embeddings_url"), settings.get("api_key"), settings.get("model"), dimensions)
    if key not in _embedders:
        if not settings.get("embeddings_url"):
            _embedders[key] = lambda texts: hashed_embeddings(texts, dimensions)
        else:
            _embedders[key] = OpenAIEmbeddings(settings["api_key"], settings["model"], dimensions,
                                               settings["embeddings_url"]).embed_documents
    return _embedders[key]


# Each worker process's stores, by (dsn, table, dimensions). A plain dict
# and function rather than functools.cache: run as a script, this module is
# __main__, whose functions Ray sends to the workers by value, but a cache
# wrapper goes by its name, which no worker's __main__ holds.
_stores: dict[tuple[str, str, int], PgVectorStore] = {}


def store_of(dsn: str, table: str, dimensions: int) -> PgVectorStore:
    """The worker process's store of `table`: connected by its first task and
    kept for the next ones, which then skip the connection and the table check
    (taken under a lock that every connecting worker waits on)."""
    from tarnwick.retrieval import PgVectorStore

    key = (dsn, table, dimensions)
    if key not in _stores:
        _stores[key] = PgVectorStore.connect(dsn, table, dimensions)
    return _stores[key]


def ingest_files(paths: list[str], settings: dict[str, Any]) -> int:
    """Loads, splits, embeds and stores the chunks of `paths`; returns how
    many chunks were stored. Runs anywhere: in a Ray task or in this process."""
    from tarnwick.loaders import TextLoader
    from tarnwick.splitters import RecursiveCharacterSplitter

    splitter = RecursiveCharacterSplitter(settings["chunk_size"], settings["chunk_overlap"])
    embed = embedder_of(settings)
    store = store_of(settings["dsn"], settings["table"], settings["dimensions"])
    chunks: list[ReturnedDocument] = []
    for path in paths:
        for number, chunk in enumerate(splitter.split_documents(TextLoader(path).load())):
            chunk["id"] = f"{path}#{number}"
            chunks.append(chunk)
    if chunks:
        store.add(chunks, embed([chunk["content"] for chunk in chunks]))
    return len(chunks)


def text_files(folder: str) -> Iterator[str]:
    """The paths of the .txt files under `folder` in sorted order, as os.walk
    finds them (links to folders are not followed, unreadable folders are
    skipped), each as soon as its folder is read: a folder's names sort
    with a "/" after them, as the paths under it do."""
    try:
        with os.scandir(folder) as listing:
            entries = [(entry.name + "/" if is_folder(entry) else entry.name, entry) for entry in listing]
    except OSError:
        return
    for key, entry in sorted(entries, key=lambda keyed: keyed[0]):
        if key.endswith("/"):
            if not entry.is_symlink():
                yield from text_files(entry.path)
        elif entry.name.endswith(".txt"):
            yield entry.path


def is_folder(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir()
    except OSError:
        return False


def file_batches(folder: str, batch_size: int) -> Iterator[list[str]]:
    """The files in batches of `batch_size`, each as soon as it is listed:
    the first tasks start while the driver still reads the later folders."""
    batch: list[str] = []
    for path in text_files(folder):
        batch.append(path)
        if len(batch) == batch_size:
            yield batch
            batch = []
    if batch:
        yield batch


def ingest(folder: str, settings: dict[str, Any], batch_size: int = 64, use_ray: bool = True) -> int:
    """Ingests every .txt file under `folder`, a batch per Ray task (or one
    batch after another here without Ray); returns the number of chunks."""
    from tarnwick.retrieval import PgVectorStore

    # Connected here first, so that a wrong DSN or a database without the
    # vector extension fails before any task starts.
    PgVectorStore.connect(settings["dsn"], settings["table"], settings["dimensions"])
    if not use_ray:
        return sum(ingest_files(batch, settings) for batch in file_batches(folder, batch_size))
    import ray

    task = ray.remote(ingest_files)
    return sum(ray.get([task.remote(batch, settings) for batch in file_batches(folder, batch_size)]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--dsn", required=True)
    parser.add_argument("--table", default="chunks")
    parser.add_argument("--embeddings-url", default=None,
                        help="an OpenAI-protocol embeddings service; a local hashed stand-in when absent")
    parser.add_argument("--model", default="text-embedding-3-small")
    parser.add_argument("--dimensions", type=int, default=1536)
    parser.add_argument("--chunk-size", type=int, default=1000)
    parser.add_argument("--chunk-overlap", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--address", default=None, help="a Ray cluster's address; a local one when absent")
    options = parser.parse_args()
    settings = {"dsn": options.dsn, "table": options.table, "embeddings_url": options.embeddings_url,
                "api_key": os.environ.get("OPENAI_API_KEY", ""), "model": options.model,
                "dimensions": options.dimensions, "chunk_size": options.chunk_size,
                "chunk_overlap": options.chunk_overlap}
    import ray

    ray.init(address=options.address)
    print(f"{ingest(options.folder, settings, options.batch_size)} chunks stored in {options.table}")


if __name__ == "__main__":
    main()
