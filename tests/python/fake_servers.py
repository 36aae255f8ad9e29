"""The fakes of tests/fakes as subprocesses for the Python tests.

    with FakeServer("openai_server.py") as fake:
        fake.script({"status": 503, "body": "busy"})   # or a list of replies
        ... fake.url ...
        fake.requests()   # what the fake received, oldest first
"""
from __future__ import annotations

import http.client
import importlib.util
import json
import os
import pathlib
import ssl
import subprocess
import sys

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"


def write_tls_files(directory: pathlib.Path):
    """A test CA and a server certificate it signed (tests/fakes/tls_certificates.py),
    as its TlsFiles. Loaded on first use (it imports cryptography), by its path:
    tests/fakes on sys.path would shadow packages of the same names (mcp)."""
    module = sys.modules.get("tls_certificates")
    if module is None:
        spec = importlib.util.spec_from_file_location("tls_certificates", FAKES / "tls_certificates.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules["tls_certificates"] = module  # dataclasses look their module up
        spec.loader.exec_module(module)
    return module.write_tls_files(directory)


def helper_environment(**extra: str) -> dict[str, str]:
    """The environment of a helper process that never loads tarnwick (a fake,
    a store's server). The ThreadSanitizer run preloads the sanitizer's
    runtime into every child; in a plain interpreter it only slows the start
    and every allocation (seconds per fake started)."""
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    environment.update(extra)
    return environment


class FakeServer:
    def __init__(self, script: str, tls=None, arguments: tuple[str, ...] = ()):
        """`tls` (from write_tls_files): serve HTTPS with its server certificate
        (fake.url is then https). `arguments`: the fake's own."""
        arguments = [sys.executable, str(FAKES / script), *arguments]
        if tls is not None:
            arguments += ["--certificate", str(tls.certificate), "--key", str(tls.key)]
        self.tls = tls
        self.process = subprocess.Popen(arguments, cwd=FAKES, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=helper_environment())
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError(f"the fake {script} did not start: {line!r}")
        self.port = int(line.split()[1])
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def control(self, method: str, path: str, body: object = None) -> object:
        if self.tls is None:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        else:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30,
                                                     context=ssl.create_default_context(cafile=self.tls.ca))
        try:
            connection.request(method, path, body=None if body is None else json.dumps(body))
            return json.loads(connection.getresponse().read())
        finally:
            connection.close()

    def script(self, *replies: dict | list[dict]) -> None:
        """The replies to give, in order: script(a, b) or script([a, b])."""
        if len(replies) == 1 and isinstance(replies[0], list):
            replies = replies[0]
        self.control("POST", "/_fake/script", list(replies))

    def seed(self, data: dict) -> None:
        """Replaces the data a seeded fake (seeded_fake.py) answers from."""
        self.control("POST", "/_fake/seed", data)

    def requests(self) -> list[dict]:
        return self.control("GET", "/_fake/requests")

    def bodies(self) -> list[object]:
        return [json.loads(request["body"]) for request in self.requests()]

    def connections(self) -> list[dict]:
        return self.control("GET", "/_fake/connections")

    def peak_overlap(self) -> int:
        return self.control("GET", "/_fake/overlap")["peak"]

    def reset(self) -> None:
        self.control("POST", "/_fake/reset")

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        self.process.stdout.close()

    def __enter__(self) -> "FakeServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def own_headers(request: dict, names: set[str]) -> list[list[str]]:
    """The recorded request's headers whose lower-cased names are in `names`, in order."""
    return [[name, value] for name, value in request["headers"] if name.lower() in names]
