"""The fakes of the service loaders' tests, checked by the vendors' npm SDKs
(@octokit/rest, @gitbeaker/rest, @linear/sdk), installed by
scripts/install-deps under build/deps/npm: each pages through a fake's
seeded data as it would through the service. (jira.js 6 and confluence.js 3
no longer offer the search and content calls the loaders make; the PyPI
SDKs check those two fakes.)"""
import json
import pathlib
import shutil
import subprocess

import pytest

from fake_servers import FakeServer

NPM_PREFIX = pathlib.Path(__file__).resolve().parents[2] / "build" / "deps" / "npm"
SCRIPT = pathlib.Path(__file__).resolve().parent / "peers" / "service_sdks.mjs"
TOKEN = "npm-peer-token-0123456789"


def run_sdk(service, url):
    if shutil.which("node") is None or not (NPM_PREFIX / "node_modules" / "@octokit" / "rest").exists():
        pytest.skip("the npm SDKs are not installed (scripts/install-deps)")
    copy = NPM_PREFIX / SCRIPT.name
    shutil.copyfile(SCRIPT, copy)
    result = subprocess.run(["node", str(copy), service, url, TOKEN], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_octokit():
    issues = [{"number": n, "title": "t", "state": "open", "labels": [], "comments": 0} for n in range(1, 131)]
    with FakeServer("github_server.py") as fake:
        fake.seed({"token": TOKEN, "owner": "acme", "repo": "app", "issues": issues,
                   "comments": {"3": [{"id": 1, "body": "c", "user": {"login": "bo"}}]}})
        assert run_sdk("github", fake.url) == {"numbers": list(range(1, 131)), "comments": ["c"]}


def test_gitbeaker():
    issues = [{"iid": n, "id": 1000 + n, "project_id": 12345, "title": "t", "state": "opened", "labels": []}
              for n in range(1, 46)]
    with FakeServer("gitlab_server.py") as fake:
        fake.seed({"token": TOKEN, "project_id": 12345, "project_path": "group/app", "issues": issues,
                   "notes": {"2": [{"id": 1, "body": "n", "system": False}]}})
        assert run_sdk("gitlab", fake.url) == {"numbers": list(range(1, 46)), "notes": ["n"]}


def test_linear_sdk():
    issues = [{"id": f"u{n}", "identifier": f"ENG-{n}", "title": "t", "createdAt": "2024-01-01T00:00:00.000Z",
               "updatedAt": "2024-01-01T00:00:00.000Z", "url": "https://linear.test"} for n in range(1, 8)]
    with FakeServer("linear_server.py") as fake:
        fake.seed({"api_key": TOKEN, "issues": issues})
        assert run_sdk("linear", fake.url) == {"identifiers": [f"ENG-{n}" for n in range(1, 8)]}
