// The retrieval measures, the judge's reply reader and prompt, and the
// seams of the batch and evaluation fan-outs that Python cannot reach: a
// component that breaks its contract (throws something other than a core
// error) and the stop at the first failed case.
#include "tarnwick/retrieval/evaluation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/trace_recorder.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/reranker.hpp"
#include "tarnwick/retrieval/concurrent.hpp"
#include "tarnwick/retrieval/metrics.hpp"
#include "tarnwick/retrieval/retriever.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::retrieval {
namespace {

using namespace std::chrono_literals;

// Answers each query with answer(query), counting calls and the most in
// flight at once.
class FunctionRetriever final : public Retriever {
 public:
  explicit FunctionRetriever(std::function<std::vector<core::Document>(const std::string&)> answer)
      : answer_(std::move(answer)) {}
  std::atomic<int> calls{0};
  // Calls that ended in runtime::Cancelled; calls ended by another exception are not counted here.
  std::atomic<int> cancelled{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};

 private:
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t) override {
    ++calls;
    const int now = ++in_flight;
    // The loop stops when peak already covers this call's count or the exchange succeeds; a failed
    // exchange refreshes seen, so a higher peak from another thread is never overwritten by a
    // lower one.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Declared before the try block, so in_flight falls on return and on every exception, and only
    // after the catch below has counted a cancellation. Once in_flight reads 0, the cancelled
    // count is complete.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{in_flight};
    // The callback runs inside the try, so a cancellation thrown from its sleep is counted and
    // then passed on unchanged. Swallowing it would make an abandoned call look like a normal
    // answer.
    try {
      return answer_(std::string(query));
    } catch (const runtime::Cancelled&) {
      ++cancelled;
      throw;
    }
  }

  std::function<std::vector<core::Document>(const std::string&)> answer_;
};

// Gives each document an id and a content derived from it, in the order listed; the score stays
// unset.
std::vector<core::Document> with_ids(std::initializer_list<const char*> ids) {
  std::vector<core::Document> docs;
  for (const char* id : ids) {
    core::Document document;
    document.content = std::string("content of ") + id;
    document.id = id;
    docs.push_back(document);
  }
  return docs;
}

// ---- metrics ------------------------------------------------------------

struct MetricRow {
  // Ids in rank order, best first; the measures look at the first k of them.
  std::vector<std::string> returned;
  IdSet relevant;
  std::size_t k;
  double recall;
  double reciprocal;
  double ndcg;
};

TEST(RetrievalMetrics, WorkedExamplesBitForBit) {
  // First row, k = 3: b is found at rank 2 and d is not, so recall is 1/2 and reciprocal rank 1/2.
  // The gain is 1/log2(3) = 0.6309 against an ideal of 1 + 0.6309 for two relevant ids, which
  // gives 0.3868. An empty relevant set scores recall and ndcg 1 but reciprocal rank 0. A repeated
  // id gains at both ranks while the ideal counts it once, so {"b", "b"} reaches 1.6309.
  const std::vector<MetricRow> rows = {
      {{"a", "b", "c"}, {"b", "d"}, 3, 0.5, 0.5, 0.38685280723454163},
      {{"a", "b", "c"}, {"b", "d"}, 1, 0.0, 0.0, 0.0},
      {{"x", "a"}, {"a"}, 5, 1.0, 0.5, 0.6309297535714575},
      {{"c", "a"}, {"a", "b"}, 2, 0.5, 0.5, 0.38685280723454163},
      {{}, {"a"}, 3, 0.0, 0.0, 0.0},
      {{"a"}, {}, 3, 1.0, 0.0, 1.0},
      {{"a", "b"}, {"a", "b"}, 0, 0.0, 0.0, 1.0},
      {{"b", "b"}, {"b"}, 2, 1.0, 1.0, 1.6309297535714575},
      // Byte-for-byte matching: case and surrounding space count.
      {{"A", " a", "a "}, {"a"}, 3, 0.0, 0.0, 0.0},
      // A document without id is the empty id, which matches only "".
      {{"", "a"}, {""}, 2, 1.0, 1.0, 1.0},
      {{"", "a"}, {"a"}, 2, 1.0, 0.5, 0.6309297535714575},
  };
  for (const MetricRow& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.returned) + " k=" + std::to_string(row.k));
    // Exact equality on doubles, with no tolerance: even a change in the order of the
    // floating-point operations that moves the last bit fails here.
    EXPECT_EQ(recall_at_k(row.returned, row.relevant, row.k), row.recall);
    EXPECT_EQ(reciprocal_rank(row.returned, row.relevant, row.k), row.reciprocal);
    EXPECT_EQ(ndcg_at_k(row.returned, row.relevant, row.k), row.ndcg);
  }
}

