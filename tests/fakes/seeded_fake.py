"""A FakeServer whose default replies come from seeded data: the fakes of
hosted services (issue trackers, wikis) page through what a test seeded.

    POST /_fake/seed   JSON object: the service's data, replacing the old

The scripted replies of http_fake still come first, so a test can make any
one answer misbehave."""
from __future__ import annotations

import argparse
import asyncio
import json
import urllib.parse
from typing import Any, Callable

import http_fake


class SeededFake(http_fake.FakeServer):
    def __init__(self, handler: Callable[["SeededFake", http_fake.RecordedRequest], dict]):
        super().__init__(lambda request: handler(self, request))
        self.data: dict[str, Any] = {}

    async def control(self, connection, request):
        if request["path"] == "/_fake/seed":
            self.data = json.loads(request["body"])
            return await self.answer(connection, {"json": {"ok": True}})
        return await super().control(connection, request)


def split_target(request: http_fake.RecordedRequest) -> tuple[str, dict[str, str]]:
    """The path (still percent-encoded) and the query's values (decoded)."""
    path, _, query = request["path"].partition("?")
    return path, dict(urllib.parse.parse_qsl(query, keep_blank_values=True))


def header(request: http_fake.RecordedRequest, name: str) -> str | None:
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def main(handler: Callable[[SeededFake, http_fake.RecordedRequest], dict]) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    asyncio.run(http_fake.serve_until_stdin_closes(SeededFake(handler), options.port))
