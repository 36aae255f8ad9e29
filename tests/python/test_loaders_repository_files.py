"""GithubFilesLoader and GitLabFilesLoader against tests/fakes/repository_server.py
(checked by PyGithub and python-gitlab, which read the same fake) and against
scripted replies for what a real service answers only on a bad day."""
import base64
import json

import pytest

from fake_servers import FakeServer
from tarnwick.loaders import GithubFilesLoader, GitLabFilesLoader

TOKEN = "ghp_secret_token_0123456789"


@pytest.fixture(scope="module")
def server():
    with FakeServer("repository_server.py") as fake:
        yield fake


@pytest.fixture
def repo(server):
    server.reset()

    def set_files(files=None, **extra):
        server.control("POST", "/_fake/repository", {"files": files or {}, "token": TOKEN, **extra})
        return server

    return set_files


def github(server, **options):
    return GithubFilesLoader(TOKEN, "acme", "app", base_url=server.url, **options)


def gitlab(server, **options):
    return GitLabFilesLoader(TOKEN, "12345", base_url=server.url + "/api/v4", **options)


def paths(docs):
    return [doc["metadata"]["path"] for doc in docs]


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


# ---- the fake is the service's wire format ---------------------------------

def test_pygithub_reads_the_fake(repo):
    github_sdk = pytest.importorskip("github")
    server = repo({"README.md": "# hi", "src/main.rs": "fn main() {}"})
    client = github_sdk.Github(auth=github_sdk.Auth.Token(TOKEN), base_url=server.url)
    repository = client.get_repo("acme/app")
    tree = repository.get_git_tree("main", recursive=True)
    assert [(item.path, item.type) for item in tree.tree] == [("README.md", "blob"), ("src", "tree"),
                                                              ("src/main.rs", "blob")]
    assert repository.get_contents("src/main.rs", ref="main").decoded_content == b"fn main() {}"


def test_python_gitlab_reads_the_fake(repo):
    gitlab_sdk = pytest.importorskip("gitlab")
    server = repo({f"docs/f{n:03}.md": f"file {n}" for n in range(150)})
    client = gitlab_sdk.Gitlab(server.url, private_token=TOKEN)
    project = client.projects.get("12345")
    entries = project.repository_tree(ref="main", recursive=True, get_all=True, per_page=100)
    assert len([entry for entry in entries if entry["type"] == "blob"]) == 150
    assert project.files.get("docs/f007.md", ref="main").decode() == b"file 7"


# ---- GitHub ---------------------------------------------------------------

def test_github_documents_urls_and_headers(repo):
    server = repo({"README.md": "# Readme", "docs/My File.md": "spaced", "src/main.rs": "fn main() {}"})
    docs = github(server).load()
    assert [doc["id"] for doc in docs] == ["acme/app:README.md", "acme/app:docs/My File.md", "acme/app:src/main.rs"]
    readme = docs[0]
    assert readme["content"] == "# Readme"
    assert readme["metadata"] == {
        "path": "README.md", "ref": "main", "sha": readme["metadata"]["sha"], "size": "8",
        "html_url": "https://github.example/acme/app/blob/main/README.md",
        "source": "github:acme/app/README.md@main"}
    requests = server.requests()
    assert [r["path"] for r in requests] == [
        "/repos/acme/app/git/trees/main?recursive=1",
        "/repos/acme/app/contents/README.md?ref=main",
        "/repos/acme/app/contents/docs/My%20File.md?ref=main",
        "/repos/acme/app/contents/src/main.rs?ref=main"]
    for request in requests:
        assert header(request, "Authorization") == [f"Bearer {TOKEN}"]
        assert header(request, "X-GitHub-Api-Version") == ["2022-11-28"]
        assert header(request, "Accept") == ["application/vnd.github+json"]
        assert header(request, "User-Agent") == ["tarnwick-github-loader/0.1"]


@pytest.mark.parametrize("options, expected", [
    ({}, ["README.md", "docs/Guide.MD", "Makefile", "src/main.rs", "vendors/a.go"]),
    ({"extensions": ["MD", "rs"]}, ["README.md", "docs/Guide.MD", "src/main.rs"]),
    ({"extensions": ("md",)}, ["README.md", "docs/Guide.MD"]),
    ({"exclude_paths": []}, ["README.md", "docs/Guide.MD", "Makefile", "node_modules/x/a.js", "pkg/vendor/a.go",
                             "rebuild/x.rs", "src/build/gen.rs", "src/main.rs", "vendors/a.go", "web/app.min.js",
                             "yarn.lock"]),
    ({"exclude_paths": ["src/"]}, ["README.md", "docs/Guide.MD", "Makefile", "node_modules/x/a.js",
                                   "pkg/vendor/a.go", "rebuild/x.rs", "vendors/a.go", "web/app.min.js", "yarn.lock"]),
])
def test_github_path_filters(repo, options, expected):
    files = {path: "x" for path in ["README.md", "docs/Guide.MD", "Makefile", "node_modules/x/a.js",
                                    "pkg/vendor/a.go", "rebuild/x.rs", "src/build/gen.rs", "src/main.rs",
                                    "vendors/a.go", "web/app.min.js", "yarn.lock"]}
    assert paths(github(repo(files), **options).load()) == expected


