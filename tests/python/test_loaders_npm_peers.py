"""The fakes of the hosted-service loaders, read by each vendor's JavaScript
SDK (installed by scripts/install-deps under build/deps/npm): what the
loaders are tested against is the services' wire format as their own
clients understand it. The Python SDKs read the same fakes in the loaders'
test files."""
import json
import pathlib
import shutil
import subprocess

import pytest

from fake_servers import FakeServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
NPM_PREFIX = ROOT / "build" / "deps" / "npm"
TOKEN = "peer-token-0123456789"


def read_with_sdk(package, service, base_url):
    if shutil.which("node") is None or not (NPM_PREFIX / "node_modules" / package).is_dir():
        pytest.skip(f"{package} is not installed")
    # An ES module resolves bare imports from its own folder upwards.
    script = NPM_PREFIX / "sdk_peers.mjs"
    shutil.copyfile(ROOT / "tests" / "fakes" / "peers" / "sdk_peers.mjs", script)
    done = subprocess.run(["node", str(script), service, base_url, TOKEN], capture_output=True, text=True,
                          timeout=60, cwd=NPM_PREFIX)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_octokit_reads_the_repository_fake():
    with FakeServer("repository_server.py") as fake:
        fake.control("POST", "/_fake/repository", {"token": TOKEN, "files": {"README.md": "# hi", "src/a.rs": "x"}})
        seen = read_with_sdk("@octokit/rest", "github", fake.url)
    assert seen == {"blobs": ["README.md", "src/a.rs"], "first": "# hi"}


def test_gitbeaker_reads_the_repository_fake():
    with FakeServer("repository_server.py") as fake:
        files = {f"docs/f{n:03}.md": f"file {n}" for n in range(150)}
        fake.control("POST", "/_fake/repository", {"token": TOKEN, "files": files})
        seen = read_with_sdk("@gitbeaker/rest", "gitlab", fake.url)
    assert seen == {"blobs": list(files), "first": "file 0"}


def test_slack_web_api_reads_the_slack_fake():
    with FakeServer("slack_server.py") as fake:
        fake.control("POST", "/_fake/workspace", {
            "token": TOKEN, "channels": {"C1": [{"ts": f"{n}.0", "text": f"m{n}"} for n in range(1, 151)]},
            "threads": {"1.0": [{"ts": "1.0", "text": "parent"}, {"ts": "1.1", "text": "reply"}]}})
        seen = read_with_sdk("@slack/web-api", "slack", fake.url)
    assert seen == {"sizes": [100, 50], "replies": ["parent", "reply"]}


def test_notion_client_reads_the_notion_fake():
    with FakeServer("notion_server.py") as fake:
        pages = [{"object": "page", "id": f"p{n}", "properties": {}} for n in range(150)]
        fake.control("POST", "/_fake/workspace", {
            "token": TOKEN, "databases": {"db1": pages}, "pages": {"p1": pages[1]},
            "blocks": {"p1": [{"object": "block", "type": "paragraph", "paragraph": {"rich_text": []}}]}})
        seen = read_with_sdk("@notionhq/client", "notion", fake.url)
    assert seen == {"ids": 150, "block": "paragraph", "page": "p1"}
