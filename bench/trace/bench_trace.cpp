// What instrumentation costs. (1) A debug event while no subscriber is
// installed, beside the same loop without the event. (2) A span exported
// through the batch processor to a local OTLP/HTTP receiver, per span,
// beside POSTing the same batches' bytes with the same HTTP client.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixed_reply_server.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/otel/pipeline.hpp"
#include "tarnwick/trace/trace.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Body>
double best_ns_per_iteration(std::size_t iterations, Body body) {
  double best = 1e30;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto start = Clock::now();
    body(iterations);
    const double nanoseconds = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, nanoseconds / static_cast<double>(iterations));
  }
  return best;
}

// Keeps the loop counter observable, so the loop is not folded away.
inline void keep(std::size_t value) { asm volatile("" : : "r"(value) : "memory"); }

void empty_loop(std::size_t iterations) {
  for (std::size_t index = 0; index < iterations; ++index) keep(index);
}

void disabled_event_loop(std::size_t iterations) {
  for (std::size_t index = 0; index < iterations; ++index) {
    keep(index);
    TARNWICK_DEBUG("tarnwick_providers_openai", "openai invoke", {"model", std::to_string(index)});
  }
}

}  // namespace

int main() {
  if (tarnwick::trace::has_subscriber()) return 1;
  constexpr std::size_t kLoop = 200'000'000;
  const double event = best_ns_per_iteration(kLoop, disabled_event_loop);
  const double empty = best_ns_per_iteration(kLoop, empty_loop);
  std::printf("debug event, no subscriber\tns/iteration\t%.3f\tempty loop\t%.3f\n", event, empty);

  tarnwick::bench::FixedReplyServer receiver("", std::chrono::milliseconds(0));
  const std::string endpoint = receiver.base_url() + "/v1/traces";
  constexpr std::size_t kSpans = 100'000;
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  ::unsetenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  ::setenv("OTEL_BSP_MAX_QUEUE_SIZE", "200000", 1);  // the figure is the export's cost, not the drop rate

  // The pipeline: open and close spans, then shut down (which sends what is left).
  const auto pipeline_start = Clock::now();
  std::size_t exported = 0;
  {
    auto provider = tarnwick::otel::build_otlp_http_provider(endpoint, "bench", {});
    for (std::size_t index = 0; index < kSpans; ++index) {
      auto span = TARNWICK_SPAN(tarnwick::trace::Level::kInfo, "bench", "node", {"name", "n"}, {"step", index});
    }
    provider->shutdown();
    exported = provider->processor().stats().exported;
  }
  const double pipeline = std::chrono::duration<double, std::nano>(Clock::now() - pipeline_start).count() / kSpans;
  if (exported != kSpans) {
    std::fprintf(stderr, "exported %zu of %zu spans\n", exported, kSpans);
    return 1;
  }

  // The baseline: the same number of same-sized bodies, POSTed one after another.
  const std::size_t batches = (kSpans + 511) / 512;
  const std::string body(512 * 180, 'x');  // about a batch of encoded node spans
  tarnwick::http::Client client;
  const auto raw_start = Clock::now();
  for (std::size_t batch = 0; batch < batches; ++batch) {
    client.send(tarnwick::http::Request{"POST", endpoint, {{"content-type", "application/x-protobuf", false}}, body});
  }
  const double raw = std::chrono::duration<double, std::nano>(Clock::now() - raw_start).count() / kSpans;
  std::printf("span through the batch processor to OTLP/HTTP\tns/span\t%.1f\traw POSTs of the batches\t%.1f\n",
              pipeline, raw);
  return 0;
}
