"""OpenAIChat.invoke over HTTPS from Python: the client's TLS (OpenSSL under
libcurl) against a local server with a certificate made here and trusted
through SSL_CERT_FILE, beside the same exchange by hand with http.client over
one kept-alive TLS connection (Python's ssl, the system's OpenSSL):

  - 500 sequential calls with a short reply (the record layer's cost per
    exchange);
  - 20 sequential calls whose reply carries 2 MB of text (decryption and
    reading of a large body).

The server is Python's http.server in a child process (this file, run with
"serve"), the same for both sides; its cost is in both figures."""
import http.client
import http.server
import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import tempfile

if __name__ == "__main__":  # the server's process: bench/ is not on its path
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import Result, best_seconds, with_local_server

SHORT_CALLS = 500
LARGE_CALLS = 20
LARGE_TEXT = "tls " * (2 * 1024 * 1024 // 4)
MESSAGES = [{"role": "user", "content": "Hello, who are you?"}]


def reply(text: str) -> bytes:
    return json.dumps({"id": "c", "object": "chat.completion", "model": "gpt-4o-mini",
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                    "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 5, "completion_tokens": 5, "total_tokens": 10}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bodies = {"short": reply("Hi there, how can I help?"), "large": reply(LARGE_TEXT)}

    def setup(self):
        super().setup()
        # Headers and body go out in two writes: without this, each reply
        # waits for the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_POST(self):  # noqa: N802 (http.server's name)
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = self.bodies["large" if self.path.startswith("/large/") else "short"]
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(certificate: str) -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the benchmark closes it


def make_certificate(folder: pathlib.Path) -> pathlib.Path:
    """A self-signed P-256 certificate for 127.0.0.1, key and certificate in one file."""
    key, certificate = folder / "key.pem", folder / "certificate.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    both = folder / "both.pem"
    both.write_bytes(key.read_bytes() + certificate.read_bytes())
    return both


def run() -> list[Result]:
    with tempfile.TemporaryDirectory() as folder:
        both = make_certificate(pathlib.Path(folder))
        saved = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = str(both)
        try:
            return with_local_server([sys.executable, __file__, "serve", str(both)],
                                     lambda port: measure(port, both))
        finally:
            if saved is None:
                os.environ.pop("SSL_CERT_FILE")
            else:
                os.environ["SSL_CERT_FILE"] = saved


def measure(port: int, certificate: pathlib.Path) -> list[Result]:
    from tarnwick.providers import OpenAIChat

    # The store is read when a client is made: after SSL_CERT_FILE is set.
    short = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"https://127.0.0.1:{port}/v1")
    large = OpenAIChat(api_key="sk-bench", model="gpt-4o-mini", base_url=f"https://127.0.0.1:{port}/large/v1")
    context = ssl.create_default_context(cafile=str(certificate))
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context)
    headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}

    def by_hand(prefix: str) -> str:
        body = json.dumps({"model": "gpt-4o-mini", "messages": MESSAGES, "stream": False})
        connection.request("POST", prefix + "/v1/chat/completions", body, headers)
        return json.loads(connection.getresponse().read())["choices"][0]["message"]["content"]

    assert short.invoke(MESSAGES)["text"] == by_hand("") == "Hi there, how can I help?"
    assert large.invoke(MESSAGES)["text"] == by_hand("/large") == LARGE_TEXT

    def loop(function, calls):
        return lambda: [function() for _ in range(calls)]

    results = []
    for name, model, prefix, calls in (("short reply", short, "", SHORT_CALLS),
                                       ("2 MB reply", large, "/large", LARGE_CALLS)):
        ours = best_seconds(loop(lambda: model.invoke(MESSAGES), calls), repeats=5) * 1e6 / calls
        theirs = best_seconds(loop(lambda: by_hand(prefix), calls), repeats=5) * 1e6 / calls
        results.append(Result(f"OpenAIChat.invoke over HTTPS, {name}, {calls} sequential", "us/call", ours,
                              "http.client over one TLS connection + json", theirs))
    connection.close()
    return results


if __name__ == "__main__" and sys.argv[1:2] == ["serve"]:
    serve(sys.argv[2])
