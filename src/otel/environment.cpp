/*
 * Works out the exporter settings from the process environment and the values the caller passes
 * in. For endpoint, time-out and compression, the traces-specific variable is tried first and the
 * general one second; endpoint and time-out then fall back to the caller's value, and both outrank
 * it. Headers work the other way round: the caller's entries win and the variables only fill gaps.
 * Variables are read afresh on each call.
 */
#include "environment.hpp"

#include <charconv>
#include <cstdlib>

#include "tarnwick/otel/pipeline.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::otel {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "a%20b" becomes "a b" (2 * 16 + 0 = 32). A '%' without two hex digits after it, as in "5%" or
// "%zz", is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%' && index + 2 < text.size() + 0 && text::hex_digit_value(text[index + 1]) >= 0 &&
        text::hex_digit_value(text[index + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hex_digit_value(text[index + 1]) * 16 + text::hex_digit_value(text[index + 2])));
      index += 2;
    } else {
      out.push_back(text[index]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> env_number(const char* name) {
  const auto value = env_value(name);
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole trimmed text must be digits: "10s", "-5", an empty value and a number beyond 64 bits
  // all give nullopt.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

std::string resolve_endpoint(Transport transport, const std::string& given) {
  std::string endpoint;
  if (auto traces = env_value("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    endpoint = std::move(*traces);
  } else if (auto general = env_value("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    endpoint = std::move(*general);
    if (transport == Transport::kHttp) {
      while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
      endpoint += "/v1/traces";
    }
  } else {
    endpoint = given;
  }
  if (transport == Transport::kGrpc && endpoint.empty()) endpoint = kDefaultGrpcEndpoint;
  return endpoint;
}

std::chrono::milliseconds resolve_timeout(std::chrono::milliseconds given) {
  // A value that is not a number counts as unset, so the general variable is tried next.
  if (auto traces = env_number("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")) return std::chrono::milliseconds(*traces);
  if (auto general = env_number("OTEL_EXPORTER_OTLP_TIMEOUT")) return std::chrono::milliseconds(*general);
  return given;
}

std::map<std::string, std::string> parse_header_list(std::string_view text) {
  std::map<std::string, std::string> headers;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. Splitting comes before
    // decoding, so a comma inside a value must be written as %2C.
    const std::string_view pair = text.substr(0, comma);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = trim(pair.substr(0, equals));
      // The split is at the first '=', so "k=a=b" gives "a=b". Trimming precedes decoding, which
      // preserves encoded spaces at the edges. A repeated name keeps its last value.
      if (!name.empty()) headers[percent_decode(name)] = percent_decode(trim(pair.substr(equals + 1)));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return headers;
}

std::map<std::string, std::string> resolve_headers(std::map<std::string, std::string> given) {
  for (const char* variable : {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"}) {
    if (auto value = env_value(variable)) {
      // emplace leaves an existing name alone, so the order of the loop gives the traces variable
      // priority over the general one.
      for (auto& [name, header_value] : parse_header_list(*value)) given.emplace(name, std::move(header_value));
    }
  }
  return given;
}

bool resolve_gzip() {
  auto value = env_value("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION");
  // A traces variable that is set, even to an empty value, hides the general one.
  if (!value) value = env_value("OTEL_EXPORTER_OTLP_COMPRESSION");
  return value && trim(*value) == "gzip";
}

}  // namespace tarnwick::otel
