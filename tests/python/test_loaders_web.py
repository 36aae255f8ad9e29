"""WebLoader and SitemapLoader against a local HTTP server (pytest-httpserver
on 127.0.0.1): statuses, headers, redirects, the egress guard on targets a
reply chose, sitemaps, indexes and filters."""
import threading
import time

import pytest
from pytest_httpserver import HTTPServer
from werkzeug.wrappers import Response

from tarnwick.loaders import SitemapLoader, WebLoader


@pytest.fixture
def server():
    with HTTPServer(host="127.0.0.1", port=0) as http_server:
        yield http_server


def urlset(*urls):
    locs = "".join(f"<url><loc>{url}</loc></url>" for url in urls)
    return f'<?xml version="1.0"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">{locs}</urlset>'


def index(*urls):
    locs = "".join(f"<sitemap><loc>{url}</loc></sitemap>" for url in urls)
    return f'<?xml version="1.0"?><sitemapindex>{locs}</sitemapindex>'


# ---- WebLoader ---------------------------------------------------------------------


def test_page_document(server):
    server.expect_request("/p", headers={"User-Agent": "tarnwick-loaders/0.1.2"}).respond_with_data(
        "<h1>hi</h1>", content_type="text/html; charset=utf-8"
    )
    url = server.url_for("/p")
    assert WebLoader(url).load() == [
        {
            "content": "<h1>hi</h1>",
            "id": url,
            "metadata": {"source": url, "status_code": "200", "content_type": "text/html; charset=utf-8"},
        }
    ]


@pytest.mark.parametrize(
    "status, headers, body, content, content_type",
    [
        (404, {"Content-Type": "text/html"}, b"<p>missing</p>", "<p>missing</p>", "text/html"),
        (500, {}, b"", "", ""),
        (200, {"Content-Type": "text/html; charset=ISO-8859-1"}, b"caf\xe9", "caf\ufffd", "text/html; charset=ISO-8859-1"),
        (200, {"Content-Type": "text/h\xe9ml"}, b"x", "x", ""),
    ],
)
def test_every_status_loads(server, status, headers, body, content, content_type):
    def handler(request):
        response = Response(body, status=status)
        response.headers.remove("Content-Type")
        for name, value in headers.items():
            response.headers[name] = value
        return response

    server.expect_request("/p").respond_with_handler(handler)
    [doc] = WebLoader(server.url_for("/p"), user_agent="ua/1").load()
    assert doc["content"] == content
    assert doc["metadata"]["status_code"] == str(status)
    assert doc["metadata"]["content_type"] == content_type


def test_redirects_on_the_callers_origin_are_followed(server):
    server.expect_request("/old").respond_with_data("", status=301, headers={"Location": "/mid"})
    server.expect_request("/mid").respond_with_data("", status=302, headers={"Location": server.url_for("/new")})
    server.expect_request("/new").respond_with_data("new page", status=203)
    url = server.url_for("/old")
    [doc] = WebLoader(url).load()
    assert (doc["content"], doc["id"], doc["metadata"]["source"], doc["metadata"]["status_code"]) == (
        "new page", url, url, "203")


@pytest.mark.parametrize(
    "location",
    [
        "http://127.0.0.2:{port}/inside",  # another loopback address
        "http://localhost:{port}/inside",  # the same server under another host name
        "http://169.254.169.254/latest/meta-data/",  # the metadata address
        "file:///etc/passwd",
    ],
)
def test_redirects_elsewhere_pass_the_egress_guard(server, location):
    server.expect_request("/go").respond_with_data("", status=302, headers={"Location": location.format(port=server.port)})
    server.expect_request("/inside").respond_with_data("secret")
    with pytest.raises(RuntimeError) as raised:
        WebLoader(server.url_for("/go")).load()
    assert str(raised.value).startswith("http: ")
    assert "secret" not in str(raised.value)


