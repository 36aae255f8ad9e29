/*
 * Assembles tracing pipelines: an exporter goes into a processor, the processor into a provider,
 * and install_tracing makes that provider the global one. The OTLP builders read the batch
 * settings once and give the same copy to the exporter configuration and the processor, so their
 * time-outs agree. Separately, one mutex-guarded slot holds a stored provider, which is shut down
 * when it is replaced or cleared. Installing a provider does not store it.
 */
#include <algorithm>
#include <mutex>
#include <utility>

#include "bridge.hpp"
#include "environment.hpp"
#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {
namespace {

ExporterConfig exporter_config(Transport transport, const std::string& endpoint, const std::string& service_name,
                               std::map<std::string, std::string> headers, std::chrono::milliseconds timeout,
                               const BatchSettings& batch) {
  ExporterConfig config;
  config.endpoint = resolve_endpoint(transport, endpoint);
  config.headers = resolve_headers(std::move(headers));
  config.timeout = resolve_timeout(timeout);
  // One export never outlasts the processor's export time-out.
  if (batch.export_timeout.count() > 0 &&
      (config.timeout.count() == 0 || batch.export_timeout < config.timeout)) {
    // A configured 5 s with an export time-out of 2 s gives 2 s. A configured zero is replaced as
    // well, while a zero export time-out changes nothing.
    config.timeout = batch.export_timeout;
  }
  config.is_gzip = resolve_gzip();
  config.service_name = service_name;
  return config;
}

std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<TracerProvider>& stored() {
  // Allocated and never freed, so static destruction does not run the stored provider's
  // destructor; shutdown_stored_pipeline is the way to end it.
  static auto* slot = new std::shared_ptr<TracerProvider>();
  return *slot;
}

}  // namespace

std::shared_ptr<TracerProvider> build_otlp_grpc_provider(const std::string& endpoint,
                                                         const std::string& service_name) {
  const BatchSettings batch = BatchSettings::from_env();
  auto exporter = make_otlp_grpc_exporter(
      exporter_config(Transport::kGrpc, endpoint, service_name, {}, std::chrono::seconds(3), batch));
  return install_tracing(std::make_shared<TracerProvider>(make_batch_processor(std::move(exporter), batch), service_name));
}

std::shared_ptr<TracerProvider> build_otlp_http_provider(const std::string& endpoint, const std::string& service_name,
                                                         const std::map<std::string, std::string>& headers) {
  const BatchSettings batch = BatchSettings::from_env();
  auto exporter = make_otlp_http_exporter(
      exporter_config(Transport::kHttp, endpoint, service_name, headers, std::chrono::seconds(5), batch));
  return install_tracing(std::make_shared<TracerProvider>(make_batch_processor(std::move(exporter), batch), service_name));
}

// The project name serves twice, as the service name and as a request header.
std::shared_ptr<TracerProvider> build_langsmith_provider(const std::string& api_key, const std::string& project_name) {
  return build_otlp_http_provider(kLangsmithEndpoint, project_name,
                                  {{"x-api-key", api_key}, {"Langsmith-Project", project_name}});
}

// The simple processor exports each span as it ends, so the batch variables play no part here.
std::shared_ptr<TracerProvider> build_stdout_provider(const std::string& service_name) {
  return install_tracing(
      std::make_shared<TracerProvider>(make_simple_processor(make_stdout_exporter(service_name)), service_name));
}

std::shared_ptr<TracerProvider> install_tracing(std::shared_ptr<TracerProvider> provider) {
  set_global_provider(provider);
  // An existing subscriber is kept, so a second call changes the global provider but not the
  // filter read at the first installation.
  if (!trace::has_subscriber()) {
    trace::install_subscriber(
        std::make_shared<BridgeSubscriber>(trace::Filter::from_env(trace::kFilterVariable, "info")));
  }
  return provider;
}

void store_pipeline(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(state_mutex());
  std::shared_ptr<TracerProvider> previous = std::exchange(stored(), std::move(provider));
  // The new provider is already in the slot, but the lock is held until the old one has shut down;
  // other callers storing or clearing wait that long.
  if (previous) previous->shutdown();
}

void shutdown_stored_pipeline() {
  std::lock_guard lock(state_mutex());
  // Leaves the slot empty, so a repeated call does nothing.
  std::shared_ptr<TracerProvider> previous = std::exchange(stored(), nullptr);
  if (previous) previous->shutdown();
}

}  // namespace tarnwick::otel
