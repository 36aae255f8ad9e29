/*
 * Runs run_eval over small case lists with a target that echoes its input and scorers that either
 * sleep or judge the text. The input string steers both fakes: "fail" makes the target throw, and
 * a number comes back as the output that SlowScorer reads as its sleep in milliseconds. The fakes
 * record threads and peak concurrency in their own members, which the tests read once run_eval has
 * returned. The tests cover the scoring limit, row order, the JSON report and cancellation.
 */
#include "tarnwick/evaluation/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::evaluation {
namespace {

using namespace std::chrono_literals;

// Its members have no lock, so it relies on the harness calling run from one thread at a time; the
// first test checks that this is the calling thread.
class EchoTarget final : public EvalTarget {
 public:
  std::string run(std::string_view input) override {
    threads.insert(std::this_thread::get_id());
    ++calls;
    if (input == "fail") throw core::Error::other("target threw: nope");
    return std::string(input);
  }
  std::set<std::thread::id> threads;
  int calls = 0;
};

// Waits `input` milliseconds (a model call), counting scorings in progress.
// Each first waits (up to a few seconds) until `gather` scorings have been
// in progress at once, so that a loaded machine finishing a short one before
// the last one starts cannot hide how many the harness lets run together.
class SlowScorer final : public Scorer {
 public:
  const std::string& name() const noexcept override { return name_; }
  CaseScore score(std::string_view input, std::string_view output, std::optional<std::string_view>) const override {
    const int now = ++in_progress;
    int seen = peak.load();
    // Raises `peak` to `now` unless another scoring has already stored more. A failed exchange
    // reloads `seen`, so the loop ends as soon as the stored value is at least `now`.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // `peak` never goes down, so once the group has met, later scorings pass straight through. If
    // the harness lets fewer run together, the deadline ends the wait and the test fails on the
    // peak instead of hanging.
    while (peak.load() < gather && std::chrono::steady_clock::now() < give_up) {
      runtime::sleep_for(std::chrono::milliseconds(1));
    }
    runtime::sleep_for(std::chrono::milliseconds(std::stoi(std::string(output))));
    --in_progress;
    // The score is the length of the output, so the "15" in row 3 scores 2.0.
    return {static_cast<double>(output.size()), "slept"};
  }
  bool waits() const noexcept override { return true; }

  mutable std::atomic<int> in_progress{0};
  mutable std::atomic<int> peak{0};
  // With 1 a scoring meets the condition by its own arrival and does not wait for others.
  int gather = 1;

 private:
  std::string name_ = "slow";
};

std::vector<EvalCase> cases_of(std::initializer_list<const char*> inputs) {
  std::vector<EvalCase> cases;
  for (const char* input : inputs) cases.push_back({input, std::nullopt, {}});
  return cases;
}

TEST(Harness, KeepsAtMostTheLimitInProgressAndRowsInInputOrder) {
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, ~std::uint64_t{0}}) {
    auto target = std::make_shared<EchoTarget>();
    auto slow = std::make_shared<SlowScorer>();
    // A limit of 0 acts as 1, and the largest possible limit is bounded by the six cases, each
    // with one scoring.
    const int expected_peak = limit <= 1 ? 1 : (limit == 3 ? 3 : 6);
    slow->gather = expected_peak;
    EvalReport report =
        run_eval(cases_of({"60", "40", "20", "15", "30", "10"}), target, {slow}, limit);
    ASSERT_EQ(report.per_case.size(), 6u);
    EXPECT_EQ(report.per_case[0].input, "60");
    EXPECT_EQ(report.per_case[5].input, "10");
    EXPECT_EQ(report.per_case[3].scores.at(0).second.score, 2.0);
    EXPECT_EQ(slow->peak.load(), expected_peak) << limit;
    // A set of exactly one id: the target ran on the caller's thread even when the scorings ran
    // side by side.
    EXPECT_EQ(target->threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(Harness, RecordsFailuresAndAverages) {
  auto target = std::make_shared<EchoTarget>();
  std::vector<EvalCase> cases = {{"Paris", "paris", nlohmann::json{{"b", 1}, {"a", 2}}},
                                 {"fail", "x", {}},
                                 {"abc", std::nullopt, {}}};
  EvalReport report = run_eval(std::move(cases), target,
                               {std::make_shared<ExactMatchScorer>(), std::make_shared<RegexScorer>("^P")}, 4);
  // The failed row has no scores and stays out of the means: exact_match is (1.0 + 0.0) / 2 = 0.5
  // over two rows, although n_cases is 3. A scorer that throws counts as 0.0 and leaves its
  // message in the explanation. Metadata keys come out sorted, "a" before "b".
  EXPECT_EQ(report.to_json(),
            R"({"per_case":[)"
            R"({"input":"Paris","expected":"paris","output":"Paris","scores":{"exact_match":{"explanation":null,)"
            R"("score":1.0},"regex":{"explanation":null,"score":1.0}},"metadata":{"a":2,"b":1}},)"
            R"({"input":"fail","expected":"x","output":null,"scores":{},"error":"other: target threw: nope",)"
            R"("metadata":null},)"
            R"({"input":"abc","expected":null,"output":"abc","scores":{"exact_match":{"explanation":)"
            R"("scorer error: invalid input: ExactMatchScorer requires `expected`","score":0.0},)"
            R"("regex":{"explanation":null,"score":0.0}},"metadata":null}],)"
            R"("aggregate":{"n_cases":3,"n_errors":1,"means":{"exact_match":0.5,"regex":0.5}}})");
}

TEST(Harness, ACancelledCallerEndsTheRunWithoutWaitingForScorers) {
  auto target = std::make_shared<EchoTarget>();
  auto slow = std::make_shared<SlowScorer>();
  runtime::CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // Two scorings at a time of 10 seconds each would need about 20 seconds for three cases, so
  // returning within 2 seconds shows that the sleeps were not waited out.
  EXPECT_THROW(run_eval(cases_of({"10000", "10000", "10000"}), target, {slow}, 2), runtime::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Destroying a joinable std::thread ends the process, so the checks above are EXPECT, which
  // carry on to this join when they fail.
  canceller.join();
}

}  // namespace
}  // namespace tarnwick::evaluation
