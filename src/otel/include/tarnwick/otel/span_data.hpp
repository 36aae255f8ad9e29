// A finished span as the OpenTelemetry pipeline exports it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::otel {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// An attribute value: text, boolean, integer or floating point.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events_count = 0;

  bool has_parent() const noexcept {
    for (std::uint8_t byte : parent_span_id) {
      if (byte != 0) return true;
    }
    return false;
  }
};

}  // namespace tarnwick::otel