@pytest.mark.parametrize(
    "make_loader, text",
    [
        (lambda url: WebLoader(url, user_agent="a\nb"), "http: builder error: the user agent is not a valid header value"),
        (lambda url: WebLoader("file:///etc/passwd"), "http: egress refused: only http and https URLs may be fetched"),
        (lambda url: WebLoader("not a url"), "http: "),
    ],
)
def test_failures_are_http_errors(server, make_loader, text):
    with pytest.raises(RuntimeError) as raised:
        make_loader(server.url_for("/p")).load()
    assert str(raised.value).startswith(text)
    assert len(server.log) == 0


def test_silent_server_times_out(server):
    release = threading.Event()

    def slow(request):
        release.wait(10)
        return Response("late")

    server.expect_request("/slow").respond_with_handler(slow)
    try:
        with pytest.raises(RuntimeError, match=r"^http: .*[Tt]imeout|^http: .*timed out"):
            WebLoader(server.url_for("/slow"), timeout_s=1).load()
    finally:
        release.set()


def test_endless_body_is_capped(server):
    def endless(request):
        def chunks():
            chunk = b"x" * (1 << 20)
            for _ in range(1 << 12):
                yield chunk

        return Response(chunks(), content_type="text/plain")

    server.expect_request("/endless").respond_with_handler(endless)
    with pytest.raises(RuntimeError, match=r"^http: reply body too large"):
        WebLoader(server.url_for("/endless")).load()


def test_constructor_arguments():
    assert WebLoader.__text_signature__ == "(url, timeout_s=30, user_agent=None)"
    assert WebLoader.__doc__ == ""
    with pytest.raises(ValueError, match=r"^timeout_s must be at least 1$"):
        WebLoader("http://x", timeout_s=0)
    with pytest.raises(OverflowError):
        WebLoader("http://x", timeout_s=-1)
    with pytest.raises(TypeError):
        WebLoader(b"http://x")
    WebLoader("http://x", timeout_s=2**64 - 1)


# ---- SitemapLoader -----------------------------------------------------------------


def serve_pages(server, *paths):
    for path in paths:
        server.expect_request(path).respond_with_data(f"page {path}", content_type="text/html")


def test_urlset_pages_in_order_without_duplicates(server):
    a, b = server.url_for("/a"), server.url_for("/b")
    server.expect_request("/sitemap.xml").respond_with_data(
        urlset(a, b, a).replace(f"<loc>{b}</loc>", f"<LOC>\n  {b}  \n</LOC>")
    )
    serve_pages(server, "/a", "/b")
    sitemap = server.url_for("/sitemap.xml")
    docs = SitemapLoader(sitemap).load()
    assert [(d["id"], d["content"], d["metadata"]["source"], d["metadata"]["sitemap_source"]) for d in docs] == [
        (a, "page /a", a, sitemap),
        (b, "page /b", b, sitemap),
    ]
    assert docs[0]["metadata"]["status_code"] == "200"


def test_locations_are_xml_decoded(server):
    server.expect_request("/sitemap.xml").respond_with_data(urlset(server.url_for("/q") + "?a=1&amp;b=2"))
    server.expect_request("/q", query_string="a=1&b=2").respond_with_data("q page")
    [doc] = SitemapLoader(server.url_for("/sitemap.xml")).load()
    assert doc["id"] == server.url_for("/q") + "?a=1&b=2" and doc["content"] == "q page"


def test_index_follows_one_level_and_skips_failing_children(server):
    server.expect_request("/index.xml").respond_with_data(
        index(server.url_for("/broken.xml"), server.url_for("/good.xml"), server.url_for("/inner-index.xml"))
    )
    server.expect_request("/broken.xml").respond_with_data("boom", status=500)
    server.expect_request("/good.xml").respond_with_data(urlset(server.url_for("/a"), server.url_for("/missing")))
    server.expect_request("/inner-index.xml").respond_with_data(index(server.url_for("/deeper.xml")))
    serve_pages(server, "/a")
    server.expect_request("/missing").respond_with_data("gone", status=404)
    docs = SitemapLoader(server.url_for("/index.xml")).load()
    # The page answering 404 is skipped (with a warning): an error page is no page of the site.
    assert [(d["content"], d["metadata"]["status_code"]) for d in docs] == [("page /a", "200")]
    assert "/missing" in [entry[0].path for entry in server.log]
    assert all(d["metadata"]["sitemap_source"] == server.url_for("/index.xml") for d in docs)
    assert "/deeper.xml" not in [entry[0].path for entry in server.log]


