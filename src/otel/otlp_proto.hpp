// The protobuf wire form of the OTLP trace service's messages: the export
// request we send and the export response we read back.
//
// Written by hand: the request is a handful of nested messages, and a
// generated-code stack (protoc, its runtime library, its version pins) would
// weigh more than the encoder and would clash with other protobuf runtimes
// loaded into the same Python process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/otel/span_data.hpp"

namespace tarnwick::otel {

// ExportTraceServiceRequest: one ResourceSpans whose resource carries
// "service.name", with one ScopeSpans of scope "tarnwick" holding `spans`.
std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans);

// The partial-success part of an ExportTraceServiceResponse.
struct PartialSuccess {
  std::int64_t rejected_spans = 0;
  std::string error_message;
};
// Reads an ExportTraceServiceResponse; nullopt when the bytes do not read.
// An empty response (full success) reads as zero rejections.
std::optional<PartialSuccess> decode_export_response(std::string_view bytes);

}  // namespace tarnwick::otel
