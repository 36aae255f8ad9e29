// The standard OpenTelemetry environment variables the pipeline honours.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::otel {

enum class Transport { kGrpc, kHttp };

// The value of `name` when set (even empty); nullopt when unset.
std::optional<std::string> env_value(const char* name);

// The traces endpoint: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT as it is, else
// OTEL_EXPORTER_OTLP_ENDPOINT (with "/v1/traces" appended over HTTP), else
// `given`; over gRPC an empty result means the loopback collector.
std::string resolve_endpoint(Transport transport, const std::string& given);
// OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, else OTEL_EXPORTER_OTLP_TIMEOUT (whole
// milliseconds), else `given`.
std::chrono::milliseconds resolve_timeout(std::chrono::milliseconds given);
// `given`, with the headers of OTEL_EXPORTER_OTLP_HEADERS and then
// OTEL_EXPORTER_OTLP_TRACES_HEADERS added where `given` has no header of the
// same name ("name=value" pairs, comma-separated, values percent-encoded).
std::map<std::string, std::string> resolve_headers(std::map<std::string, std::string> given);
// OTEL_EXPORTER_OTLP_TRACES_COMPRESSION, else OTEL_EXPORTER_OTLP_COMPRESSION: "gzip".
bool resolve_gzip();

// "name=value,name2=value2" as a map; malformed pairs are skipped.
std::map<std::string, std::string> parse_header_list(std::string_view text);

// A whole number of a variable, or nullopt when unset or not a number.
std::optional<std::uint64_t> env_number(const char* name);

}  // namespace tarnwick::otel
