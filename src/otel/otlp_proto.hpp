// The protobuf wire form of the OTLP trace service's export request.
//
// Written by hand: the request is a handful of nested messages, and a
// generated-code stack (protoc, its runtime library, its version pins) would
// weigh more than the encoder and would clash with other protobuf runtimes
// loaded into the same Python process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/otel/span_data.hpp"

namespace tarnwick::otel {

// ExportTraceServiceRequest: one ResourceSpans whose resource carries
// "service.name", with one ScopeSpans of scope "tarnwick" holding `spans`.
std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans);

}  // namespace tarnwick::otel
