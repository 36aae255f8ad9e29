"""No class that holds a credential shows it: against a service that echoes
the request (its line, headers and body) in its 401 and 500 bodies, in a
redirect and (under /2xx/) in a success that does not decode, no error text
and no repr holds the secret, in any form it travelled in (as given,
percent-encoded, Base64 in Basic authorization).

The secret holds characters that percent-encoding changes, so that the
forms differ; a quote cut inside it must not show its start either.

A class that holds a credential joins this table. Every class that takes a
URL takes one with user information too (the way a login-protected gateway
is reached): the user and password, sent as Basic authorization, reach no
error text, no header but that one, no trace event and no document a loader
keeps, called as it is and awaited."""
from __future__ import annotations

import asyncio
import base64
import http.server
import json
import pathlib
import threading
import urllib.parse

import pytest

from tarnwick import embeddings, graph, loaders, mcp, memory, providers, retrieval, tools
from tarnwick.agents import ReactAgent
from agent_fixtures import plan, planner  # noqa: F401 - planner is a fixture
from chat_fakes import service_fixtures
from fake_servers import FakeServer
from traced_runs import run_in_traced_node

service, _ = service_fixtures("openai_tools_server.py")

SECRET = "Sk/Tok+en=secret-0123456789"
USER = "someone@example.org"
HELLO = [{"role": "user", "content": "Hello"}]


