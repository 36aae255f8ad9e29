"""S3Loader against moto's S3 server on 127.0.0.1 (the real ListObjectsV2
and object replies), and against a scripted local server for the replies
moto never gives (repeated tokens, oversized bodies, echoed tokens)."""
import http.server
import threading
import urllib.parse

import pytest

from tarnwick.loaders import S3Loader

moto_server = pytest.importorskip("moto.server")
boto3 = pytest.importorskip("boto3")

KEY_ID, SECRET, REGION, BUCKET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG", "us-east-1", "docs"


@pytest.fixture(scope="module")
def moto():
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    url = f"http://{host}:{port}"
    yield url
    server.stop()


@pytest.fixture
def bucket(moto):
    client = boto3.client("s3", endpoint_url=moto, region_name=REGION, aws_access_key_id=KEY_ID,
                          aws_secret_access_key=SECRET)
    name = f"b{threading.get_ident() % 100000}x{id(client) % 100000}"
    client.create_bucket(Bucket=name)

    def put(key, body):
        client.put_object(Bucket=name, Key=key, Body=body)

    yield moto, name, put
    for item in client.list_objects_v2(Bucket=name).get("Contents", []):
        client.delete_object(Bucket=name, Key=item["Key"])
    client.delete_bucket(Bucket=name)


def loader(base_url, bucket, **options):
    return S3Loader(KEY_ID, SECRET, REGION, bucket, base_url=base_url, **options)


def test_loads_text_objects_with_their_metadata(bucket):
    url, name, put = bucket
    put("a.md", b"# A")
    put("dir/b.txt", b"bee")
    put("bin.dat", b"\xff\xfe")
    docs = loader(url, name).load()
    assert [d["id"] for d in docs] == [f"s3://{name}/a.md", f"s3://{name}/dir/b.txt"]
    first = docs[0]
    assert first["content"] == "# A"
    assert first["metadata"]["key"] == "a.md" and first["metadata"]["size"] == "3"
    assert first["metadata"]["bucket"] == name and first["metadata"]["source"] == first["id"]
    assert len(first["metadata"]["etag"]) == 32 and '"' not in first["metadata"]["etag"]
    assert first["metadata"]["last_modified"]


def test_keys_that_xml_escapes(bucket):
    url, name, put = bucket
    keys = ["a&b.txt", "x<y>.txt", "sp ace/c+d.md", "q\"uote'.txt", "dot/./seg.txt", "dot/../up.txt"]
    for key in keys:
        put(key, key.encode())
    docs = loader(url, name).load()
    assert sorted(d["metadata"]["key"] for d in docs) == sorted(keys)
    assert all(d["content"] == d["metadata"]["key"] for d in docs)


def test_filters_and_limits(bucket):
    url, name, put = bucket
    for key in ["a.MD", "b.txt", "src/.git/config", "node_modules/x.txt", "big.txt"]:
        put(key, b"x" * (20 if key == "big.txt" else 3))
    keys = lambda **options: sorted(d["metadata"]["key"] for d in loader(url, name, **options).load())
    assert keys() == ["a.MD", "b.txt", "big.txt"]
    assert keys(extensions=["md"]) == ["a.MD"]
    assert keys(extensions=["MD", ".Txt"]) == ["a.MD", "b.txt", "big.txt"]
    assert keys(exclude_paths=[]) == ["a.MD", "b.txt", "big.txt", "node_modules/x.txt", "src/.git/config"]
    assert keys(exclude_paths=[""]) == []
    assert keys(max_file_size_bytes=3) == ["a.MD", "b.txt"]
    assert keys(prefix="b") == ["b.txt", "big.txt"]
    assert len(loader(url, name, max_files=2).load()) == 2
    assert loader(url, name, max_files=0).load() == []


def test_pages_until_enough_documents(bucket):
    url, name, put = bucket
    for index in range(12):
        put(f"k{index:02}.{'md' if index % 3 else 'txt'}", b"x")
    docs = loader(url, name, max_files=3, extensions=["txt"]).load()
    assert [d["metadata"]["key"] for d in docs] == ["k00.txt", "k03.txt", "k06.txt"]


def test_constructor_checks():
    with pytest.raises(ValueError, match="^timeout_s must be at least 1$"):
        S3Loader(KEY_ID, SECRET, REGION, BUCKET, timeout_s=0)
    with pytest.raises(OverflowError):
        S3Loader(KEY_ID, SECRET, REGION, BUCKET, max_files=-1)
    with pytest.raises(TypeError):
        S3Loader(KEY_ID, SECRET, REGION, BUCKET, max_files=1.5)
    assert S3Loader.__text_signature__ == (
        "(access_key_id, secret_access_key, region, bucket, session_token=None, prefix=None, "
        "extensions=None, exclude_paths=None, max_files=500, max_file_size_bytes=10485760, base_url=None, "
        "timeout_s=30)"
    )
    assert not S3Loader.__doc__


