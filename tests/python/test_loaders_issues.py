"""GithubIssuesLoader, GitLabIssuesLoader and LinearIssuesLoader against
fakes of the three services on 127.0.0.1 (tests/fakes), which page through
seeded issues the way the services do."""
import concurrent.futures
import json

import pytest

from fake_servers import FakeServer, own_headers
from tarnwick.loaders import GithubIssuesLoader, GitLabIssuesLoader, LinearIssuesLoader

TOKEN = "ghp_secret_token_0123456789"


# -- GitHub --------------------------------------------------------------------

def gh_issue(number, **fields):
    issue = {"number": number, "title": f"Issue {number}", "body": f"body {number}", "state": "open",
             "user": {"login": "ana"}, "labels": [], "comments": 0}
    issue.update(fields)
    return issue


@pytest.fixture
def github():
    with FakeServer("github_server.py") as fake:
        seed_github(fake, [])
        yield fake


def seed_github(fake, issues, comments=None, owner="acme", repo="app"):
    fake.seed({"token": TOKEN, "owner": owner, "repo": repo, "issues": issues,
                                         "comments": comments or {}})


def gh(fake, **options):
    return GithubIssuesLoader(TOKEN, options.pop("owner", "acme"), options.pop("repo", "app"),
                              base_url=fake.url, **options)


def test_github_issue_documents_and_requests(github):
    seed_github(github, [
        gh_issue(7, title="Crash", body="steps", labels=[{"name": "bug"}, {"id": 3}, {"name": "p1"}],
                 comments=3, created_at="2024-01-01T00:00:00Z", html_url="https://example.test/7"),
        gh_issue(8, title="", body=None, pull_request={}, user=None),
        gh_issue(9, comments=1, labels=None),
    ], comments={"7": [{"body": "first", "user": {"login": "bo"}}, {"body": ""}, {"body": "text"}],
                 "9": [{"body": None}]})
    docs = gh(github, include_comments=True).load()
    assert [doc["id"] for doc in docs] == ["acme/app#7", "acme/app#8", "acme/app#9"]
    assert docs[0]["content"] == "# Crash\n\nsteps\n\n--- comments ---\n\n[@bo]: first\n\n[@]: text\n"
    assert docs[0]["metadata"] == {
        "number": "7", "title": "Crash", "state": "open", "user": "ana", "is_pull_request": "false",
        "labels": "bug,p1", "created_at": "2024-01-01T00:00:00Z", "html_url": "https://example.test/7",
        "source": "github:acme/app#7"}
    assert docs[1]["content"] == ""
    assert docs[1]["metadata"]["is_pull_request"] == "true" and docs[1]["metadata"]["user"] == ""
    # Every comment left out still writes the line; no labels array, no key.
    assert docs[2]["content"] == "# Issue 9\n\nbody 9\n\n--- comments ---\n"
    assert "labels" not in docs[2]["metadata"]
    requests = github.requests()
    assert [request["path"] for request in requests] == [
        "/repos/acme/app/issues?state=all&per_page=100&page=1",
        "/repos/acme/app/issues/7/comments?per_page=100",
        "/repos/acme/app/issues/9/comments?per_page=100",
    ]
    assert own_headers(requests[0], {"authorization", "x-github-api-version", "accept", "user-agent"}) == [
        ["User-Agent", "tarnwick-github-loader/0.1"],
        ["Authorization", f"Bearer {TOKEN}"],
        ["X-GitHub-Api-Version", "2022-11-28"],
        ["Accept", "application/vnd.github+json"],
    ]


@pytest.mark.parametrize("count, options, documents, pages", [
    (0, {}, 0, 1),
    (99, {}, 99, 1),
    (100, {}, 100, 2),           # a full page is followed, even by an empty one
    (250, {"max_issues": 150}, 150, 2),
    (5, {"max_issues": 0}, 1, 1),  # the limit is tested after a document
    (1200, {}, 1000, 10),           # the default limit
    (1050, {"max_issues": None}, 1050, 11),
])
def test_github_paging_and_limits(github, count, options, documents, pages):
    seed_github(github, [gh_issue(number) for number in range(1, count + 1)])
    docs = gh(github, **options).load()
    assert [doc["metadata"]["number"] for doc in docs] == [str(n) for n in range(1, documents + 1)]
    assert [request["path"].rsplit("page=", 1)[1] for request in github.requests()] == [
        str(page) for page in range(1, pages + 1)]


