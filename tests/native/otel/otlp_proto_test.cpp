#include "otlp_proto.hpp"

#include <gtest/gtest.h>

namespace tarnwick::otel {
namespace {

using namespace std::string_literals;

TEST(OtlpProto, ReadsExportResponses) {
  // partial_success { rejected_spans: 3, error_message: "full" }, then an unknown field.
  const auto partial = decode_export_response("\x0a\x08\x08\x03\x12\x04" "full" "\x18\x01"s);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rejected_spans, 3);
  EXPECT_EQ(partial->error_message, "full");
  const auto empty = decode_export_response("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rejected_spans, 0);
  for (const std::string& broken : {"\x0a\x09\x08\x03"s, "\x0a"s, "\x0a\x02\x12\x05"s, "\xff\xff\xff"s, "\x0f"s}) {
    EXPECT_FALSE(decode_export_response(broken)) << testing::PrintToString(broken);
  }
}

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
