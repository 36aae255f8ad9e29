/*
 * Encodes finished spans as one protobuf message in a string, with no protobuf library. Small put_
 * helpers append a tag and a value to a buffer; the encoders above them build each nested message
 * in its own string, since a message's length goes before its bytes. Data therefore flows from the
 * inside out: attributes into events, events into spans, spans into the request. Nothing is shared
 * between calls.
 */
#include "otlp_proto.hpp"

#include <cstring>

namespace tarnwick::otel {
namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Seven bits per byte, lowest group first; the high bit marks that more follow. 300 gives 0xAC (44
// with the high bit set), then 0x02. Zero still gives one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Field number above the three wire type bits: field 1, length-delimited, is (1 << 3) | 2 = 0x0A.
void put_tag(std::string& out, std::uint32_t field, WireType type) { put_varint(out, (field << 3) | type); }

// Writes the field even when `bytes` is empty, as a tag and length 0; callers that want it left
// out use put_text.
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_tag(out, field, kLengthDelimited);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Proto3 leaves out fields at their default.
void put_text(std::string& out, std::uint32_t field, std::string_view text) {
  if (!text.empty()) put_bytes(out, field, text);
}

void put_uint(std::string& out, std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  put_tag(out, field, kVarint);
  put_varint(out, value);
}

void put_fixed64(std::string& out, std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  put_tag(out, field, kFixed64);
  // Shifting puts the lowest byte first whatever the host's byte order.
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

template <std::size_t N>
std::string_view as_bytes(const std::array<std::uint8_t, N>& id) {
  // The view points into `id`, which must outlive it.
  return {reinterpret_cast<const char*>(id.data()), N};
}

// AnyValue, always written: an empty string is still a value.
std::string any_value(const AttributeValue& value) {
  std::string out;
  if (const auto* text = std::get_if<std::string>(&value)) {
    put_bytes(out, 1, *text);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    // Tag and value are written directly because put_uint would leave out false; the same holds
    // for integer 0 below.
    put_tag(out, 2, kVarint);
    put_varint(out, *flag ? 1 : 0);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    put_tag(out, 3, kVarint);
    // A negative number wraps to its 64-bit two's complement, so -1 takes ten varint bytes.
    put_varint(out, static_cast<std::uint64_t>(*integer));
  } else {
    double number = std::get<double>(value);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    put_tag(out, 4, kFixed64);
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return out;
}

void put_attributes(std::string& out, std::uint32_t field, const std::vector<Attribute>& attributes) {
  std::string key_value;
  for (const Attribute& attribute : attributes) {
    // One buffer serves all the attributes; without the clear each entry would repeat the ones
    // before it.
    key_value.clear();
    put_text(key_value, 1, attribute.key);
    put_bytes(key_value, 2, any_value(attribute.value));
    put_bytes(out, field, key_value);
  }
}

std::string encode_event(const SpanEvent& event) {
  std::string out;
  put_fixed64(out, 1, event.time_unix_nano);
  put_text(out, 2, event.name);
  put_attributes(out, 3, event.attributes);
  put_uint(out, 4, event.dropped_attributes_count);
  return out;
}

constexpr std::uint64_t kSpanKindInternal = 1;

std::string encode_span(const SpanData& span) {
  std::string out;
  put_bytes(out, 1, as_bytes(span.trace_id));
  put_bytes(out, 2, as_bytes(span.span_id));
  // A root span has no field 4 at all, rather than an id of zeros.
  if (span.has_parent()) put_bytes(out, 4, as_bytes(span.parent_span_id));
  put_text(out, 5, span.name);
  put_uint(out, 6, kSpanKindInternal);
  put_fixed64(out, 7, span.start_unix_nano);
  put_fixed64(out, 8, span.end_unix_nano);
  put_attributes(out, 9, span.attributes);
  put_uint(out, 10, span.dropped_attributes_count);
  for (const SpanEvent& event : span.events) put_bytes(out, 11, encode_event(event));
  put_uint(out, 12, span.dropped_events_count);
  put_bytes(out, 15, {});  // Status: unset
  return out;
}

}  // namespace

std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans) {
  std::string resource;
  {
    std::string key_value;
    put_text(key_value, 1, "service.name");
    put_bytes(key_value, 2, any_value(std::string(service_name)));
    put_bytes(resource, 1, key_value);
  }
  std::string scope;
  put_text(scope, 1, "tarnwick");
  std::string scope_spans;
  put_bytes(scope_spans, 1, scope);
  // With no spans, the request still carries the resource and the scope.
  for (const SpanData& span : spans) put_bytes(scope_spans, 2, encode_span(span));
  std::string resource_spans;
  put_bytes(resource_spans, 1, resource);
  put_bytes(resource_spans, 2, scope_spans);
  std::string request;
  put_bytes(request, 1, resource_spans);
  return request;
}

}  // namespace tarnwick::otel