def test_github_hostile_values_stay_in_their_place(github):
    seed_github(github, [gh_issue(1, labels=[{"name": "a&b"}, {"name": "bug,x"}])], owner="a/b", repo="x?y")
    docs = gh(github, owner="a/b", repo="x?y", state="all&per_page=1", labels=["a&b", "é"]).load()
    assert github.requests()[0]["path"] == (
        "/repos/a%2Fb/x%3Fy/issues?state=all%26per_page%3D1&per_page=100&page=1&labels=a%26b,%C3%A9")
    assert docs == []  # the fake filters on the decoded state and labels


@pytest.mark.parametrize("owner, repo, text", [
    ("..", "app", 'github owner must not be "." or ".."'),
    ("acme", ".", 'github repo must not be "." or ".."'),
])
def test_github_dot_segments_are_refused_before_any_request(github, owner, repo, text):
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        gh(github, owner=owner, repo=repo).load()
    assert github.requests() == []


def test_github_failures(github):
    seed_github(github, [gh_issue(1, comments=2)])
    with pytest.raises(RuntimeError) as raised:
        GithubIssuesLoader("wrong-token-0000", "acme", "app", base_url=github.url).load()
    assert str(raised.value) == ('github issues 401 Unauthorized: {"message": "Bad credentials", '
                                 '"documentation_url": "https://docs.github.com/rest"}')
    with pytest.raises(RuntimeError, match='^github comments 404 Not Found: '):
        github.script([{"json": [gh_issue(1, comments=2)]}, {"status": 404, "body": "gone"}])
        gh(github, include_comments=True).load()
    github.script([{"json": {"message": "not a list"}}])
    with pytest.raises(RuntimeError, match=r"^http: error decoding response body: .*object"):
        gh(github).load()
    github.script([{"body": "not json"}])
    with pytest.raises(RuntimeError, match="^http: error decoding response body: "):
        gh(github).load()
    github.script([{"status": 599, "body": ""}])
    with pytest.raises(RuntimeError, match="^github issues 599 <unknown status code>: $"):
        gh(github).load()


def test_github_error_texts_quote_little_and_no_token(github):
    github.script([{"status": 403, "body": f"token {TOKEN} refused " + "x" * 5000 + TOKEN}])
    with pytest.raises(RuntimeError) as raised:
        gh(github).load()
    text = str(raised.value)
    assert text.startswith("github issues 403 Forbidden: token [redacted] refused xxx")
    assert TOKEN not in text and len(text) < 1200 and text.endswith("[cut: body longer than 1024 bytes]")


def test_github_redirect_is_not_followed(github):
    with FakeServer("http_fake.py") as elsewhere:
        github.script([{"status": 302, "headers": [["Location", elsewhere.url + "/steal"]], "body": ""}])
        with pytest.raises(RuntimeError, match="^github issues 302 Found: $"):
            gh(github).load()
        assert elsewhere.requests() == []


def test_github_pages_that_repeat_end_the_load(github):
    page = [gh_issue(number) for number in range(1, 101)]
    github.script([{"json": page}, {"json": page}, {"json": page}])
    docs = gh(github, max_issues=None).load()
    assert len(docs) == 200 and len(github.requests()) == 2


def test_one_github_loader_loads_on_several_threads_at_once(github):
    seed_github(github, [gh_issue(number) for number in range(1, 151)])
    loader = gh(github)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: loader.load(), range(4)))
    assert all([doc["id"] for doc in docs] == [f"acme/app#{n}" for n in range(1, 151)] for docs in results)


def test_github_base_url_loses_its_trailing_slashes(github):
    GithubIssuesLoader(TOKEN, "acme", "app", base_url=github.url + "//").load()
    assert github.requests()[0]["path"].startswith("/repos/acme/app/issues?")


