"""The real database servers the remote vector-store tests talk to, each
started once per test run and stopped at its end:

    with chroma_server() as url: ...     # chromadb 0.5.23 on 127.0.0.1
    with postgres_server() as dsn: ...   # PostgreSQL with pgvector on a Unix socket (or TARNWICK_TEST_POSTGRES_DSN)
    with postgres_instance() as server:  # the same, as pgserver's handle
"""
from __future__ import annotations

import contextlib
import http.client
import os
import pathlib
import socket
import subprocess
import tempfile
import time
import warnings

import pytest

from fake_servers import helper_environment

# chromadb's own environment, as scripts/install-deps makes it.
CHROMA_VENV = pathlib.Path(os.environ.get("TARNWICK_CHROMA_VENV",
                                          pathlib.Path.home() / ".cache" / "tarnwick" / "chroma-0.5.23"))
CHROMA = CHROMA_VENV / "bin" / "chroma"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def chroma_server():
    if not CHROMA.exists():
        raise RuntimeError(f"{CHROMA} is missing: run scripts/install-deps")
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="tarnwick-chroma-") as data:
        environment = helper_environment(ANONYMIZED_TELEMETRY="False", IS_PERSISTENT="TRUE")
        process = subprocess.Popen([str(CHROMA), "run", "--host", "127.0.0.1", "--port", str(port), "--path", data],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                   env=environment, cwd=data)
        try:
            deadline = time.monotonic() + 120
            while True:
                if process.poll() is not None:
                    raise RuntimeError(f"chroma exited with {process.returncode}")
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                    connection.request("GET", "/api/v1/heartbeat")
                    if connection.getresponse().status == 200:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError("chroma did not start within 120 s")
                time.sleep(0.2)
            yield f"http://127.0.0.1:{port}"
        finally:
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@contextlib.contextmanager
def postgres_instance():
    """The pgserver handle itself, for tests that stop, freeze or restart
    the server (`.get_uri()`, `.get_pid()`, `.pgdata`). Skips the test under
    the thread sanitizer, whose preloaded runtime PostgreSQL's programs cannot
    run with (the ordinary run tests them)."""
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("PostgreSQL's programs cannot run with the thread sanitizer's runtime preloaded")
    import psycopg

    with tempfile.TemporaryDirectory(prefix="tarnwick-pg-") as data:
        with warnings.catch_warnings():
            # Where the machine has no XDG_RUNTIME_DIR, platformdirs says so.
            warnings.simplefilter("ignore")
            import pgserver

            server = pgserver.get_server(data, cleanup_mode="stop")
        try:
            with psycopg.connect(server.get_uri(), autocommit=True) as connection:
                connection.execute("CREATE EXTENSION IF NOT EXISTS vector")
            yield server
        finally:
            server.cleanup()


@contextlib.contextmanager
def postgres_server():
    """A server of its own; or, with TARNWICK_TEST_POSTGRES_DSN set, the one
    that names, started by the runner where pgserver cannot run (inside the
    minimal roots of scripts/wheel-newest-python)."""
    given = os.environ.get("TARNWICK_TEST_POSTGRES_DSN")
    if given:
        yield given
        return
    with postgres_instance() as server:
        yield server.get_uri()
