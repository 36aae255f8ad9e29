"""A small OTLP trace collector on 127.0.0.1: the trace service over gRPC
(grpcio) and the HTTP export endpoint (protobuf bodies), decoding every
request with the official protobuf definitions (opentelemetry-proto).

`mode` scripts the answers: "ok", "error" (gRPC UNAVAILABLE, HTTP 503) or
"slow" (each export waits `delay` seconds before answering)."""
from __future__ import annotations

import gzip
import http.server
import threading
from concurrent import futures

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


def _value(any_value):
    kind = any_value.WhichOneof("value")
    return getattr(any_value, kind) if kind else None


def _attributes(key_values):
    return {item.key: _value(item.value) for item in key_values}


class Export:
    """One export request as it arrived."""

    def __init__(self, transport, path, headers, request):
        self.transport = transport
        self.path = path
        self.headers = headers  # names lower-cased
        self.request = request

    def spans(self):
        found = []
        for resource_spans in self.request.resource_spans:
            resource = _attributes(resource_spans.resource.attributes)
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    found.append({
                        "name": span.name,
                        "trace_id": span.trace_id.hex(),
                        "span_id": span.span_id.hex(),
                        "parent_span_id": span.parent_span_id.hex(),
                        "attributes": _attributes(span.attributes),
                        "events": [{"name": event.name, "attributes": _attributes(event.attributes)}
                                   for event in span.events],
                        "resource": resource,
                        "scope": scope_spans.scope.name,
                        "start": span.start_time_unix_nano,
                        "end": span.end_time_unix_nano,
                    })
        return found


class Collector:
    def __init__(self, mode="ok", delay=0.0):
        self.mode = mode
        self.delay = delay
        self.exports: list[Export] = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        # A slow reply waits on this rather than sleeping, so that stop() ends
        # it: a handler still asleep would hold the process at exit (the gRPC
        # server's worker pool is joined then).
        self._stopped = threading.Event()
        self._grpc_server = None
        self._http_server = None
        self.grpc_port = 0
        self.http_port = 0

    # -- recording --------------------------------------------------------
    def _record(self, export):
        with self._arrived:
            self.exports.append(export)
            self._arrived.notify_all()

    def spans(self):
        with self._lock:
            return [span for export in self.exports for span in export.spans()]

    def wait_for_exports(self, count, timeout=30.0):
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.exports) >= count, timeout)
            return list(self.exports)

    # -- serving ----------------------------------------------------------
    def start(self):
        collector = self

        class Service(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                headers = {key.lower(): value for key, value in context.invocation_metadata()}
                collector._record(Export("grpc", "", headers, request))
                if collector.mode == "slow":
                    collector._stopped.wait(collector.delay)
                if collector.mode == "error":
                    context.abort(grpc.StatusCode.UNAVAILABLE, "collector is refusing")
                return trace_service_pb2.ExportTraceServiceResponse()

        self._grpc_server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(Service(), self._grpc_server)
        self.grpc_port = self._grpc_server.add_insecure_port("127.0.0.1:0")
        self._grpc_server.start()

        class Handler(http.server.BaseHTTPRequestHandler):
            # Head and body go in two writes: without this, the client's delayed
            # acknowledgement holds each reply of a kept-alive connection ~40 ms.
            disable_nagle_algorithm = True
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                request = trace_service_pb2.ExportTraceServiceRequest.FromString(body)
                headers = {key.lower(): value for key, value in self.headers.items()}
                collector._record(Export("http", self.path, headers, request))
                if collector.mode == "slow":
                    collector._stopped.wait(collector.delay)
                status = 503 if collector.mode == "error" else 200
                reply = trace_service_pb2.ExportTraceServiceResponse().SerializeToString()
                self.send_response(status)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._http_server.daemon_threads = True
        self.http_port = self._http_server.server_address[1]
        threading.Thread(target=self._http_server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self._stopped.set()
        if self._grpc_server is not None:
            self._grpc_server.stop(grace=None)
        if self._http_server is not None:
            self._http_server.shutdown()
            self._http_server.server_close()

    @property
    def grpc_endpoint(self):
        return f"http://127.0.0.1:{self.grpc_port}"

    @property
    def http_endpoint(self):
        return f"http://127.0.0.1:{self.http_port}/v1/traces"