def test_github_constructor():
    assert GithubIssuesLoader.__text_signature__ == (
        '(token, owner, repo, state="all", include_comments=False, labels=None, max_issues=..., base_url=None, '
        'timeout_s=30)')
    assert GithubIssuesLoader.__doc__.startswith(
        "GitHub Issues loader \u2014 pull issues + PRs from a repo via the GitHub REST\nAPI.")
    assert "from tarnwick.loaders import GithubIssuesLoader" in GithubIssuesLoader.__doc__
    assert GithubIssuesLoader.load.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match=r"^argument 'labels': Can't extract `str` to `Vec`$"):
        GithubIssuesLoader("t", "o", "r", labels="bug")
    with pytest.raises(TypeError, match="^argument 'state': "):
        GithubIssuesLoader("t", "o", "r", state=None)
    with pytest.raises(TypeError, match="^argument 'include_comments': "):
        GithubIssuesLoader("t", "o", "r", include_comments=1)
    with pytest.raises(OverflowError):
        GithubIssuesLoader("t", "o", "r", max_issues=-1)
    with pytest.raises(TypeError):
        GithubIssuesLoader("t", "o", "r", max_issues=1.5)
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        GithubIssuesLoader("t", "o", "r", timeout_s=0)
    GithubIssuesLoader("", "o", "r", state="whatever", base_url="not a url", labels=["bug"])


def test_github_unreachable_service_is_an_http_error():
    with pytest.raises(RuntimeError, match="^http: "):
        GithubIssuesLoader(TOKEN, "acme", "app", base_url="http://127.0.0.1:9", timeout_s=5).load()


# -- GitLab --------------------------------------------------------------------

GL_TOKEN = "glpat-secret-0123456789"


def gl_issue(iid, **fields):
    issue = {"iid": iid, "title": f"Issue {iid}", "description": f"text {iid}", "state": "opened",
             "author": {"username": "ana"}, "labels": []}
    issue.update(fields)
    return issue


@pytest.fixture
def gitlab():
    with FakeServer("gitlab_server.py") as fake:
        seed_gitlab(fake, [])
        yield fake


def seed_gitlab(fake, issues, notes=None, oauth=False):
    fake.seed({"token": GL_TOKEN, "oauth": oauth, "project_id": 12345,
                                         "project_path": "group/app", "issues": issues, "notes": notes or {}})


def gl(fake, project="12345", **options):
    return GitLabIssuesLoader(GL_TOKEN, project, base_url=fake.url + "/api/v4", **options)


def test_gitlab_issue_documents_and_requests(gitlab):
    seed_gitlab(gitlab, [
        gl_issue(3, labels=["bug", 4, "ui"], web_url="https://example.test/3", updated_at="2024-02-02"),
        gl_issue(0, title="Zero"),
        gl_issue(5, description=None),
        gl_issue(6),
    ], notes={"3": [{"body": "looks good", "author": {"username": "ana"}}, {"body": "moved", "system": True}],
              "5": [{"body": "closed", "system": True}],
              "6": [{"body": "", "system": "yes"}]})
    docs = gl(gitlab, include_notes=True, state="open").load()
    assert [doc["id"] for doc in docs] == ["12345#3", "12345#0", "12345#5", "12345#6"]
    assert docs[0]["content"] == "# Issue 3\n\ntext 3\n\n--- notes ---\n\n[@ana]: looks good\n"
    assert docs[0]["metadata"] == {"iid": "3", "title": "Issue 3", "state": "opened", "author": "ana",
                                   "labels": "bug,ui", "updated_at": "2024-02-02",
                                   "web_url": "https://example.test/3", "source": "gitlab:12345#3"}
    assert docs[1]["metadata"]["iid"] == "0"
    assert docs[2]["content"] == "# Issue 5\n\n"   # only system notes: no notes line
    assert docs[3]["content"] == "# Issue 6\n\ntext 6\n\n--- notes ---\n"
    requests = gitlab.requests()
    assert [request["path"] for request in requests] == [
        "/api/v4/projects/12345/issues?state=opened&per_page=100&page=1",
        "/api/v4/projects/12345/issues/3/notes?per_page=100",   # none for iid 0
        "/api/v4/projects/12345/issues/5/notes?per_page=100",
        "/api/v4/projects/12345/issues/6/notes?per_page=100",
    ]
    assert own_headers(requests[0], {"private-token", "authorization", "user-agent"}) == [
        ["User-Agent", "tarnwick-gitlab-loader/0.1"], ["PRIVATE-TOKEN", GL_TOKEN]]


