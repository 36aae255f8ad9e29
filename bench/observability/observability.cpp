// The price of instrumentation: one invoke of an instrumented chat model
// whose bus has a cost tracker subscribed, in ns per call, next to the same
// invoke of the bare model in the same run (an instant model, so the figure
// is the decorator's cost alone: two events emitted per call). Also the same
// with four threads calling at once through one instrumented model.
//
// Before timing, the tracker's call count is checked against the calls made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/observability/cost_tracker.hpp"
#include "tarnwick/observability/instrumented_model.hpp"

namespace {

using namespace tarnwick;

class InstantModel final : public core::ChatModel {
 public:
  std::string_view name() const override { return "gpt-4o-mini-2024-07-18"; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message>, const core::ChatOptions&) override {
    core::ChatResponse response;
    response.usage = {120, 100, 220, 0, 0};
    return response;
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    return nullptr;
  }
};

// Best of seven runs of `calls` calls on each of `threads` threads, in ns per call.
template <class Work>
double best_ns_per_call(int threads, int calls, Work work) {
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < 7; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int thread_idx = 1; thread_idx < threads; ++thread_idx) {
      workers.emplace_back([&] {
        for (int call_idx = 0; call_idx < calls; ++call_idx) work();
      });
    }
    for (int call_idx = 0; call_idx < calls; ++call_idx) work();
    for (std::thread& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, elapsed / (static_cast<double>(calls) * threads));
  }
  return best;
}

void print(const std::string& name, double figure, const std::string& baseline_name, double baseline) {
  std::printf("%s\tns/call\t%.1f\t%s\t%.1f\n", name.c_str(), figure, baseline_name.c_str(), baseline);
}

}  // namespace

int main() {
  constexpr int kCalls = 200'000;
  const std::vector<core::Message> messages = {core::Message::from_text(core::Role::kUser, "Hello")};
  auto bare = std::make_shared<InstantModel>();
  for (int threads : {1, 4}) {
    auto tracker = std::make_shared<observability::CostTracker>(observability::default_prices());
    observability::Instrumentation instrumented = observability::instrument(bare, tracker);
    // Check: every call reaches the tracker once the bus has drained.
    for (int call_idx = 0; call_idx < 1000; ++call_idx) instrumented.model->invoke(messages, {});
    instrumented.model.reset();
    instrumented.drain.get();
    if (tracker->snapshot().total.calls != 1000) {
      std::fprintf(stderr, "the tracker missed calls\n");
      return EXIT_FAILURE;
    }
    instrumented = observability::instrument(bare, tracker);
    const double with_tracker =
        best_ns_per_call(threads, kCalls / threads, [&] { instrumented.model->invoke(messages, {}); });
    const double plain = best_ns_per_call(threads, kCalls / threads, [&] { bare->invoke(messages, {}); });
    const std::string suffix = threads == 1 ? "" : " x" + std::to_string(threads) + " threads";
    print("instrumented invoke, tracker subscribed" + suffix, with_tracker, "bare invoke" + suffix, plain);
  }
  return EXIT_SUCCESS;
}