TEST(RetrievalMetrics, BinaryVerdicts) {
  const std::vector<std::pair<std::string, double>> replies = {
      {"1", 1.0}, {"1.0", 1.0}, {"10", 1.0}, {"1 because it is supported", 1.0}, {" 1 \n", 1.0}, {"\n1", 1.0},
      {"\u00a01\u2003", 1.0}, {"Yes", 1.0}, {"YES", 1.0}, {"Yes.", 1.0}, {"yes, and more words", 1.0},
      {"yesterday", 1.0}, {"0", 0.0}, {"0.9", 0.0}, {"0 but 1", 0.0}, {"no", 0.0}, {"No", 0.0}, {"true", 0.0},
      {"Y", 0.0}, {"y", 0.0}, {"ye", 0.0}, {"\"1\"", 0.0}, {"*yes*", 0.0}, {"", 0.0}, {"  \n\t ", 0.0},
  };
  for (const auto& [reply, verdict] : replies) {
    EXPECT_EQ(parse_binary_verdict(reply), verdict) << "reply " << ::testing::PrintToString(reply);
  }
}

TEST(RetrievalMetrics, FaithfulnessPrompt) {
  constexpr std::string_view kCriterion =
      "Criterion: every factual claim in the ANSWER is supported by the CONTEXTS. Reply 1 if supported, 0 if any "
      "claim is unsupported or contradicted.";
  // Contexts are numbered from 1 and parted by a blank line.
  EXPECT_EQ(faithfulness_prompt({"alpha", "beta"}, "gamma"),
            "CONTEXTS:\n[1] alpha\n\n[2] beta\n\nANSWER:\ngamma\n\n" + std::string(kCriterion));
  // With nothing to show, both headings and the blank lines around them stay, so the layout the
  // judge reads does not change.
  EXPECT_EQ(faithfulness_prompt({}, ""), "CONTEXTS:\n\n\nANSWER:\n\n\n" + std::string(kCriterion));
}

// ---- retrieve_concurrent / rerank_concurrent --------------------------------

TEST(RetrieveConcurrent, AComponentThatBreaksItsContractMarksOnlyItsOwnSlot) {
  auto retriever = std::make_shared<FunctionRetriever>([](const std::string& query) -> std::vector<core::Document> {
    // A std::logic_error is outside the retriever's contract and is reported behind "other:
    // retrieve task join: ", whereas the core::Error below keeps its own kind and text.
    if (query == "panic") throw std::logic_error("index out of range");
    if (query == "fail") throw core::Error::provider("down");
    // The earlier inputs finish last, so a failure reported by completion
    // would land in their slots.
    runtime::sleep_for(query == "a" ? 60ms : 0ms);
    return with_ids({query.c_str()});
  });
  // A bound of 8 is above the five inputs, so all of them may overlap and finish out of order.
  const auto slots = retrieve_concurrent(retriever, {"a", "panic", "b", "fail", "c"}, 3, 8);
  ASSERT_EQ(slots.size(), 5u);
  const std::vector<std::string> expected = {"a", "other: retrieve task join: index out of range", "b",
                                             "provider error: down", "c"};
  for (std::size_t index = 0; index < slots.size(); ++index) {
    SCOPED_TRACE(index);
    // A slot holds either the documents or the error of the input at the same index, so one
    // expected string per index serves both branches.
    if (const auto* docs = std::get_if<std::vector<core::Document>>(&slots[index])) {
      ASSERT_EQ(docs->size(), 1u);
      EXPECT_EQ(docs->front().id, expected[index]);
    } else {
      EXPECT_EQ(std::string(std::get<core::Error>(slots[index]).what()), expected[index]);
    }
  }
}

TEST(RetrieveConcurrent, BoundsTheCallsInFlightWhateverTheBound) {
  // The ends of the range matter: 0 must still let the calls run, one at a time, and the largest
  // value must not overflow or be taken as a number of workers to start.
  for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(bound);
    auto retriever = std::make_shared<FunctionRetriever>([](const std::string& query) {
      runtime::sleep_for(2ms);
      return with_ids({query.c_str()});
    });
    const std::vector<std::string> queries(24, "q");
    const auto slots = retrieve_concurrent(retriever, queries, 1, bound);
    EXPECT_EQ(slots.size(), 24u);
    EXPECT_EQ(retriever->calls.load(), 24);
    // With the largest bound only the 24 queries limit the overlap; with 0 the peak may not pass
    // 1.
    EXPECT_LE(retriever->peak.load(), bound == 0 ? 1 : 24);
    if (bound == 3) {
      EXPECT_LE(retriever->peak.load(), 3);
    }
  }
  // The retriever wraps an empty std::function, which would throw if called, and no queries means
  // it never is.
  EXPECT_TRUE(retrieve_concurrent(std::make_shared<FunctionRetriever>(nullptr), {}, 1, 1).empty());
}