def test_gitlab_oauth_sends_a_bearer_token(gitlab):
    seed_gitlab(gitlab, [gl_issue(1)], oauth=True)
    assert len(gl(gitlab, oauth=True).load()) == 1
    assert own_headers(gitlab.requests()[0], {"private-token", "authorization"}) == [
        ["Authorization", f"Bearer {GL_TOKEN}"]]


@pytest.mark.parametrize("project, path", [
    ("group/app", "/api/v4/projects/group%2Fapp/issues"),
    ("group%2Fapp", "/api/v4/projects/group%2Fapp/issues"),
    ("group%2fapp", "/api/v4/projects/group%2Fapp/issues"),
])
def test_gitlab_project_paths_encoded_or_not(gitlab, project, path):
    seed_gitlab(gitlab, [gl_issue(1)])
    docs = gl(gitlab, project=project).load()
    assert docs[0]["id"] == f"{project}#1"
    assert gitlab.requests()[0]["path"].startswith(path + "?")


def test_gitlab_hostile_state_and_labels_stay_query_values(gitlab):
    gl(gitlab, state="all&per_page=1", labels=["a b", "x&labels=y"]).load()
    assert gitlab.requests()[0]["path"] == (
        "/api/v4/projects/12345/issues?state=all%26per_page%3D1&per_page=100&page=1&labels=a%20b,x%26labels%3Dy")


@pytest.mark.parametrize("project", ["..", "%2E%2E", "."])
def test_gitlab_dot_projects_are_refused(gitlab, project):
    with pytest.raises(RuntimeError, match='^gitlab project must not be "." or ".."$'):
        gl(gitlab, project=project).load()
    assert gitlab.requests() == []


@pytest.mark.parametrize("count, options, documents, pages", [
    (0, {}, 0, 1),
    (5, {"max_issues": 0}, 0, 1),     # the limit is tested before each element
    (100, {"max_issues": 100}, 100, 2),
    (250, {"max_issues": 150}, 150, 2),
    (1000, {}, 1000, 11),
    (230, {"max_issues": None}, 230, 3),
])
def test_gitlab_paging_and_limits(gitlab, count, options, documents, pages):
    seed_gitlab(gitlab, [gl_issue(iid) for iid in range(1, count + 1)])
    docs = gl(gitlab, include_notes=False, **options).load()
    assert len(docs) == documents
    assert len(gitlab.requests()) == pages


def test_gitlab_limit_requests_no_notes_past_it(gitlab):
    seed_gitlab(gitlab, [gl_issue(iid) for iid in range(1, 4)])
    assert gl(gitlab, include_notes=True, max_issues=0).load() == []
    assert [r["path"] for r in gitlab.requests()] == ["/api/v4/projects/12345/issues?state=all&per_page=100&page=1"]


def test_gitlab_failures(gitlab):
    seed_gitlab(gitlab, [gl_issue(1)])
    with pytest.raises(RuntimeError, match=r'^gitlab issues 404 Not Found: \{"message": "404 Project Not Found"\}$'):
        gl(gitlab, project="999").load()
    gitlab.script([{"json": [gl_issue(1)]}, {"status": 500, "body": "oops"}])
    with pytest.raises(RuntimeError, match="^gitlab notes 500 Internal Server Error: oops$"):
        gl(gitlab, include_notes=True).load()
    with pytest.raises(RuntimeError, match=r'^gitlab issues 401 Unauthorized: \{"message": "401 Unauthorized"\}$'):
        GitLabIssuesLoader("wrong", "12345", base_url=gitlab.url + "/api/v4").load()


