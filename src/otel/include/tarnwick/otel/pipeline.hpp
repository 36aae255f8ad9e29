// The OpenTelemetry trace pipeline: span exporters (OTLP over gRPC or HTTP,
// standard output), the simple and batch span processors, the tracer
// provider, and the process-wide subscriber that turns trace spans into
// OpenTelemetry spans.
//
// A provider's spans are exported by its processor; the batch processor
// hands them to a background task on the shared runtime through a bounded
// queue, so instrumented code never waits for a collector: when the queue is
// full, spans are dropped and counted. Shutting a provider down exports what
// is queued, within the export time-out, and closes the exporter.
//
// Thread-safety: every function and every method here may be called from
// any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "tarnwick/core/error.hpp"
#include "tarnwick/otel/span_data.hpp"

namespace tarnwick::otel {

// The set-up failure of an exporter that cannot be created.
class SetupError : public core::Error {
 public:
  explicit SetupError(const std::string& description);
};

// A failed export; the text never holds a header value.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch. Throws ExportError when it did not arrive.
  virtual void export_spans(std::span<const SpanData> spans) = 0;
  virtual void shutdown() noexcept {}
};

// Counters of a processor, for diagnostics and tests.
struct ProcessorStats {
  std::uint64_t exported = 0;        // spans in batches the exporter accepted
  std::uint64_t dropped = 0;         // spans refused by a full queue or after shutdown
  std::uint64_t failed = 0;          // spans in batches the exporter failed to send
  std::uint64_t failed_exports = 0;  // batches that failed
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes a finished span. Never blocks on the exporter (the simple
  // processor exports on the calling thread by design).
  virtual void on_end(SpanData span) noexcept = 0;
  // Exports what is held and closes the exporter; later spans are dropped.
  // Idempotent.
  virtual void shutdown() noexcept = 0;
  virtual ProcessorStats stats() const noexcept = 0;
};

// The standard batch processor settings, read from OTEL_BSP_* variables.
struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;  // at most max_queue_size
  std::chrono::milliseconds export_timeout{30000};

  static BatchSettings from_env();
};

std::unique_ptr<SpanProcessor> make_simple_processor(std::unique_ptr<SpanExporter> exporter);
std::unique_ptr<SpanProcessor> make_batch_processor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings);

// What the exporters share: where to send, what to add, how long to wait.
struct ExporterConfig {
  std::string endpoint;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{10000};
  bool is_gzip = false;
  std::string service_name;  // the resource's only attribute, "service.name"
};

// Throw SetupError when the endpoint is not a usable URL. They connect lazily.
std::unique_ptr<SpanExporter> make_otlp_grpc_exporter(ExporterConfig config);
std::unique_ptr<SpanExporter> make_otlp_http_exporter(ExporterConfig config);
// Writes a listing of each span to standard output (or `stream`).
std::unique_ptr<SpanExporter> make_stdout_exporter(std::string service_name, std::FILE* stream = stdout);

// A processor, a one-attribute resource, the sampler and span limits (both
// from their standard variables).
class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanProcessor> processor, std::string service_name);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  const std::string& service_name() const noexcept { return service_name_; }
  SpanProcessor& processor() noexcept { return *processor_; }
  // Flushes and closes the processor; idempotent. Errors are ignored.
  void shutdown() noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<SpanProcessor> processor_;
  std::string service_name_;
  std::unique_ptr<Impl> impl_;
};

// The default endpoint of the gRPC exporter.
inline constexpr const char* kDefaultGrpcEndpoint = "http://localhost:4317";
// LangSmith's hosted OTLP endpoint.
inline constexpr const char* kLangsmithEndpoint = "https://api.smith.langchain.com/otel/v1/traces";

// The builders: each resolves the standard exporter variables, builds its
// provider and installs it (install_tracing). The OTLP ones throw SetupError.
std::shared_ptr<TracerProvider> build_otlp_grpc_provider(const std::string& endpoint, const std::string& service_name);
std::shared_ptr<TracerProvider> build_otlp_http_provider(const std::string& endpoint, const std::string& service_name,
                                                         const std::map<std::string, std::string>& headers);
std::shared_ptr<TracerProvider> build_langsmith_provider(const std::string& api_key, const std::string& project_name);
std::shared_ptr<TracerProvider> build_stdout_provider(const std::string& service_name);

// Makes `provider` the global one (spans opened from now on go to it) and
// installs the process-wide subscriber, with its filter from the log-filter
// variable, unless a subscriber is installed already.
std::shared_ptr<TracerProvider> install_tracing(std::shared_ptr<TracerProvider> provider);

// The one stored pipeline: storing replaces (and shuts down) the previous
// one; shutdown_stored_pipeline takes it out and shuts it down.
void store_pipeline(std::shared_ptr<TracerProvider> provider);
void shutdown_stored_pipeline();

}  // namespace tarnwick::otel