class EchoHandler(http.server.BaseHTTPRequestHandler):
    # Head and body go in two writes: without this, the client's delayed
    # acknowledgement holds each reply of a kept-alive connection ~40 ms.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    mode = "401"
    cut_inside = SECRET  # the text the "cut" modes cut a quote inside
    received: list = []  # every request's headers, as (name, value) pairs

    def log_message(self, *arguments):
        pass

    def _echo(self) -> str:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        headers = "; ".join(f"{name}={value}" for name, value in self.headers.items())
        # As written and as a service that decodes the target reads it back.
        decoded = urllib.parse.unquote(self.path)
        text = f"denied: {self.command} {self.path} decoded target: {decoded} headers: {headers} body: {body}"
        # What a service that decodes Basic authorization would say.
        authorization = self.headers.get("Authorization", "")
        if authorization.startswith("Basic "):
            text += " as " + base64.b64decode(authorization[6:]).decode("utf-8", "replace")
        return text

    def _answer(self):
        type(self).received.append(list(self.headers.items()))
        echo = self._echo()
        if self.path.startswith("/2xx/"):
            # Whatever the mode, a success whose body the client cannot take
            # (a GraphQL error list here), quoting the request.
            payload = json.dumps({"errors": [{"message": echo}]}).encode()
            self.send_response(200)
        elif self.mode == "redirect" and not self.path.startswith("/moved"):
            location = "/moved?echo=" + urllib.parse.quote(echo)
            payload = json.dumps({"error": echo}).encode()
            self.send_response(302)
            self.send_header("Location", location)
        elif self.mode.startswith("cut"):
            # The first bytes of the secret end where a quote of that size is cut.
            before = int(self.mode[3:]) - 10
            start = max(echo.find(self.cut_inside), 0)
            payload = ("x" * max(0, before - start) + echo).encode()
            self.send_response(401)
        else:
            payload = json.dumps({"error": {"message": echo}}).encode()
            self.send_response(500 if self.mode == "500" else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _answer


@pytest.fixture(scope="module")
def echo():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


class Awaited:
    """`held` called through its awaitable twins: `Awaited(o).invoke(x)` is
    `asyncio.run(o.ainvoke(x))`."""

    def __init__(self, held):
        self.held = held

    def __getattr__(self, name):
        twin = getattr(self.held, "a" + name)
        return lambda *arguments, **keywords: asyncio.run(twin(*arguments, **keywords))


def through_agent(planner, tool, arguments: dict):
    """The text the model read back from one call of `tool` (by an agent
    awaited when the tool is)."""
    held = tool.held if isinstance(tool, Awaited) else tool
    agent = ReactAgent(planner, [held])
    run = Awaited(agent).invoke if isinstance(tool, Awaited) else agent.invoke
    messages = run(plan([{"name": held.name, "arguments": arguments}]))["messages"]
    [result] = [message["content"] for message in messages if message["role"] == "tool"]
    raise RuntimeError(result)


class McpServerAt:
    """An MCP server's address, connected to with credentials in its headers."""

    def __init__(self, url: str):
        self.url = url + "/mcp"
        self.headers = {"Authorization": f"Bearer {SECRET}", "X-Api-Key": SECRET}

    def connect(self):
        return mcp.McpClient.connect_http(self.url, headers=self.headers)

    def aconnect(self):
        return mcp.McpClient.aconnect_http(self.url, headers=self.headers)


def with_userinfo(url: str) -> str:
    # Written percent-encoded, sent decoded in Basic authorization. A URL
    # that has user information already keeps it.
    if "@" in url.split("/")[2]:
        return url
    return url.replace("http://", f"http://admin:{urllib.parse.quote(SECRET, safe='')}@")


def documents_shown(documents):
    """A loader that loads every status shows what it keeps of its
    documents: their ids and metadata (their content is the page as the
    peer sent it)."""
    raise RuntimeError(repr([(document["id"], document["metadata"]) for document in documents]))


def transcribe(planner, tool):
    pathlib.Path("a.mp3").write_bytes(b"ID3")
    return through_agent(planner, tool, {"audio_path": "a.mp3"})


# name -> (builder(url) -> object, call(object, planner))
CASES = {
    "OpenAIChat": (lambda u: providers.OpenAIChat(SECRET, "m", u), lambda o, p: o.invoke(HELLO)),
    "OpenAIResponses": (lambda u: providers.OpenAIResponses(SECRET, "m", u), lambda o, p: o.invoke(HELLO)),
    "AnthropicChat": (lambda u: providers.AnthropicChat(SECRET, "m", u), lambda o, p: o.invoke(HELLO)),
    "GeminiChat": (lambda u: providers.GeminiChat(SECRET, "m", u), lambda o, p: o.invoke(HELLO)),
    "CohereChat": (lambda u: providers.CohereChat(SECRET, "m", u), lambda o, p: o.invoke(HELLO)),
    "BedrockChat": (lambda u: providers.BedrockChat("AKIDEXAMPLE", SECRET, "us-east-1", "anthropic.claude-v2",
                                                    endpoint_override=u), lambda o, p: o.invoke(HELLO)),
    "BedrockConverseChat": (lambda u: providers.BedrockConverseChat("AKIDEXAMPLE", SECRET, "us-east-1", "m",
                                                                    endpoint_override=u), lambda o, p: o.invoke(HELLO)),
    "OpenAIEmbeddings": (lambda u: embeddings.OpenAIEmbeddings(SECRET, "m", 3, u), lambda o, p: o.embed_query("q")),
    "CohereEmbeddings": (lambda u: embeddings.CohereEmbeddings(SECRET, "m", 3, u), lambda o, p: o.embed_query("q")),
    "GeminiEmbeddings": (lambda u: embeddings.GeminiEmbeddings(SECRET, "m", 3, u), lambda o, p: o.embed_query("q")),
    "BedrockEmbeddings": (lambda u: embeddings.BedrockEmbeddings("AKIDEXAMPLE", SECRET, "us-east-1", "amazon.titan", 3,
                                                                 endpoint_override=u), lambda o, p: o.embed_query("q")),
    "JinaEmbeddings": (lambda u: embeddings.JinaEmbeddings(SECRET, "m", 3, u), lambda o, p: o.embed_query("q")),
    "VoyageEmbeddings": (lambda u: embeddings.VoyageEmbeddings(SECRET, "m", 3, u), lambda o, p: o.embed_query("q")),
    "CohereReranker": (lambda u: retrieval.CohereReranker(SECRET, base_url=u),
                       lambda o, p: o.rerank("q", [{"content": "a"}], 1)),
    "JinaReranker": (lambda u: retrieval.JinaReranker(SECRET, base_url=u),
                     lambda o, p: o.rerank("q", [{"content": "a"}], 1)),
    "VoyageReranker": (lambda u: retrieval.VoyageReranker(SECRET, base_url=u),
                       lambda o, p: o.rerank("q", [{"content": "a"}], 1)),
    "ChromaVectorStore": (lambda u: retrieval.ChromaVectorStore(with_userinfo(u), "c"),
                          lambda o, p: o.similarity_search([0.1, 0.2])),
    "QdrantVectorStore": (lambda u: retrieval.QdrantVectorStore(u, "c", api_key=SECRET),
                          lambda o, p: o.similarity_search([0.1, 0.2])),
    "WeaviateVectorStore": (lambda u: retrieval.WeaviateVectorStore(u, "C", api_key=SECRET),
                            lambda o, p: o.ensure_class()),
    "WeaviateVectorStore.similarity_search": (lambda u: retrieval.WeaviateVectorStore(u, "C", api_key=SECRET),
                                              lambda o, p: o.similarity_search([0.1, 0.2])),
    "WeaviateVectorStore.similarity_search (filtered)": (
        lambda u: retrieval.WeaviateVectorStore(u, "C", api_key=SECRET),
        lambda o, p: o.similarity_search([0.1, 0.2], filter={"year": "2019"})),
    "WeaviateVectorStore.similarity_search (a 2xx reply that does not decode)": (
        lambda u: retrieval.WeaviateVectorStore(u + "/2xx", "C", api_key=SECRET),
        lambda o, p: o.similarity_search([0.1, 0.2])),
    "McpClient.connect_http": (lambda u: McpServerAt(u), lambda o, p: o.connect()),
    "GithubIssuesLoader": (lambda u: loaders.GithubIssuesLoader(SECRET, "o", "r", base_url=u), lambda o, p: o.load()),
    "GithubFilesLoader": (lambda u: loaders.GithubFilesLoader(SECRET, "o", "r", base_url=u), lambda o, p: o.load()),
    "GitLabIssuesLoader": (lambda u: loaders.GitLabIssuesLoader(SECRET, "g/p", base_url=u), lambda o, p: o.load()),
    "GitLabFilesLoader": (lambda u: loaders.GitLabFilesLoader(SECRET, "g/p", base_url=u), lambda o, p: o.load()),
    "JiraIssuesLoader (Basic)": (lambda u: loaders.JiraIssuesLoader(u, "project = X", email=USER, api_token=SECRET),
                                 lambda o, p: o.load()),
    "JiraIssuesLoader (Bearer)": (lambda u: loaders.JiraIssuesLoader(u, "project = X", bearer_token=SECRET),
                                  lambda o, p: o.load()),
    "ConfluenceLoader": (lambda u: loaders.ConfluenceLoader.from_space_cloud(u, USER, SECRET, "SPACE"),
                         lambda o, p: o.load()),
    "LinearIssuesLoader": (lambda u: loaders.LinearIssuesLoader(SECRET, base_url=u), lambda o, p: o.load()),
    "NotionLoader": (lambda u: loaders.NotionLoader.from_pages(SECRET, ["p1"], base_url=u), lambda o, p: o.load()),
    "SlackLoader": (lambda u: loaders.SlackLoader(SECRET, "C1", base_url=u), lambda o, p: o.load()),
    "GmailLoader": (lambda u: loaders.GmailLoader(SECRET, base_url=u), lambda o, p: o.load()),
    "GoogleDriveLoader": (lambda u: loaders.GoogleDriveLoader(SECRET, base_url=u), lambda o, p: o.load()),
    "S3Loader": (lambda u: loaders.S3Loader("AKIDEXAMPLE", SECRET, "us-east-1", "bucket", base_url=u),
                 lambda o, p: o.load()),
    "S3Loader (session token)": (lambda u: loaders.S3Loader("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCY",
                                                            "us-east-1", "bucket", session_token=SECRET, base_url=u),
                                 lambda o, p: o.load()),
    "BraveSearchTool": (lambda u: tools.BraveSearchTool(SECRET, u), lambda o, p: through_agent(p, o, {"query": "q"})),
    "TavilySearchTool": (lambda u: tools.TavilySearchTool(SECRET, u), lambda o, p: through_agent(p, o, {"query": "q"})),
    "TavilyExtractTool": (lambda u: tools.TavilyExtractTool(SECRET, u),
                          lambda o, p: through_agent(p, o, {"urls": ["x"]})),
    "DuckDuckGoSearchTool": (lambda u: tools.DuckDuckGoSearchTool(with_userinfo(u)),
                             lambda o, p: through_agent(p, o, {"query": "q"})),
    "DalleImageTool": (lambda u: tools.DalleImageTool(SECRET, base_url=u),
                       lambda o, p: through_agent(p, o, {"prompt": "p"})),
    "TtsAudioTool": (lambda u: tools.TtsAudioTool(SECRET, base_url=u),
                     lambda o, p: through_agent(p, o, {"text": "t", "voice": "v", "output_path": "a.mp3"})),
    "WhisperTranscribeTool": (lambda u: tools.WhisperTranscribeTool(SECRET, base_url=u), lambda o, p: transcribe(p, o)),
    "GmailSendTool": (lambda u: tools.GmailSendTool(SECRET, u),
                      lambda o, p: through_agent(p, o, {"to": "a@x.org", "subject": "s", "body": "b"})),
    "WebhookTool": (lambda u: tools.WebhookTool(f"{u}/hooks/{SECRET}", preset="generic"),
                    lambda o, p: through_agent(p, o, {"message": "{}"})),
    "WebhookTool (a percent-encoded query token)": (
        lambda u: tools.WebhookTool(f"{u}/hook?token={urllib.parse.quote(SECRET, safe='')}", preset="generic"),
        lambda o, p: through_agent(p, o, {"message": "{}"})),
    "WebhookTool (a path segment with a needless escape)": (
        lambda u: tools.WebhookTool(f"{u}/hooks/%41{urllib.parse.quote(SECRET, safe='')}", preset="generic"),
        lambda o, p: through_agent(p, o, {"message": "{}"})),
    "WebLoader": (lambda u: loaders.WebLoader(with_userinfo(u) + "/page"), lambda o, p: documents_shown(o.load())),
    "SitemapLoader": (lambda u: loaders.SitemapLoader(with_userinfo(u) + "/sitemap.xml"), lambda o, p: o.load()),
    "SitemapLoader.aload": (lambda u: loaders.SitemapLoader(with_userinfo(u) + "/sitemap.xml"),
                            lambda o, p: asyncio.run(o.aload())),
}


def forms(secret: str) -> list[str]:
    # Its first 8 characters stand for the secret: a quote cut inside it
    # (10 characters in) must not show even its start.
    return [secret[:8], urllib.parse.quote(secret, safe=""), base64.b64encode(f"{USER}:{secret}".encode()).decode(),
            base64.b64encode(f"admin:{secret}".encode()).decode()]


# A quote cut in the middle of the secret must not show its start either:
# error texts quote 200 characters (MCP), 1,024 bytes (loaders, stores) or
# 4,096 bytes (providers, tools).
@pytest.mark.parametrize("mode", ["401", "500", "redirect", "cut200", "cut1024", "cut4096"])
@pytest.mark.parametrize("name", list(CASES))
def test_no_error_text_or_repr_shows_the_credential(echo, planner, name, mode, monkeypatch, tmp_path):
    monkeypatch.setattr(EchoHandler, "mode", mode)
    monkeypatch.chdir(tmp_path)  # where the media tools read and write their files
    build, call = CASES[name]
    held = build(echo)
    with pytest.raises(Exception) as raised:
        call(held, planner)
    shown = [str(raised.value), repr(raised.value), repr(held)]
    for text in shown:
        for form in forms(SECRET):
            assert form not in text, (form, text)


# A URL's user information: every class that takes a URL, given one with a
# login in it (written percent-encoded), keeps the user and the password out
# of its texts in every form they travel in, and sends them in no header but
# the Basic authorization libcurl makes of them (the Host of a signed
# request included).
LOGIN = "gate.keeper+ops@example.org"
PASSWORD = "Gw/Pass:word+0123456789"
# Those without an awaitable twin of the call, or awaited already.
SYNC_ONLY = {"WeaviateVectorStore", "SitemapLoader.aload"}


def with_login(url: str) -> str:
    quote = urllib.parse.quote
    return url.replace("http://", f"http://{quote(LOGIN, safe='')}:{quote(PASSWORD, safe='')}@")


def login_forms() -> list[str]:
    # The password's first 8 characters stand for it, as the secret's do.
    return [PASSWORD[:8], urllib.parse.quote(PASSWORD, safe=""), LOGIN, urllib.parse.quote(LOGIN, safe=""),
            base64.b64encode(f"{LOGIN}:{PASSWORD}".encode()).decode()]


CALLS = [(name, False) for name in CASES] + [(name, True) for name in CASES if name not in SYNC_ONLY]


@pytest.mark.parametrize("mode", ["401", "500", "redirect", "cut200", "cut1024", "cut4096"])
@pytest.mark.parametrize("name, awaited", CALLS, ids=[name + (" awaited" if awaited else "") for name, awaited in CALLS])
def test_no_text_or_header_shows_the_user_information_of_a_url(echo, planner, name, awaited, mode, monkeypatch,
                                                                tmp_path):
    monkeypatch.setattr(EchoHandler, "mode", mode)
    monkeypatch.setattr(EchoHandler, "cut_inside", PASSWORD)
    monkeypatch.setattr(EchoHandler, "received", [])
    monkeypatch.chdir(tmp_path)
    build, call = CASES[name]
    held = build(with_login(echo))
    with pytest.raises(Exception) as raised:
        call(Awaited(held) if awaited else held, planner)
    for text in (str(raised.value), repr(raised.value), repr(held)):
        for form in login_forms():
            assert form not in text, (form, text)
    for headers in EchoHandler.received:
        for header, value in headers:
            if header.lower() != "authorization":
                for form in login_forms():
                    assert form not in value, (header, value)


def test_no_trace_event_shows_the_user_information_of_an_endpoint(echo):
    # The signed chat classes name the endpoint's host in a debug event,
    # which the stdout exporter writes with its span.
    result = run_in_traced_node("tracing.init_stdout()\nfrom tarnwick import providers", f"""
        for chat in (providers.BedrockChat, providers.BedrockConverseChat):
            model = chat("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", "us-east-1", "m",
                         endpoint_override={with_login(echo)!r})
            try:
                model.invoke([{{"role": "user", "content": "Hello"}}])
            except RuntimeError:
                pass
    """)
    assert result.returncode == 0, result.stderr
    assert '"bedrock invoke"' in result.stdout and "127.0.0.1" in result.stdout
    for form in login_forms():
        assert form not in result.stdout + result.stderr, form


# The documents of a loader that fetched a URL with a login in it: the fetch
# sends the login (the site refuses any request without it), the documents
# keep the URL without it, every other byte as written, in their ids and
# metadata alike. Documents go on into stores, logs and traces.
LOGIN_AUTHORIZATION = "Basic " + base64.b64encode(f"{LOGIN}:{PASSWORD}".encode()).decode()
PAGE = "/docs/a%20page;v=2?q=a%2Fb&lang=en#part-2"
SITEMAP = "/sitemap.xml?v=1#top"


def site_seed(url: str) -> dict:
    # The sitemap lists its page with the login, as one made for a
    # login-protected site does.
    sitemap = f"<urlset><url><loc>{with_login(url)}{PAGE.replace('&', '&amp;')}</loc></url></urlset>"
    page = {"body": "<p>hi</p>", "content_type": "text/html"}
    return {"auth": LOGIN_AUTHORIZATION,
            "pages": {PAGE.split("#")[0]: page, SITEMAP.split("#")[0]: {"body": sitemap, "content_type": "text/xml"}}}


def jira_seed(url: str) -> dict:
    return {"auth": LOGIN_AUTHORIZATION, "issues": [{"id": "1", "key": "X-1", "fields": {"summary": "s"}}]}


# name -> (the fake, its data, the loader given the site's URL, what its one
# document keeps of the URL: its id and metadata members)
LOGIN_DOCUMENTS = {
    "WebLoader": ("login_site_server.py", site_seed, lambda u: loaders.WebLoader(with_login(u) + PAGE),
                  lambda u: {"id": u + PAGE, "source": u + PAGE}),
    "SitemapLoader": ("login_site_server.py", site_seed, lambda u: loaders.SitemapLoader(with_login(u) + SITEMAP),
                      lambda u: {"id": u + PAGE, "source": u + PAGE, "sitemap_source": u + SITEMAP}),
    "JiraIssuesLoader": ("jira_server.py", jira_seed,
                         lambda u: loaders.JiraIssuesLoader(with_login(u), "project = X", email=LOGIN,
                                                            api_token=PASSWORD),
                         lambda u: {"id": "jira:X-1", "url": u + "/browse/X-1"}),
}


@pytest.mark.parametrize("awaited", [False, True], ids=["load", "aload"])
@pytest.mark.parametrize("name", list(LOGIN_DOCUMENTS))
def test_documents_keep_no_login_of_the_url_they_were_fetched_with(name, awaited):
    program, seed, build, expected = LOGIN_DOCUMENTS[name]
    with FakeServer(program) as site:
        site.seed(seed(site.url))
        loader = build(site.url)
        [document] = asyncio.run(loader.aload()) if awaited else loader.load()
        kept = {"id": document["id"], **document["metadata"]}
        assert {key: kept[key] for key in expected(site.url)} == expected(site.url)
        assert kept.get("status_code", "200") == "200"  # the login went with the fetch
        for form in login_forms():
            assert form not in repr(kept), (form, kept)


# Connection strings: their password is a credential of the Postgres classes,
# in every form it is written (URI user information or query, key=value,
# quoted or not) and PGPASSWORD. libpq's own texts quote the tokens of a
# string it cannot read, or the whole URI.
DSN_SECRET = "Sk/Tok+en secret:0123456789"
DSN_CASES = {
    "URI with a broken escape": f"postgresql://admin:{urllib.parse.quote(DSN_SECRET, safe='')}%ZZ@127.0.0.1:1/d",
    "URI with an unexpected character": f"postgresql://admin:{urllib.parse.quote(DSN_SECRET, safe='')}@[::1]x/d",
    "URI query with a broken escape": f"postgresql://127.0.0.1:1/d?password={urllib.parse.quote(DSN_SECRET)}%ZZ",
    "key=value with unquoted white space": f"host=127.0.0.1 port=1 password={DSN_SECRET}",
}
DSN_HOLDERS = {
    "PostgresChatHistory.connect": lambda dsn: memory.PostgresChatHistory.connect(dsn, "s"),
    "PgVectorStore.connect": lambda dsn: retrieval.PgVectorStore.connect(dsn, "t", 2),
    "PostgresCheckpointer.connect": lambda dsn: graph.PostgresCheckpointer.connect(dsn),
}


def dsn_forms(secret: str) -> list[str]:
    # Its first and last 8 characters stand for the secret: a text that
    # shows either end of it shows a part of it.
    return [secret[:8], secret[-8:], urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret)]