def test_gitlab_constructor():
    assert GitLabIssuesLoader.__text_signature__ == (
        '(token, project, base_url=None, state="all", include_notes=False, labels=None, max_issues=..., oauth=False)')
    assert GitLabIssuesLoader.__doc__.startswith(
        "GitLab issues loader. Parallel to GithubIssuesLoader for the 4th\n"
        "major dev platform (after GitHub, Linear, Jira).\n\n")
    with pytest.raises(TypeError, match="timeout_s"):
        GitLabIssuesLoader("t", "1", timeout_s=5)
    with pytest.raises(TypeError, match="^argument 'oauth': "):
        GitLabIssuesLoader("t", "1", oauth=1)


# -- Linear --------------------------------------------------------------------

API_KEY = "lin_api_secret_0123456789"


def lin_issue(number, **fields):
    issue = {"id": f"uuid-{number}", "identifier": f"ENG-{number}", "title": f"Fix {number}", "description": "",
             "url": f"https://linear.test/ENG-{number}", "createdAt": "2024-01-01", "updatedAt": "2024-01-02",
             "state": {"name": "Todo"}, "team": {"name": "Engineering", "key": "ENG"}, "labels": {"nodes": []}}
    issue.update(fields)
    return issue


@pytest.fixture
def linear():
    with FakeServer("linear_server.py") as fake:
        seed_linear(fake, [])
        yield fake


def seed_linear(fake, issues):
    fake.seed({"api_key": API_KEY, "issues": issues})


def lin(fake, **options):
    return LinearIssuesLoader(API_KEY, base_url=fake.url + "/graphql", **options)


QUERY = ("\nquery Issues($first: Int!, $after: String, $filter: IssueFilter) {\n"
         "  issues(first: $first, after: $after, filter: $filter) {\n"
         "    pageInfo { endCursor hasNextPage }\n"
         "    nodes {\n      id\n      identifier\n      title\n      description\n      url\n      createdAt\n"
         "      updatedAt\n      state { name }\n      team { name key }\n      labels { nodes { name } }\n"
         "    }\n  }\n}\n")


def test_linear_documents_and_the_request(linear):
    seed_linear(linear, [lin_issue(7, title="Fix login", labels={"nodes": [{"name": "bug"}, {}, {"name": "ui"}]}),
                         lin_issue(8, description="Steps", state=None)])
    docs = lin(linear).load()
    assert docs[0] == {"content": "# ENG-7 Fix login\n", "id": "linear:ENG-7", "metadata": {
        "issue_id": "uuid-7", "identifier": "ENG-7", "title": "Fix login", "state_name": "Todo",
        "team_name": "Engineering", "labels": "bug, ui", "created_at": "2024-01-01", "updated_at": "2024-01-02",
        "url": "https://linear.test/ENG-7", "source": "linear:ENG-7", "labels_array": '["bug","ui"]'}}
    assert docs[1]["content"] == "# ENG-8 Fix 8\n\nSteps\n"
    assert docs[1]["metadata"]["state_name"] == "" and docs[1]["metadata"]["labels_array"] == "[]"
    (request,) = linear.requests()
    assert len(QUERY.encode()) == 364
    assert request["body"] == json.dumps({"query": QUERY, "variables": {"first": 50}}, separators=(",", ":"))
    assert own_headers(request, {"authorization", "content-type", "user-agent"}) == [
        ["Authorization", API_KEY], ["Content-Type", "application/json"]]


@pytest.mark.parametrize("options, variables", [
    ({"team_key": "ENG"}, {"filter": {"team": {"key": {"eq": "ENG"}}}, "first": 50}),
    ({"label_names": ["bug"]}, {"filter": {"labels": {"some": {"name": {"in": ["bug"]}}}}, "first": 50}),
    ({"state_names": ["Todo", "Done"], "team_key": "ENG", "max_issues": 7},
     {"filter": {"state": {"name": {"in": ["Todo", "Done"]}}, "team": {"key": {"eq": "ENG"}}}, "first": 7}),
])
def test_linear_filters(linear, options, variables):
    lin(linear, **options).load()
    assert json.loads(linear.requests()[0]["body"])["variables"] == variables
    assert linear.requests()[0]["body"].endswith(json.dumps(variables, separators=(",", ":"), sort_keys=True) + "}")