def test_github_size_cap_sends_no_request_past_it(repo):
    server = repo({"exact.txt": "x" * 10, "over.txt": "x" * 11})
    assert paths(github(server, max_file_size_bytes=10).load()) == ["exact.txt"]
    assert [r["path"] for r in server.requests()][1:] == ["/repos/acme/app/contents/exact.txt?ref=main"]


@pytest.mark.parametrize("max_files, expected", [(None, 5), (0, 1), (1, 1), (3, 3)])
def test_github_max_files(repo, max_files, expected):
    server = repo({f"f{n}.txt": str(n) for n in range(5)})
    assert len(github(server, max_files=max_files).load()) == expected
    assert len(server.requests()) == 1 + expected


def test_github_default_limit_is_500(repo):
    server = repo({f"f{n:03}.txt": "" for n in range(501)})
    assert len(github(server).load()) == 500


def test_github_skips_binary_404_and_bad_base64_but_not_empty(repo):
    server = repo({}, binary={"image.png": "89504e470d0a1a0a"})
    listed = ["a.txt", "gone.txt", "b.txt", "c.txt", "empty.txt", "image.png"]
    server.script([
        {"json": {"tree": [{"path": path, "type": "blob"} for path in listed]}},
        {"json": {"path": "a.txt", "content": "QQ==\n", "encoding": "base64"}},
        {"status": 404, "json": {"message": "Not Found"}},
        {"json": {"path": "b.txt", "content": "Qg=", "encoding": "base64"}},       # padding not canonical
        {"json": {"path": "c.txt", "content": "Qh==", "encoding": "base64"}},      # trailing bits set
        {"json": {"path": "empty.txt", "content": "", "encoding": "none"}},
    ])
    docs = github(server).load()
    assert [(doc["metadata"]["path"], doc["content"]) for doc in docs] == [("a.txt", "A"), ("empty.txt", "")]
    assert "html_url" not in docs[0]["metadata"] and docs[0]["metadata"]["sha"] == ""
    assert docs[0]["metadata"]["size"] == "0"
    assert len(server.requests()) == 7


def test_github_ref_with_a_slash_and_a_trailing_slash_base(repo):
    server = repo({"a.txt": "a"})
    GithubFilesLoader(TOKEN, "acme", "app", ref="release/1.0", base_url=server.url + "//").load()
    assert [r["path"] for r in server.requests()] == [
        "/repos/acme/app/git/trees/release%2F1.0?recursive=1", "/repos/acme/app/contents/a.txt?ref=release%2F1.0"]


@pytest.mark.parametrize("owner, repo_name, ref, sent", [
    ("ac me", "a#p", "v1?x", "/repos/ac%20me/a%23p/git/trees/v1%3Fx?recursive=1"),
    ("acme", "app", "feature/a&b", "/repos/acme/app/git/trees/feature%2Fa%26b?recursive=1"),
])
def test_github_names_are_encoded_segment_by_segment(repo, owner, repo_name, ref, sent):
    server = repo({})
    assert GithubFilesLoader(TOKEN, owner, repo_name, ref=ref, base_url=server.url).load() == []
    assert server.requests()[0]["path"] == sent


@pytest.mark.parametrize("owner, repo_name, ref, message", [
    ("..", "app", "main", 'github: owner may not hold a "." or ".." segment'),
    ("acme", ".", "main", 'github: repo may not hold a "." or ".." segment'),
    ("acme", "app", "../../admin", 'github: ref may not hold a "." or ".." segment'),
])
def test_github_refuses_dot_segments(repo, owner, repo_name, ref, message):
    server = repo({})
    with pytest.raises(RuntimeError, match=f"^{message}$".replace(".", r"\.")):
        GithubFilesLoader(TOKEN, owner, repo_name, ref=ref, base_url=server.url).load()
    assert server.requests() == []


def test_github_tree_paths_with_dot_segments_are_skipped(repo):
    server = repo({"a.txt": "a"}, extra_tree=[{"path": "x/../../secrets", "type": "blob", "size": 1},
                                              {"path": 7, "type": "blob"}, "junk", {"path": "sub", "type": "commit"}])
    assert paths(github(server).load()) == ["a.txt"]
    assert len(server.requests()) == 2


