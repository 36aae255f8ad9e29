/*
 * Tests how exporter settings are resolved from environment variables and from what the caller
 * passes in: endpoint, headers, timeout and batch settings. The variables belong to the whole
 * process, so each test unsets its own before the next one reads them.
 */
#include "environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {
namespace {

// Sets variables for one test and unsets them after it.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      ::setenv(name, value, 1);
    }
  }
  ~Environment() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  // Holds the pointers as given, so the names must outlive this object, as string literals do.
  std::vector<const char*> names_;
};

TEST(Environment, EndpointPrecedence) {
  struct Case {
    const char* traces;   // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, or null
    const char* general;  // OTEL_EXPORTER_OTLP_ENDPOINT, or null
    Transport transport;
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, Transport::kGrpc, "http://collector:4317", "http://collector:4317"},
      {nullptr, nullptr, Transport::kGrpc, "", "http://localhost:4317"},
      {"http://t:1", "http://g:2", Transport::kGrpc, "http://a:3", "http://t:1"},
      {nullptr, "http://g:2", Transport::kGrpc, "http://a:3", "http://g:2"},
      {nullptr, "http://g:2", Transport::kHttp, "http://a:3/x", "http://g:2/v1/traces"},
      {nullptr, "http://g:2/base/", Transport::kHttp, "http://a:3/x", "http://g:2/base/v1/traces"},
      {"http://t:1/exact", "http://g:2", Transport::kHttp, "http://a:3/x", "http://t:1/exact"},
      {"", nullptr, Transport::kGrpc, "http://a:3", "http://localhost:4317"},
  };
  // Both variables are cleared in each round, so a null in a row really means unset.
  for (const Case& test : cases) {
    ::unsetenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    if (test.traces != nullptr) ::setenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", test.traces, 1);
    if (test.general != nullptr) ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", test.general, 1);
    EXPECT_EQ(resolve_endpoint(test.transport, test.given), test.expected) << test.given;
  }
  ::unsetenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
}

TEST(Environment, HeadersFromVariablesNeverOverrideTheCallers) {
  Environment environment{{"OTEL_EXPORTER_OTLP_HEADERS", "a=general, b = two%20words ,broken,c="},
                          {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=traces"}};
  const auto headers = resolve_headers({{"b", "caller"}});
  // The traces list replaces "a", the caller keeps "b", "broken" has no equals sign and is
  // skipped, and "c=" gives an empty value.
  const std::map<std::string, std::string> expected{{"a", "traces"}, {"b", "caller"}, {"c", ""}};
  EXPECT_EQ(headers, expected);
  // Decoding is checked here because the caller's "b" hid the decoded value above.
  EXPECT_EQ(parse_header_list("k=two%20words")["k"], "two words");
}

TEST(Environment, TimeoutAndBatchSettings) {
  {
    Environment environment{{"OTEL_EXPORTER_OTLP_TIMEOUT", "1500"}};
    EXPECT_EQ(resolve_timeout(std::chrono::seconds(3)), std::chrono::milliseconds(1500));
  }
  {
    Environment environment{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}};
    // Text that is not a number leaves the caller's 3 seconds in place.
    EXPECT_EQ(resolve_timeout(std::chrono::seconds(3)), std::chrono::milliseconds(3000));
  }
  {
    Environment environment{{"OTEL_BSP_MAX_QUEUE_SIZE", "100"}, {"OTEL_BSP_SCHEDULE_DELAY", "250"}};
    const BatchSettings settings = BatchSettings::from_env();
    EXPECT_EQ(settings.max_queue_size, 100u);
    // The default batch of 512 is cut down to the queue size of 100.
    EXPECT_EQ(settings.max_export_batch_size, 100u);  // never above the queue
    EXPECT_EQ(settings.schedule_delay, std::chrono::milliseconds(250));
    EXPECT_EQ(settings.export_timeout, std::chrono::milliseconds(30000));
  }
  const BatchSettings defaults = BatchSettings::from_env();
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
  EXPECT_EQ(defaults.schedule_delay, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace tarnwick::otel