@pytest.mark.parametrize("count, max_issues, firsts", [
    (600, 500, [50] * 10),
    (600, 120, [50, 50, 20]),
    (60, 500, [50, 50]),
    (5, 0, []),
])
def test_linear_paging(linear, count, max_issues, firsts):
    seed_linear(linear, [lin_issue(n) for n in range(count)])
    docs = lin(linear, max_issues=max_issues).load()
    assert len(docs) == min(count, max_issues)
    bodies = linear.bodies()
    assert [body["variables"]["first"] for body in bodies] == firsts
    assert all("after" in body["variables"] for body in bodies[1:]) and all("after" not in b["variables"]
                                                                           for b in bodies[:1])


@pytest.mark.parametrize("reply, text", [
    ({"json": {"errors": [{"message": "a"}, {"nope": 1}, {"message": "b"}]}}, "linear graphql: a; b"),
    ({"json": {"errors": [3]}}, "linear graphql: "),
    ({"json": {"errors": [{"message": ""}, {"message": "b"}]}}, "linear graphql: ; b"),
    ({"json": {"data": {}}}, "linear: missing data.issues in response"),
    ({"json": [1]}, "linear: missing data.issues in response"),
    ({"status": 400, "body": "bad"}, "linear 400: bad"),
    ({"body": "{"}, "linear parse: "),
])
def test_linear_failures(linear, reply, text):
    linear.script([reply])
    with pytest.raises(RuntimeError) as raised:
        lin(linear).load()
    assert str(raised.value).startswith(text)
    if not text.endswith(": "):
        assert str(raised.value) == text


def test_linear_wrong_key_and_unreachable(linear):
    with pytest.raises(RuntimeError, match='^linear 400: {"errors": .*Authentication required'):
        LinearIssuesLoader("wrong", base_url=linear.url + "/graphql").load()
    with pytest.raises(RuntimeError, match="^linear send: "):
        LinearIssuesLoader(API_KEY, base_url="http://127.0.0.1:9/graphql", timeout_s=5).load()


@pytest.mark.parametrize("second", [
    {"data": {"issues": None}},                                                 # ends: what came so far
    {"data": {"issues": {"pageInfo": {"hasNextPage": True, "endCursor": None}, "nodes": [{"id": "x"}]}}},
    {"data": {"issues": {"pageInfo": {"hasNextPage": True, "endCursor": "c1"}, "nodes": []}}},   # adds nothing
    {"data": {"issues": {"pageInfo": {"hasNextPage": True, "endCursor": "c1"}, "nodes": [{"id": "y"}]}}},  # repeats
])
def test_linear_pages_that_would_not_end(linear, second):
    first = {"data": {"issues": {"pageInfo": {"hasNextPage": True, "endCursor": "c1"}, "nodes": [lin_issue(1)]}}}
    linear.script([{"json": first}, {"json": second}, {"json": first}])
    docs = lin(linear).load()
    assert len(linear.requests()) == 2
    assert len(docs) == 1 + len(second["data"]["issues"]["nodes"] if second["data"]["issues"] else [])


def test_linear_constructor():
    assert LinearIssuesLoader.__text_signature__ == (
        "(api_key, team_key=None, state_names=None, label_names=None, max_issues=500, base_url=None, timeout_s=30)")
    assert (LinearIssuesLoader.__doc__ or "") == ""
    with pytest.raises(TypeError, match="^argument 'max_issues': "):
        LinearIssuesLoader("k", max_issues=None)
    with pytest.raises(TypeError, match="^argument 'state_names': "):
        LinearIssuesLoader("k", state_names="Todo")
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        LinearIssuesLoader("k", timeout_s=0)