@pytest.mark.parametrize("reply, expected", [
    ({"status": 404, "json": {"message": "Not Found"}}, 'github tree 404 Not Found: {"message": "Not Found"}'),
    ({"status": 599, "body": "odd"}, "github tree 599 <unknown status code>: odd"),
    ({"body": "not json"}, "http: error decoding response body: "),
])
def test_github_tree_failures(repo, reply, expected):
    server = repo({"a.txt": "a"})
    server.script([reply])
    with pytest.raises(RuntimeError) as raised:
        github(server).load()
    assert str(raised.value).startswith(expected)


def test_github_tree_without_an_array_is_empty(repo):
    server = repo({"a.txt": "a"})
    server.script([{"json": {"sha": "x"}}])
    assert github(server).load() == []


def test_github_file_error_discards_earlier_documents(repo):
    server = repo({f"f{n}.txt": "x" for n in range(6)})
    server.script([{"json": {"tree": [{"path": f"f{n}.txt", "type": "blob"} for n in range(6)]}}]
                  + [{"json": {"path": f"f{n}.txt", "content": "eA=="}} for n in range(4)]
                  + [{"status": 500, "body": "boom"}])
    with pytest.raises(RuntimeError, match=r"^github contents f4\.txt 500 Internal Server Error: boom$"):
        github(server).load()


def test_github_error_text_is_capped_and_redacted(repo):
    server = repo({"a.txt": "a"})
    server.script([{"status": 401, "body": f"echo Authorization: Bearer {TOKEN} " + "z" * 5000}])
    with pytest.raises(RuntimeError) as raised:
        github(server).load()
    text = str(raised.value)
    assert TOKEN not in text and "[redacted]" in text
    assert text.endswith("... [cut: body longer than 1024 bytes]") and len(text) < 1200


def test_github_follows_no_redirect_and_sends_no_token_elsewhere(repo):
    server = repo({"a.txt": "a"})
    with FakeServer("http_fake.py") as elsewhere:
        server.script([{"status": 302, "headers": {"Location": elsewhere.url + "/repos/acme/app/git/trees/main"}}])
        with pytest.raises(RuntimeError, match=r"^github tree 302 Found: $"):
            github(server).load()
        assert elsewhere.requests() == []


def test_github_oversized_file_reply_is_skipped(repo):
    server = repo({"a.txt": "a", "b.txt": "b"})
    server.script([{"json": {"tree": [{"path": "a.txt", "type": "blob"}, {"path": "b.txt", "type": "blob"}]}},
                   {"pieces": [{"data": "x" * 65536, "repeat": 4}]},  # no size in the tree: fetched, then cut
                   {"json": {"path": "b.txt", "content": "Yg=="}}])
    assert paths(github(server, max_file_size_bytes=1000).load()) == ["b.txt"]


@pytest.mark.parametrize("arguments, message", [
    ({"ref": None}, "argument 'ref': 'NoneType' object cannot be converted to 'PyString'"),
    ({"max_file_size_bytes": None}, "argument 'max_file_size_bytes': "),
    ({"extensions": "md"}, "argument 'extensions': Can't extract `str` to `Vec`"),
    ({"timeout_s": None}, "argument 'timeout_s': "),
])
def test_github_argument_errors(arguments, message):
    with pytest.raises(TypeError) as raised:
        GithubFilesLoader("t", "o", "r", **arguments)
    assert str(raised.value).startswith(message)


def test_github_class_surface():
    assert GithubFilesLoader.__text_signature__ == (
        "(token, owner, repo, ref=..., extensions=None, exclude_paths=None, max_files=..., "
        "max_file_size_bytes=..., base_url=None, timeout_s=30)")
    assert GithubFilesLoader.__doc__.startswith("GitHub files loader \u2014 walk a repo tree and pull file contents")
    assert "from tarnwick.loaders import GithubFilesLoader" in GithubFilesLoader.__doc__
    assert GithubFilesLoader.load.__text_signature__ == "($self)" and not GithubFilesLoader.load.__doc__
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        GithubFilesLoader("t", "o", "r", timeout_s=0)
    with pytest.raises(OverflowError):
        GithubFilesLoader("t", "o", "r", max_files=-1)


# ---- GitLab ---------------------------------------------------------------

