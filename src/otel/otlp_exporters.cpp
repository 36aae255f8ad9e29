// The OTLP exporters: protobuf bodies over HTTP, and the same message over
// gRPC (HTTP/2, length-prefixed frames, status in the trailers) through the
// project's HTTP client: one connection stack for every remote peer, with
// its TLS, proxies and time-outs, and no second thread pool.
#include <curl/curl.h>
#include <zlib.h>

#include <fmt/format.h>

#include "otlp_proto.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {
namespace {

constexpr std::string_view kGrpcExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Checks that `endpoint` is an http or https URL with a host; throws
// SetupError with a description that shows the URL (never a header).
void check_endpoint(const std::string& endpoint) {
  CURLU* url = curl_url();
  if (url == nullptr) throw SetupError("out of memory");
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0);
  std::string problem;
  if (parsed != CURLUE_OK) {
    problem = curl_url_strerror(parsed);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      problem = "the scheme must be http or https";
    } else if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0') {
      problem = "no host";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  if (!problem.empty()) throw SetupError(fmt::format("invalid endpoint {:?}: {}", endpoint, problem));
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ExportError("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw ExportError("gzip: compression failed");
  return out;
}

http::Client make_client(const ExporterConfig& config, bool is_http2_only) {
  http::ClientOptions options;
  options.timeout = config.timeout;
  options.max_redirects = 0;  // a collector that redirects gets no spans (and no credentials)
  options.user_agent = "tarnwick-otlp/" "0.1.2";
  options.is_http2_only = is_http2_only;
  try {
    return http::Client(options);
  } catch (const http::TransportError& error) {
    throw SetupError(error.what());
  }
}

// Every caller-given header is treated as a credential: it may carry a key.
std::vector<http::Header> make_headers(const ExporterConfig& config) {
  std::vector<http::Header> headers;
  for (const auto& [name, value] : config.headers) headers.push_back(http::Header{name, value, true});
  return headers;
}

class OtlpHttpExporter final : public SpanExporter {
 public:
  explicit OtlpHttpExporter(ExporterConfig config)
      : config_(std::move(config)), client_(make_client(config_, false)), headers_(make_headers(config_)) {
    headers_.push_back(http::Header{"content-type", "application/x-protobuf", false});
    if (config_.is_gzip) headers_.push_back(http::Header{"content-encoding", "gzip", false});
  }

  void export_spans(std::span<const SpanData> spans) override {
    std::string body = encode_export_request(config_.service_name, spans);
    if (config_.is_gzip) body = gzip(body);
    http::Reply reply;
    try {
      reply = client_.send(http::Request{"POST", config_.endpoint, headers_, std::move(body)});
    } catch (const http::TransportError& error) {
      throw ExportError(fmt::format("otlp http export: {}", error.what()));
    }
    if (reply.status < 200 || reply.status > 299) {
      throw ExportError(fmt::format("otlp http export: status {}", reply.status));
    }
  }

 private:
  ExporterConfig config_;
  http::Client client_;
  std::vector<http::Header> headers_;
};

// gRPC: POST the request as one length-prefixed message; the call's outcome is
// the grpc-status of the trailers (or of the head, for an immediate failure).
class OtlpGrpcExporter final : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(ExporterConfig config)
      : config_(std::move(config)), client_(make_client(config_, true)), headers_(make_headers(config_)) {
    std::string base = config_.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url_ = base + std::string(kGrpcExportPath);
    headers_.push_back(http::Header{"content-type", "application/grpc", false});
    headers_.push_back(http::Header{"te", "trailers", false});
    if (config_.timeout.count() > 0) {
      headers_.push_back(http::Header{"grpc-timeout", fmt::format("{}m", config_.timeout.count()), false});
    }
    if (config_.is_gzip) headers_.push_back(http::Header{"grpc-encoding", "gzip", false});
  }

  void export_spans(std::span<const SpanData> spans) override {
    std::string message = encode_export_request(config_.service_name, spans);
    if (config_.is_gzip) message = gzip(message);
    std::string body;
    body.reserve(message.size() + 5);
    body.push_back(config_.is_gzip ? 1 : 0);
    const auto size = static_cast<std::uint32_t>(message.size());
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((size >> shift) & 0xFF));
    body += message;
    http::Reply reply;
    try {
      reply = client_.send(http::Request{"POST", url_, headers_, std::move(body)});
    } catch (const http::TransportError& error) {
      throw ExportError(fmt::format("otlp grpc export: {}", error.what()));
    }
    if (reply.status != 200) throw ExportError(fmt::format("otlp grpc export: http status {}", reply.status));
    auto status = http::find_header(reply.trailers, "grpc-status");
    if (!status) status = http::find_header(reply.headers, "grpc-status");
    if (!status) throw ExportError("otlp grpc export: no grpc-status");
    if (*status != "0") {
      auto message_text = http::find_header(reply.trailers, "grpc-message");
      if (!message_text) message_text = http::find_header(reply.headers, "grpc-message");
      throw ExportError(fmt::format("otlp grpc export: status {}: {}", *status, message_text.value_or("")));
    }
  }

 private:
  ExporterConfig config_;
  http::Client client_;
  std::vector<http::Header> headers_;
  std::string url_;
};

}  // namespace

std::unique_ptr<SpanExporter> make_otlp_http_exporter(ExporterConfig config) {
  check_endpoint(config.endpoint);
  return std::make_unique<OtlpHttpExporter>(std::move(config));
}

std::unique_ptr<SpanExporter> make_otlp_grpc_exporter(ExporterConfig config) {
  check_endpoint(config.endpoint);
  return std::make_unique<OtlpGrpcExporter>(std::move(config));
}

}  // namespace tarnwick::otel