def test_filters_and_limits(server):
    paths = [f"/api/{i}" for i in range(5)] + ["/api/deprecated/users", "/guide/1", "/guide/2", "/guide/3", "/x"]
    server.expect_request("/sitemap.xml").respond_with_data(urlset(*[server.url_for(p) for p in paths]))
    serve_pages(server, *paths)
    sitemap = server.url_for("/sitemap.xml")
    docs = SitemapLoader(sitemap, include_pattern="/api/", exclude_pattern="deprecated", max_urls=3).load()
    assert [d["content"] for d in docs] == ["page /api/0", "page /api/1", "page /api/2"]
    server.clear_log()
    assert SitemapLoader(sitemap, max_urls=0).load() == []
    assert [entry[0].path for entry in server.log] == ["/sitemap.xml"]


def test_each_sitemap_is_fetched_once_per_load(server):
    # An index that lists itself, and one child, thousands of times.
    me, child = server.url_for("/index.xml"), server.url_for("/child.xml")
    server.expect_request("/index.xml").respond_with_data(index(*([me, child] * 5000)))
    server.expect_request("/child.xml").respond_with_data(urlset(server.url_for("/a")))
    serve_pages(server, "/a")
    docs = SitemapLoader(me).load()
    assert [d["content"] for d in docs] == ["page /a"]
    paths = [entry[0].path for entry in server.log]
    assert paths.count("/index.xml") == 1 and paths.count("/child.xml") == 1


def test_first_sitemap_failure_fails_the_load(server):
    server.expect_request("/sitemap.xml").respond_with_data("nope", status=404)
    url = server.url_for("/sitemap.xml")
    with pytest.raises(RuntimeError) as raised:
        SitemapLoader(url).load()
    assert str(raised.value) == f"sitemap {url} 404 Not Found: nope"
    server.expect_request("/long.xml").respond_with_data("y" * 5000, status=503)
    with pytest.raises(RuntimeError) as raised:
        SitemapLoader(server.url_for("/long.xml")).load()
    assert str(raised.value) == (
        f"sitemap {server.url_for('/long.xml')} 503 Service Unavailable: " + "y" * 1024
        + "... [cut: body longer than 1024 bytes]")


def test_targets_off_the_sitemaps_site_are_skipped(server):
    other_host = f"http://localhost:{server.port}"
    server.expect_request("/sitemap.xml").respond_with_data(
        urlset(f"{other_host}/a", server.url_for("/b"), "ftp://127.0.0.1/c", server.url_for("/jump"))
    )
    serve_pages(server, "/a", "/b")
    server.expect_request("/jump").respond_with_data("", status=302, headers={"Location": f"http://127.0.0.2:{server.port}/b"})
    docs = SitemapLoader(server.url_for("/sitemap.xml")).load()
    assert [d["content"] for d in docs] == ["page /b"]
    assert "/a" not in [entry[0].path for entry in server.log]


def test_sitemap_constructor_arguments():
    with pytest.raises(ValueError, match=r"^invalid include regex: "):
        SitemapLoader("http://x/s.xml", include_pattern="(", exclude_pattern="(")
    with pytest.raises(ValueError, match=r"^invalid exclude regex: "):
        SitemapLoader("http://x/s.xml", exclude_pattern="a)")
    with pytest.raises(ValueError, match=r"^timeout_s must be at least 1$"):
        SitemapLoader("http://x/s.xml", timeout_s=0)
    with pytest.raises(OverflowError):
        SitemapLoader("http://x/s.xml", max_urls=-1)
    doc = SitemapLoader.__doc__
    assert SitemapLoader.__text_signature__ == (
        "(sitemap_url, timeout_s=30, user_agent=None, include_pattern=None, exclude_pattern=None, max_urls=200)")
    assert "Supports both `urlset` (terminal) and `sitemapindex` (one level of\nnested sitemaps; deeper nesting bails)." in doc