def test_gitlab_documents_urls_and_private_token(repo):
    server = repo({"README.md": "# Readme", "docs/guide/intro.md": "intro"})
    docs = gitlab(server).load()
    assert [doc["id"] for doc in docs] == ["12345:README.md", "12345:docs/guide/intro.md"]
    intro = docs[1]
    assert intro["content"] == "intro"
    assert intro["metadata"] == {"path": "docs/guide/intro.md", "ref": "main",
                                 "blob_id": intro["metadata"]["blob_id"], "size": "5", "last_commit_id": "d" * 40,
                                 "source": "gitlab:12345/docs/guide/intro.md@main"}
    requests = server.requests()
    assert [r["path"] for r in requests] == [
        "/api/v4/projects/12345/repository/tree?ref=main&recursive=true&per_page=100&page=1",
        "/api/v4/projects/12345/repository/files/README.md?ref=main",
        "/api/v4/projects/12345/repository/files/docs%2Fguide%2Fintro.md?ref=main"]
    for request in requests:
        assert header(request, "PRIVATE-TOKEN") == [TOKEN] and header(request, "Authorization") == []
        assert header(request, "User-Agent") == ["tarnwick-gitlab-loader/0.1"]


def test_gitlab_oauth_sends_a_bearer_token(repo):
    server = repo({"a.txt": "a"})
    assert len(gitlab(server, oauth=True).load()) == 1
    for request in server.requests():
        assert header(request, "Authorization") == [f"Bearer {TOKEN}"] and header(request, "PRIVATE-TOKEN") == []


@pytest.mark.parametrize("blobs, tree_requests", [(99, 1), (100, 2), (250, 3), (1500, 16)])
def test_gitlab_tree_paging(repo, blobs, tree_requests):
    server = repo({f"f{n:04}.md": "x" for n in range(blobs)})
    docs = gitlab(server, max_files=None, extensions=["txt"]).load()
    assert docs == []
    pages = [r["path"] for r in server.requests()]
    assert len(pages) == tree_requests and pages[-1].endswith(f"&page={tree_requests}")


def test_gitlab_reads_past_a_thousand_entries(repo):
    server = repo({f"d/f{n:04}.md": "x" for n in range(1100)})
    docs = gitlab(server, max_files=None, extensions=[".none"]).load()
    assert docs == [] and len(server.requests()) == 12
    assert len(gitlab(server, max_files=None, exclude_paths=["d/f0"]).load()) == 100


def test_gitlab_size_cap_after_download_and_skips(repo):
    server = repo({"big.txt": "x" * 11, "ok.txt": "y" * 10}, binary={"img.png": "ff00"},
                  gitlab_extra=[{"path": "gone.txt", "type": "blob"}, {"path": "..", "type": "blob"}])
    docs = gitlab(server, max_file_size_bytes=10).load()
    assert paths(docs) == ["ok.txt"]
    assert sum("/repository/files/" in r["path"] for r in server.requests()) == 4


@pytest.mark.parametrize("project", ["group/app", "group%2Fapp"])
def test_gitlab_project_path_is_one_segment_encoded_once(repo, project):
    server = repo({})
    server.script([{"json": []}])
    GitLabFilesLoader(TOKEN, project, base_url=server.url + "/api/v4/", git_ref="release/2.0").load()
    assert server.requests()[0]["path"] == (
        "/api/v4/projects/group%2Fapp/repository/tree?ref=release/2.0&recursive=true&per_page=100&page=1")


@pytest.mark.parametrize("reply, expected", [
    ({"status": 404, "json": {"message": "404 Project Not Found"}},
     'gitlab tree 404 Not Found: {"message": "404 Project Not Found"}'),
    ({"json": {"message": "an object"}}, "http: error decoding response body: expected a JSON array"),
])
def test_gitlab_tree_failures(repo, reply, expected):
    server = repo({"a.txt": "a"})
    server.script([reply])
    with pytest.raises(RuntimeError) as raised:
        gitlab(server).load()
    assert str(raised.value).startswith(expected)


def test_gitlab_file_failure_names_the_listed_path(repo):
    server = repo({"docs/a b.md": "a"})
    server.script([{"json": [{"path": "docs/a b.md", "type": "blob"}]}, {"status": 503, "body": "later"}])
    with pytest.raises(RuntimeError, match=r"^gitlab file docs/a b\.md 503 Service Unavailable: later$"):
        gitlab(server).load()


def test_gitlab_class_surface():
    assert GitLabFilesLoader.__text_signature__ == (
        "(token, project, base_url=None, git_ref=\"main\", extensions=None, exclude_paths=None, "
        "max_files=..., max_file_size_bytes=..., oauth=False)")
    assert GitLabFilesLoader.__doc__.startswith("GitLab files loader")
    with pytest.raises(TypeError, match="unexpected keyword argument 'timeout_s'"):
        GitLabFilesLoader("t", "p", timeout_s=5)
    with pytest.raises(TypeError, match="^argument 'git_ref': "):
        GitLabFilesLoader("t", "p", git_ref=None)
