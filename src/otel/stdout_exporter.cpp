// A readable listing of each finished span, for checking instrumentation by
// eye. Written with one call per span so that spans ended on different
// threads do not interleave.
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {
namespace {

// Two lowercase digits per byte, leading zeros kept: byte 0x0A gives "0a", and a 16-byte id gives
// 32 characters.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  std::string out;
  for (std::uint8_t byte : id) out += fmt::format("{:02x}", byte);
  return out;
}

// Splits the count into whole seconds for the calendar and a remainder of nine digits: 1500000000
// gives 1970-01-01T00:00:01.500000000Z. gmtime_r keeps it in UTC and fills a local struct, so
// threads share no buffer.
std::string timestamp(std::uint64_t unix_nano) {
  const std::time_t seconds = static_cast<std::time_t>(unix_nano / 1'000'000'000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, unix_nano % 1'000'000'000);
}

// Text is quoted and escaped, which tells the string "true" from the flag true and keeps a line
// feed in a value from breaking the listing.
std::string show(const AttributeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return fmt::format("{:?}", *text);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *integer);
  return fmt::format("{}", std::get<double>(value));
}

void list_attributes(std::string& out, const std::vector<Attribute>& attributes, std::string_view indent) {
  for (const Attribute& attribute : attributes) {
    out += fmt::format("{}{} = {}\n", indent, attribute.key, show(attribute.value));
  }
}

// Borrows the stream: it writes and flushes but never closes it, so the stream must stay open
// until shutdown.
class StdoutExporter final : public SpanExporter {
 public:
  StdoutExporter(std::string service_name, std::FILE* stream)
      : service_name_(std::move(service_name)), stream_(stream) {}

  void export_spans(std::span<const SpanData> spans) override {
    // The whole batch is formatted before the lock is taken, so the mutex covers just the stream
    // check, the write and the flush.
    std::string out;
    for (const SpanData& span : spans) {
      out += fmt::format("Span {:?}\n", span.name);
      out += fmt::format("  service.name: {:?}\n  scope: \"tarnwick\"\n", service_name_);
      out += fmt::format("  trace id: {}\n  span id: {}\n", hex(span.trace_id), hex(span.span_id));
      if (span.has_parent()) out += fmt::format("  parent span id: {}\n", hex(span.parent_span_id));
      out += fmt::format("  start: {}\n  end: {}\n", timestamp(span.start_unix_nano), timestamp(span.end_unix_nano));
      if (!span.attributes.empty()) {
        out += "  attributes:\n";
        list_attributes(out, span.attributes, "    ");
      }
      if (!span.events.empty()) out += "  events:\n";
      for (const SpanEvent& event : span.events) {
        out += fmt::format("    {:?} at {}\n", event.name, timestamp(event.time_unix_nano));
        list_attributes(out, event.attributes, "      ");
      }
    }
    std::lock_guard lock(mutex_);
    // Export after shutdown is an error rather than a silent loss; a processor's Counters catches
    // it and counts the batch as failed.
    if (stream_ == nullptr) throw ExportError("stdout exporter: shut down");
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
  }

  void shutdown() noexcept override {
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) std::fflush(stream_);
    // Clearing the pointer under the same mutex means a write in progress finishes first and later
    // ones are refused. A second shutdown finds null and skips the flush.
    stream_ = nullptr;
  }

 private:
  std::string service_name_;
  std::mutex mutex_;
  std::FILE* stream_;  // guarded by mutex_; null once shut down
};

}  // namespace

std::unique_ptr<SpanExporter> make_stdout_exporter(std::string service_name, std::FILE* stream) {
  return std::make_unique<StdoutExporter>(std::move(service_name), stream);
}

}  // namespace tarnwick::otel