# ---- a scripted server ------------------------------------------------------------


class Scripted:
    """Answers listing requests from `pages` in turn and object requests
    from `objects`; keeps what it was asked."""

    def __init__(self):
        self.pages = []
        self.objects = {}
        self.requests = []
        scripted = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # Head and body go in two writes: without this, the client's delayed
            # acknowledgement holds each reply of a kept-alive connection ~40 ms.
            disable_nagle_algorithm = True

            def do_GET(self):
                scripted.requests.append((self.path, dict(self.headers)))
                parsed = urllib.parse.urlsplit(self.path)
                if parsed.query:
                    status, body = scripted.pages.pop(0) if len(scripted.pages) > 1 else scripted.pages[0]
                else:
                    status, body = scripted.objects.get(parsed.path, (404, b"<Error/>"))
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", f"{scripted.url}/moved?x=1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def scripted():
    server = Scripted()
    yield server
    server.close()


def listing(keys, truncated=False, token=None, sizes=None):
    contents = "".join(
        f"<Contents><Key>{key}</Key><Size>{(sizes or {}).get(key, 1)}</Size><ETag>&quot;e&quot;</ETag></Contents>"
        for key in keys
    )
    extra = f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"
    if token is not None:
        extra += f"<NextContinuationToken>{token}</NextContinuationToken>"
    return (200, f"<ListBucketResult>{contents}{extra}</ListBucketResult>".encode())


def test_query_is_sorted_and_signed_as_sent(scripted):
    scripted.pages = [listing(["a.txt"], truncated=True, token="a/b"), listing([])]
    scripted.objects = {"/bk/a.txt": (200, b"A")}
    S3Loader(KEY_ID, SECRET, REGION, "bk", prefix="docs/", base_url=scripted.url, session_token="TOKEN").load()
    paths = [path for path, _ in scripted.requests]
    assert paths[0] == "/bk?list-type=2&max-keys=500&prefix=docs%2F"
    assert paths[2] == "/bk?continuation-token=a%2Fb&list-type=2&max-keys=500&prefix=docs%2F"
    headers = {name.lower(): value for name, value in scripted.requests[0][1].items()}
    assert headers["host"] == scripted.url.removeprefix("http://")
    assert headers["x-amz-security-token"] == "TOKEN"
    assert headers["authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={KEY_ID}/")
    assert "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token," in headers["authorization"]


def test_repeated_token_ends_the_listing(scripted):
    scripted.pages = [listing(["a.txt"], truncated=True, token="same"), listing(["b.txt"], truncated=True, token="same")]
    scripted.objects = {"/bk/a.txt": (200, b"A"), "/bk/b.txt": (200, b"B")}
    docs = S3Loader(KEY_ID, SECRET, REGION, "bk", base_url=scripted.url).load()
    assert [d["content"] for d in docs] == ["A", "B"]
    assert len([p for p, _ in scripted.requests if "?" in p]) == 2


def test_object_failures_and_oversized_bodies_are_skipped(scripted):
    scripted.pages = [listing(["gone.txt", "liar.txt", "ok.txt"], sizes={"liar.txt": 2})]
    scripted.objects = {"/bk/liar.txt": (200, b"x" * 1000), "/bk/ok.txt": (200, b"fine")}
    docs = S3Loader(KEY_ID, SECRET, REGION, "bk", base_url=scripted.url, max_file_size_bytes=10).load()
    assert [d["content"] for d in docs] == ["fine"]
    assert docs[0]["metadata"]["etag"] == "e"


def test_refused_listing_quotes_a_short_body_without_the_token(scripted):
    body = ("<Error><CanonicalRequest>x-amz-security-token:SESSION</CanonicalRequest>" + "p" * 5000 + "</Error>").encode()
    scripted.pages = [(403, body)]
    with pytest.raises(RuntimeError) as raised:
        S3Loader(KEY_ID, SECRET, REGION, "bk", base_url=scripted.url, session_token="SESSION").load()
    text = str(raised.value)
    assert text.startswith("s3 list 403: <Error>") and "SESSION" not in text and len(text) < 1200


def test_unreachable_endpoint():
    with pytest.raises(RuntimeError, match="^s3 list send: "):
        S3Loader(KEY_ID, SECRET, REGION, "bk", base_url="http://127.0.0.1:9", timeout_s=5).load()


def test_signed_requests_follow_no_redirect(scripted):
    # A redirect would carry the signature (and the session token) to
    # another origin: it is a failed listing instead.
    scripted.pages = [(301, b"<Error><Code>PermanentRedirect</Code></Error>")]
    with pytest.raises(RuntimeError, match="^s3 list 301: <Error><Code>PermanentRedirect</Code></Error>$"):
        S3Loader(KEY_ID, SECRET, REGION, "bk", base_url=scripted.url, session_token="T").load()
    assert len(scripted.requests) == 1