@pytest.mark.parametrize("case", list(DSN_CASES))
@pytest.mark.parametrize("holder", list(DSN_HOLDERS))
def test_no_error_text_shows_the_password_of_a_connection_string(holder, case):
    with pytest.raises(Exception) as raised:
        DSN_HOLDERS[holder](DSN_CASES[case])
    for text in (str(raised.value), repr(raised.value)):
        for form in dsn_forms(DSN_SECRET):
            assert form not in text, (form, text)


@pytest.mark.parametrize("holder", list(DSN_HOLDERS))
def test_no_error_text_shows_pgpassword(holder, monkeypatch):
    # libpq sends PGPASSWORD when the string names no password; a text that
    # happens to hold it (here libpq's quote of a word it cannot read) hides it.
    secret = DSN_SECRET.replace(" ", "_")
    monkeypatch.setenv("PGPASSWORD", secret)
    with pytest.raises(Exception) as raised:
        DSN_HOLDERS[holder](f"host=127.0.0.1 port=1 {secret}")
    for form in dsn_forms(secret):
        assert form not in str(raised.value), (form, str(raised.value))


# Redis: a server that quotes the AUTH command it refused, as the client
# sent it (the password decoded) and percent-encoded; padded so that the
# client's 1,024-byte quote of a server's error is cut inside the password.
REDIS_SECRET = "Rd9-Sec/Ret+Pw=%41Z-0123456789"