class PanickingReranker final : public core::Reranker {
  std::vector<core::Document> do_rerank(std::string_view query, std::vector<core::Document> docs,
                                        std::size_t) override {
    // Like the logic_error above, this is no core::Error, so it must end up as a join failure in
    // the slot of its own pair.
    if (query == "panic") throw std::out_of_range("bad index");
    return docs;
  }
};

TEST(RerankConcurrent, CandidatesMoveIntoTheirOwnCallAndAPanicStaysInItsSlot) {
  std::vector<RerankPair> pairs;
  pairs.push_back({"q", with_ids({"x", "y"})});
  pairs.push_back({"panic", with_ids({"z"})});
  pairs.push_back({"empty", {}});
  // Three pairs under a bound of 2, so one has to wait for a place. The pairs are moved in, and
  // the test reads only the returned slots from here on.
  const auto slots = rerank_concurrent(std::make_shared<PanickingReranker>(), std::move(pairs), 10, 2);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(std::get<std::vector<core::Document>>(slots[0]).size(), 2u);
  EXPECT_STREQ(std::get<core::Error>(slots[1]).what(), "other: rerank task join: bad index");
  EXPECT_TRUE(std::get<std::vector<core::Document>>(slots[2]).empty());
}

// ---- evaluate_retrieval ---------------------------------------------------

TEST(EvaluateRetrieval, TheFirstFailureStopsTheRestAndNothingIsReported) {
  // Atomic because the callback may set it on another thread. The callback holds it by reference,
  // so no call may outlive this test's frame; the in_flight check below covers that.
  std::atomic<bool> slow_finished{false};
  auto retriever = std::make_shared<FunctionRetriever>([&](const std::string& query) -> std::vector<core::Document> {
    if (query == "bad") throw core::Error::provider("boom");
    if (query == "slow") {
      runtime::sleep_for(10s);  // cancelled by the failure, unless it never started
      slow_finished = true;
    }
    return with_ids({"a"});
  });
  // The slow case comes first and the bound is 2, so it can be asleep when the second case fails.
  // The 200 cases behind them show whether new ones keep starting after the failure.
  std::vector<RetrievalEvalCase> dataset = {{"slow", {"a"}}, {"bad", {"a"}}};
  for (int index = 0; index < 200; ++index) dataset.push_back({"fine", {"a"}});
  try {
    evaluate_retrieval(retriever, dataset, 3, 2);
    FAIL() << "no failure";
  } catch (const core::Error& error) {
    // The retriever's own core::Error is wrapped behind "eval task: ", without the word join that
    // marks a foreign exception.
    EXPECT_STREQ(error.what(), "other: eval task: provider error: boom");
  }
  EXPECT_FALSE(slow_finished.load());
  // No call may still be running once evaluate_retrieval has thrown.
  EXPECT_EQ(retriever->in_flight.load(), 0);
  // A case or two may have started while the failure was on its way.
  EXPECT_LT(retriever->calls.load(), 10);
}

TEST(EvaluateRetrieval, APanickingRetrieverEndsTheEvaluationAsAJoinFailure) {
  auto retriever = std::make_shared<FunctionRetriever>(
      [](const std::string&) -> std::vector<core::Document> { throw std::logic_error("broken"); });
  try {
    // A bound of 1 with a single case: the join failure does not depend on other calls being in
    // flight.
    evaluate_retrieval(retriever, {{"q", {"a"}}}, 3, 1);
    FAIL() << "no failure";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: eval task join: broken");
  }
}

