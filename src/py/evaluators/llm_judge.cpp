/*
 * Exposes the native LLM judge to Python as a class with blocking, awaitable and batch calls.
 * Construction extracts the native chat model from the Python object and records that object in
 * `sources` for the garbage collector. Calls then go through the shared const native judge, and
 * each score becomes a dict through the ToPython conversion. The class definition ties these
 * together and is built once.
 */
#include "evaluators/llm_judge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evaluators/evaluators.hpp"
#include "providers/extract.hpp"

namespace tarnwick::py {

// Widening to double is exact but shows the 32-bit rounding: a score of 0.9 appears in Python as
// 0.8999999761581421. release() gives the caller the new reference that a conversion must return.
PyObject* ToPython<evaluation::JudgeScore>::convert(const evaluation::JudgeScore& verdict) {
  return dict_of({{"score", static_cast<double>(verdict.score)},
                  {"reasoning", verdict.reasoning}})
      .release();
}

namespace evaluators {
namespace {

constexpr const char kClassDoc[] =
    "LLM-as-judge evaluator. Wraps a chat model to score a prediction\n"
    "against a reference answer on a 0.0\u20131.0 scale; each judgement returns a\n"
    "`{score, reasoning}` dict. `criteria=None` uses the default criteria:\n"
    "the prediction must match the reference in meaning and factual content,\n"
    "paraphrases counting as correct.";

// CPython takes the part before "--" as the text signature, so it must agree with the parameters
// of judge; the prose is given separately in the class definition.
constexpr const char kJudgeDoc[] = "judge($self, prediction, reference)\n--\n\n";

constexpr const char kJudgeBatchDoc[] =
    "judge_batch($self, pairs)\n--\n\n"
    "Score a list of (prediction, reference) tuples. The calls are serial,\n"
    "one model call per pair, in order; the first failure raises. For\n"
    "parallelism, call `judge` from a thread pool at the Python level.";

// `criteria` is converted by the frame before `model` is looked at.
LlmJudge create_llm_judge(const Object& model, std::optional<std::string> criteria) {
  // Yields both the native model and the Python object it came from.
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  // The model pointer is copied, not moved, because sources.add needs it again below.
  auto judge = std::make_shared<const evaluation::LlmJudge>(extracted.model, std::move(criteria));
  SourceObjects sources;
  sources.add(std::move(extracted.source), std::move(extracted.model));
  // The judge's structured wrapper is what holds the model.
  sources.bind(judge->judge_model());
  // `judge` can be moved only now, since the bind call above still dereferences it.
  return LlmJudge{std::move(judge), std::move(sources)};
}

// Serves both judge and ajudge. It touches only the native judge and C++ strings, so it can run
// without the interpreter lock.
evaluation::JudgeScore judge(const LlmJudge& self, std::string prediction, std::string reference) {
  return self.native->judge(prediction, reference);
}

// The pairs are a complete C++ vector before the first model call. Scores come back only as a
// whole, so when a later pair fails, those already obtained are lost to the caller.
std::vector<evaluation::JudgeScore> judge_batch(const LlmJudge& self,
                                                std::vector<std::pair<std::string, std::string>> pairs) {
  return self.native->judge_batch(pairs);
}

}  // namespace

const ClassDef& LlmJudge::definition() {
  using Bind = py::Bind<LlmJudge>;
  // A function-local static: initialised on the first call, thread-safe by the language, and the
  // same reference is returned from then on.
  static const ClassDef definition = Bind::class_def(kModule, "LlmJudge", kClassDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_llm_judge>("(model, criteria=None)",
          "(model: ChatModel, criteria: str | None)"),
      Bind::method<&judge, kReleaseGil>("judge", kJudgeDoc,
          "(prediction: str, reference: str) -> JudgeScore",
          "Has the model score `prediction` against `reference` under the criteria, in one structured call, and "
          "returns `{\"score\", \"reasoning\"}` with a score from 0.0 to 1.0. Raises RuntimeError when the model "
          "fails or answers with no verdict or a score out of that range."),
      Bind::method<&judge, kAwaitable>(
          "ajudge", "ajudge($self, prediction, reference)\n--\n\n"
                    "Awaitable judge: the same {\"score\", \"reasoning\"} dict, or the same exception, the\n"
                    "event loop free while the model answers. Cancelling the task cancels the call.",
          "(prediction: str, reference: str) -> Coroutine[Any, Any, JudgeScore]"),
      Bind::method<&judge_batch, kReleaseGil>("judge_batch", kJudgeBatchDoc,
          "(pairs: Sequence[tuple[str, str]]) -> list[JudgeScore]"),
  });
  return definition;
}

}  // namespace evaluators
}  // namespace tarnwick::py