def refusing_auth(padding: int):
    def answer(connection, command):
        sent = b" ".join(command).decode()
        echo = f"WRONGPASS {'x' * padding}you sent {sent} or {urllib.parse.quote(sent, safe='')}"
        return f"-{echo}\r\n".encode()
    return answer


def redis_forms(secret: str) -> list[str]:
    decoded = urllib.parse.unquote(secret)
    return [secret[:8], secret[-8:], decoded[-8:], urllib.parse.quote(secret, safe="")[:12]]


@pytest.mark.parametrize("padding", [0, 1024 - 10 - len("WRONGPASS you sent AUTH user "), 2000])
@pytest.mark.parametrize("written", ["redis://user:{}@127.0.0.1:{}", "redis://:{}@127.0.0.1:{}/2"])
def test_no_redis_error_text_shows_the_password(written, padding):
    from redis_fakes import FakeRedis
    from tarnwick import cache

    server = FakeRedis(refusing_auth(padding))
    url = written.format(urllib.parse.quote(REDIS_SECRET, safe=""), server.port)
    with pytest.raises(RuntimeError) as raised:
        cache.RedisCache.connect(url)
    text = str(raised.value)
    assert text.startswith("other: redis cache: An error was signalled by the server - ResponseError: WRONGPASS")
    assert "[redacted]" in text or padding > 1024
    for form in redis_forms(REDIS_SECRET):
        assert form not in text, (form, text)
