/*
 * Sets up and shuts down the export of trace spans for Python. Each init function builds a
 * provider for one destination and passes it through set_up to the pipeline store in otel;
 * shutdown acts on whatever is stored there. Python gets no handle back, so that stored pipeline
 * is the only link between the calls. The constants at the end tie each function to its Python
 * name, help text and types.
 */
#include "tracing/tracing.hpp"

#include <map>
#include <string>

#include "binding/errors.hpp"
#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::py::tracing {
namespace {

// A set-up stores its pipeline only once it is built; a failed one leaves
// the stored pipeline as it was.
template <class Build>
void set_up(Build&& build) {
  // build() is evaluated as the argument, so an exception from it leaves before store_pipeline is
  // entered.
  otel::store_pipeline(build());
}

// Capturing by reference is enough here and in the functions below: set_up calls the lambda at
// once, while the parameters are still alive.
void init_otlp(std::string endpoint, std::string service_name) {
  set_up([&] { return otel::build_otlp_grpc_provider(endpoint, service_name); });
}

void init_stdout(std::string service_name) {
  set_up([&] { return otel::build_stdout_provider(service_name); });
}

// Both parameters are strings, so a swapped pair would compile and send the project name as the
// key.
void init_langsmith(std::string api_key, std::string project_name) {
  set_up([&] { return otel::build_langsmith_provider(api_key, project_name); });
}

void init_otlp_http(std::string endpoint, std::string service_name, std::map<std::string, std::string> headers) {
  set_up([&] { return otel::build_otlp_http_provider(endpoint, service_name, headers); });
}

// Takes no argument because it works on the stored pipeline, whichever init function put it there.
void shutdown() { otel::shutdown_stored_pipeline(); }

}  // namespace

// The header's extern declaration gives this constant external linkage. Without that include, a
// constexpr at namespace scope would be private to this source file and other users of the name
// would fail to link.
constexpr FunctionEntry kInitOtlp = function<&init_otlp>(
    "init_otlp",
    "init_otlp(endpoint=\"http://localhost:4317\", service_name=\"tarnwick\")\n--\n\n"
    "Sends trace spans to an OpenTelemetry collector over OTLP/gRPC, in batches.\n\n"
    "Call it once, at application start-up. The standard OTEL_EXPORTER_OTLP_* variables\n"
    "apply; a set endpoint variable takes precedence over `endpoint`. The collector is\n"
    "reached lazily: an unreachable one does not fail the set-up.",
    "(endpoint: str, service_name: str) -> None");

constexpr FunctionEntry kInitStdout = function<&init_stdout>(
    "init_stdout",
    "init_stdout(service_name=\"tarnwick\")\n--\n\n"
    "Writes each finished trace span to standard output.\n\n"
    "Call it once, at application start-up. Meant for checking instrumentation locally.",
    "(service_name: str) -> None");

constexpr FunctionEntry kInitLangsmith = function<&init_langsmith>(
    "init_langsmith",
    "init_langsmith(api_key, project_name=\"tarnwick\")\n--\n\n"
    "Sends trace spans to LangSmith over OTLP/HTTP, in batches.\n\n"
    "Call it once, at application start-up. Every export carries the API key and the\n"
    "project tag, so each span lands in the project `project_name`.",
    "(api_key: str, project_name: str) -> None");

// The signature gives no defaults, so endpoint, service name and headers must all be passed,
// unlike in init_otlp; a caller without headers passes an empty dict.
constexpr FunctionEntry kInitOtlpHttp = function<&init_otlp_http>(
    "init_otlp_http",
    "init_otlp_http(endpoint, service_name, headers)\n--\n\n"
    "Sends trace spans to an OTLP/HTTP endpoint (protobuf bodies), in batches.\n\n"
    "Call it once, at application start-up. `endpoint` is the full URL of the export\n"
    "requests; `headers` (a dict of str to str) go with every request.",
    "(endpoint: str, service_name: str, headers: Mapping[str, str]) -> None");

constexpr FunctionEntry kShutdown = function<&shutdown>(
    "shutdown",
    "shutdown()\n--\n\n"
    "Flushes pending spans and closes the exporter.\n\n"
    "May be called any number of times, or without a prior set-up. Suited to\n"
    "registration with atexit.",
    "() -> None");

}  // namespace tarnwick::py::tracing