TEST(EvaluateRetrieval, AnAbandonedCallCancelsEveryCallItStarted) {
  // Each fan-out under a deadline, with calls that would sleep far past it.
  auto sleeper = std::make_shared<FunctionRetriever>([](const std::string&) -> std::vector<core::Document> {
    runtime::sleep_for(10s);
    return {};
  });
  const std::vector<std::function<void()>> abandoned = {
      [&] { retrieve_concurrent(sleeper, std::vector<std::string>(6, "q"), 1, 3); },
      [&] { evaluate_retrieval(sleeper, std::vector<RetrievalEvalCase>(6, {"q", {"a"}}), 1, 3); },
  };
  for (const auto& call : abandoned) {
    // Both fan-outs share one sleeper, so its counters start again for each.
    sleeper->calls = 0;
    sleeper->cancelled = 0;
    // Made inside the loop, so each fan-out gets its own 50 ms. No deadline is passed as an
    // argument; the calls have to pick it up from the scope.
    runtime::CancelScope scope(runtime::Deadline::after(50ms));
    // The cancellation must come out as itself, not wrapped in a core::Error as a failed case
    // would be.
    EXPECT_THROW(call(), runtime::Cancelled);
    // Every call started was stopped and had ended by the time the call returned.
    EXPECT_LE(sleeper->calls.load(), 3);
    // Six inputs under a bound of 3 start at most three sleepers, and equal counts mean that none
    // of them returned normally or ended in another exception.
    EXPECT_EQ(sleeper->cancelled.load(), sleeper->calls.load());
    EXPECT_EQ(sleeper->in_flight.load(), 0);
  }
}

// ---- evaluate_generation ----------------------------------------------------

// Answers every judgement with answer(user text).
class FunctionJudge final : public core::ChatModel {
 public:
  explicit FunctionJudge(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}
  std::string_view name() const override { return "judge"; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions&) override {
    core::ChatResponse response;
    // Message 1 is the user message with the whole judging prompt, which lets a script tell the
    // criteria and cases apart by its text.
    response.message = core::Message::from_text(core::Role::kAssistant, answer_(messages.at(1).text()));
    return response;
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    throw core::Error::other("not streamed");
  }

  std::function<std::string(const std::string&)> answer_;
};

TEST(EvaluateGeneration, AJudgeThatBreaksItsContractEndsTheEvaluation) {
  auto judge = std::make_shared<FunctionJudge>([](const std::string& prompt) -> std::string {
    // Matches the prompts that quote the second case's query. A std::runtime_error ends the whole
    // evaluation, unlike a core::Error from the judge, which the next test expects to be scored
    // 0.0.
    if (prompt.find("QUERY:\nq2") != std::string::npos) throw std::runtime_error("judge crashed");
    return "1";
  });
  try {
    evaluate_generation(judge, {{"q1", "a", {}, std::nullopt}, {"q2", "a", {}, std::nullopt}}, 1, false);
    FAIL() << "no failure";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: eval task join: judge crashed");
  }
}

TEST(EvaluateGeneration, FailedJudgementsScoreZeroAndWarnUnlessEveryOneFailed) {
  // Has to be in place before the evaluation runs, or the warning checked below would not be
  // recorded.
  testing::TraceRecorder recorder;
  auto flaky = std::make_shared<FunctionJudge>([](const std::string& prompt) -> std::string {
    // Of the three criteria, only the faithfulness prompt begins with this heading, so exactly one
    // judgement of the case fails.
    if (prompt.starts_with("CONTEXTS:")) throw core::Error::provider("429: slow down");
    return "1";
  });
  // The case carries a reference, "r", so correctness is judged along with faithfulness and
  // relevance.
  const GenerationEvalReport report = evaluate_generation(flaky, {{"q", "a", {"c"}, "r"}}, 4, false);
  EXPECT_EQ(report.per_case.at(0).faithfulness, 0.0);
  EXPECT_EQ(report.per_case.at(0).answer_relevance, 1.0);
  EXPECT_EQ(report.per_case.at(0).correctness, 1.0);
  EXPECT_EQ(recorder.lines_of("tarnwick_retrieval::evaluation"),
            std::vector<std::string>{"WARN tarnwick_retrieval::evaluation judge call failed; judgement scored 0.0 "
                                     "case=0 criterion=faithfulness error=provider error: 429: slow down"});

  auto down = std::make_shared<FunctionJudge>([](const std::string&) -> std::string {
    throw core::Error::provider("503: unavailable");
  });
  try {
    // Faithfulness and relevance for two cases make four judge calls, and correctness for the one
    // case that has a reference makes the fifth. With no judgement left to average, the evaluation
    // throws instead of reporting zeros.
    evaluate_generation(down, {{"q", "a", {}, std::nullopt}, {"r", "b", {}, ""}}, 4, false);
    FAIL() << "no failure";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(),
                 "other: evaluate_generation: all 5 judge calls failed (first: provider error: 503: unavailable)");
  }
}

}  // namespace
}  // namespace tarnwick::retrieval
