#include "otlp_proto.hpp"

#include <gtest/gtest.h>

namespace tarnwick::otel {
namespace {

using namespace std::string_literals;

TEST(OtlpProto, EncodesEmptyTextAttributesAndLeavesOutRootParents) {
  SpanData span;
  span.trace_id.fill(1);
  span.span_id.fill(2);
  span.name = "n";
  span.attributes.push_back(Attribute{"empty", std::string()});
  const std::string bytes = encode_export_request("svc", std::span<const SpanData>(&span, 1));
  // KeyValue { key: "empty", value: AnyValue { string_value: "" } }
  EXPECT_NE(bytes.find("\x0a\x05" "empty" "\x12\x02\x0a\x00"s), std::string::npos);
  // No parent_span_id (field 4, length-delimited: 0x22) for a root span.
  EXPECT_EQ(bytes.find("\x22\x08"s), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::otel
