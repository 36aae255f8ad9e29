"""The real database servers the remote vector-store tests talk to, each
started once per test run and stopped at its end:

    with chroma_server() as url: ...     # chromadb 0.5.23 on 127.0.0.1
    with postgres_server() as dsn: ...   # PostgreSQL with pgvector on a Unix socket
    with postgres_instance() as server:  # the same, as pgserver's handle
    with pgbouncer(dsn) as bouncer: ...  # PgBouncer in transaction mode in front of it (bouncer.dsn)
"""
from __future__ import annotations

import contextlib
import http.client
import os
import pathlib
import pwd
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
    with postgres_instance() as server:
        yield server.get_uri()


PGBOUNCER = pathlib.Path("/usr/sbin/pgbouncer")
POOLER_USER, POOLER_PASSWORD = "postgres", "pooler-secret"


class PgBouncer:
    """PgBouncer in transaction mode in front of a PostgreSQL peer: every
    transaction may run on another server session, and a server session
    passes from one client to the next. `dsn` reaches the peer's database
    through it; `database(name, search_path=...)` adds a pooled database
    whose server sessions have those settings; `restart()` stops it and starts it
    again on the same port."""

    def __init__(self, server_dsn: str, pool_size: int, directory: pathlib.Path):
        from psycopg.conninfo import conninfo_to_dict

        server = conninfo_to_dict(server_dsn)
        host = server.get("host", "/tmp")
        self._server = f"host={host} port={server.get('port', 5432)} dbname={server['dbname']}"
        # It refuses to run as root: under root it runs as the user the
        # server's socket directory belongs to.
        self._system_user = pwd.getpwuid(os.stat(host).st_uid).pw_name if os.geteuid() == 0 else None
        self._user = server.get("user", POOLER_USER)
        self._pool_size = pool_size
        self._directory = directory
        self._databases = {server["dbname"]: ""}
        self.port = free_port()
        self.process = None
        (directory / "users.txt").write_text(f'"{self._user}" "{POOLER_PASSWORD}"\n')
        self._write_config()
        self.start()
        self.dsn = self.database_dsn(server["dbname"])

    def database_dsn(self, name: str) -> str:
        return f"postgresql://{self._user}:{POOLER_PASSWORD}@127.0.0.1:{self.port}/{name}?sslmode=disable"

    def database(self, name: str, search_path: str | None = None, **settings: str) -> str:
        """A database alias of the peer's database whose server sessions run
        with `search_path` and `settings` (the pooler refuses the `options`
        start-up parameter that would set them per client); its DSN."""
        if search_path is not None:
            settings = {"search_path": search_path, **settings}
        setting = "; ".join(f"SET {key} TO {value}" for key, value in settings.items())
        self._databases[name] = f" connect_query='{setting}'" if settings else ""
        self._write_config()
        self._admin("RELOAD")
        return self.database_dsn(name)

    def _write_config(self):
        databases = "\n".join(f"{name} = {self._server}{extra}" for name, extra in self._databases.items())
        (self._directory / "pgbouncer.ini").write_text(f"""[databases]
{databases}

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {self._directory / "users.txt"}
admin_users = {self._user}
pool_mode = transaction
default_pool_size = {self._pool_size}
max_client_conn = 2000
server_login_retry = 1
server_idle_timeout = 10
logfile =
syslog = 0
""")

    def _admin(self, command: str):
        # The admin console speaks the simple query protocol only, which is
        # what psycopg sends for a statement without parameters.
        import psycopg

        with psycopg.connect(self.database_dsn("pgbouncer"), autocommit=True) as console:
            console.execute(command)

    def start(self):
        arguments = [str(PGBOUNCER), str(self._directory / "pgbouncer.ini")]
        if self._system_user is not None:
            arguments[1:1] = ["-u", self._system_user]
        log = open(self._directory / "pgbouncer.log", "ab")
        with log:
            self.process = subprocess.Popen(arguments, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                            env=helper_environment(), cwd=self._directory)
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"pgbouncer exited with {self.process.returncode}: {self.log()[-2000:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"pgbouncer did not listen within 30 s: {self.log()[-2000:]}")
                time.sleep(0.01)

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def restart(self):
        self.stop()
        self.start()

    def log(self) -> str:
        return (self._directory / "pgbouncer.log").read_text(errors="replace")


@pytest.fixture(scope="module")
def pooler(server_dsn):
    """A test module's PgBouncer in front of its `server_dsn` fixture (import
    it beside that fixture)."""
    with pgbouncer(server_dsn) as bouncer:
        yield bouncer


@contextlib.contextmanager
def pgbouncer(server_dsn: str, pool_size: int = 20):
    """PgBouncer in transaction mode (`pool_size` server sessions per
    database) in front of the PostgreSQL of `server_dsn`, on a free port of
    127.0.0.1, its configuration and password file in a directory of its own."""
    if not PGBOUNCER.exists():
        raise RuntimeError(f"{PGBOUNCER} is missing: run scripts/install-deps")
    with tempfile.TemporaryDirectory(prefix="tarnwick-pgbouncer-") as data:
        directory = pathlib.Path(data)
        directory.chmod(0o755)  # read by the unprivileged user it runs as under root
        bouncer = PgBouncer(server_dsn, pool_size, directory)
        try:
            yield bouncer
        finally:
            bouncer.stop()
