"""A stand-in for an OpenAI-compatible chat service on 127.0.0.1, so that the
examples run offline. It answers every chat completion by echoing the last
user message, whole or as an event stream, and fails the first request of
every conversation that says "flaky" with a 503, to show a retry."""
import http.server
import json
import threading
from typing import Any


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen_flaky: set[str] = set()

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def do_POST(self) -> None:
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        last = body["messages"][-1]["content"] if body["messages"] else ""
        if "flaky" in last and last not in self.seen_flaky:
            self.seen_flaky.add(last)
            self._send(503, b'{"error": {"message": "overloaded"}}', "application/json")
            return
        words = f"You said: {last}".split(" ")
        if body.get("stream"):
            events = [{"choices": [{"index": 0, "delta": {"content": (" " if i else "") + word}}]}
                      for i, word in enumerate(words)]
            events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
            data = "".join(f"data: {json.dumps(event)}\n\n" for event in events) + "data: [DONE]\n\n"
            self._send(200, data.encode(), "text/event-stream")
            return
        reply = {"id": "c1", "object": "chat.completion", "model": body["model"],
                 "choices": [{"index": 0, "message": {"role": "assistant", "content": " ".join(words)},
                              "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 12, "completion_tokens": len(words), "total_tokens": 12 + len(words)}}
        self._send(200, json.dumps(reply).encode(), "application/json")

    def _send(self, status: int, data: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def start() -> str:
    """Starts the fake in a background thread; returns its base URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/v1"
