"""The fakes of the service loaders' tests, checked by the vendors' own SDKs:
each SDK pointed at a fake must page through the seeded data and read the
same issues and pages the loaders read, so the fakes answer as the services
do (paths, paging headers and envelopes, authentication)."""
import base64

import pytest

from fake_servers import FakeServer

TOKEN = "peer-token-0123456789"


def test_pygithub_pages_issues_and_comments_of_the_github_fake():
    github = pytest.importorskip("github")
    issues = [{"number": n, "title": f"t{n}", "body": "b", "state": "open" if n % 2 else "closed",
               "user": {"login": "ana"}, "labels": [{"name": "bug"}] if n == 3 else [], "comments": 1}
              for n in range(1, 76)]
    with FakeServer("github_server.py") as fake:
        fake.seed({"token": TOKEN, "owner": "acme", "repo": "app", "issues": issues,
                   "comments": {"3": [{"body": "c", "user": {"login": "bo"}}]}})
        client = github.Github(base_url=fake.url, auth=github.Auth.Token(TOKEN), lazy=True)
        repo = client.get_repo("acme/app")
        assert [issue.number for issue in repo.get_issues(state="all")] == list(range(1, 76))
        assert [issue.number for issue in repo.get_issues(state="open", labels=["bug"])] == [3]
        comments = github.PaginatedList.PaginatedList(
            github.IssueComment.IssueComment, client.requester, "/repos/acme/app/issues/3/comments", None)
        assert [(comment.body, comment.user.login) for comment in comments] == [("c", "bo")]


def test_python_gitlab_pages_issues_and_notes_of_the_gitlab_fake():
    gitlab = pytest.importorskip("gitlab")
    issues = [{"iid": n, "id": 1000 + n, "project_id": 12345, "title": f"t{n}", "state": "opened",
               "labels": ["bug"] if n == 2 else []} for n in range(1, 46)]
    with FakeServer("gitlab_server.py") as fake:
        fake.seed({"token": TOKEN, "project_id": 12345, "project_path": "group/app", "issues": issues,
                   "notes": {"2": [{"id": 1, "body": "n", "system": False}]}})
        client = gitlab.Gitlab(url=fake.url, private_token=TOKEN)
        project = client.projects.get("group/app", lazy=True)
        assert [issue.iid for issue in project.issues.list(iterator=True, state="opened")] == list(range(1, 46))
        assert [issue.iid for issue in project.issues.list(get_all=True, labels=["bug"])] == [2]
        issue = project.issues.get(2, lazy=True)
        assert [note.body for note in issue.notes.list(get_all=True)] == ["n"]


def test_jira_sdk_searches_the_jira_fake():
    jira = pytest.importorskip("jira")
    auth = "Basic " + base64.b64encode(f"me@example.com:{TOKEN}".encode()).decode()
    issues = [{"id": str(n), "key": f"ENG-{n}", "fields": {"summary": f"s{n}"}} for n in range(1, 121)]
    with FakeServer("jira_server.py") as fake:
        fake.seed({"auth": auth, "issues": issues})
        client = jira.JIRA(server=fake.url, basic_auth=("me@example.com", TOKEN), get_server_info=False,
                           options={"rest_api_version": "3"})
        found = client.search_issues("project = ENG", maxResults=False, fields=["summary"])
        assert [issue.key for issue in found] == [f"ENG-{n}" for n in range(1, 121)]
        assert found[0].fields.summary == "s1"


def test_atlassian_sdk_reads_the_confluence_fake():
    atlassian = pytest.importorskip("atlassian")
    pages = [{"id": str(n), "type": "page", "title": f"p{n}", "space": {"key": "ENG"}, "version": {"number": 1},
              "body": {"storage": {"value": f"<p>{n}</p>", "representation": "storage"}}} for n in range(1, 131)]
    auth = "Basic " + base64.b64encode(f"me@example.com:{TOKEN}".encode()).decode()
    with FakeServer("confluence_server.py") as fake:
        fake.seed({"auth": auth, "pages": pages})
        client = atlassian.Confluence(url=fake.url + "/wiki", username="me@example.com", password=TOKEN)
        listed = list(client.get_all_pages_from_space("ENG", start=0, limit=100, expand="body.storage"))
        assert [page["id"] for page in listed] == [str(n) for n in range(1, 131)]
        later = list(client.get_all_pages_from_space("ENG", start=100, limit=100, expand="body.storage"))
        assert [page["id"] for page in later] == [str(n) for n in range(101, 131)]
        page = client.get_page_by_id("7", expand="body.storage,version,space")
        assert page["body"]["storage"]["value"] == "<p>7</p>" and page["space"]["key"] == "ENG"


def test_gql_pages_issues_of_the_linear_fake():
    gql = pytest.importorskip("gql")
    requests_transport = pytest.importorskip("gql.transport.requests")
    issues = [{"id": f"u{n}", "identifier": f"ENG-{n}", "title": "t", "team": {"name": "E", "key": "ENG"},
               "labels": {"nodes": [{"name": "bug"}] if n == 4 else []}, "state": {"name": "Todo"}}
              for n in range(1, 8)]
    query = gql.gql("""
        query Issues($first: Int!, $after: String, $filter: IssueFilter) {
          issues(first: $first, after: $after, filter: $filter) {
            pageInfo { endCursor hasNextPage }
            nodes { id identifier }
          }
        }""")
    with FakeServer("linear_server.py") as fake:
        fake.seed({"api_key": TOKEN, "issues": issues})
        transport = requests_transport.RequestsHTTPTransport(url=fake.url + "/graphql",
                                                             headers={"Authorization": TOKEN})
        client = gql.Client(transport=transport)
        seen, after = [], None
        while True:
            variables = {"first": 3, **({"after": after} if after else {})}
            query.variable_values = variables
            page = client.execute(query)["issues"]
            seen += [node["identifier"] for node in page["nodes"]]
            if not page["pageInfo"]["hasNextPage"]:
                break
            after = page["pageInfo"]["endCursor"]
        assert seen == [f"ENG-{n}" for n in range(1, 8)]
        query.variable_values = {"first": 50, "filter": {"labels": {"some": {"name": {"in": ["bug"]}}}}}
        labelled = client.execute(query)["issues"]["nodes"]
        assert [node["identifier"] for node in labelled] == ["ENG-4"]
