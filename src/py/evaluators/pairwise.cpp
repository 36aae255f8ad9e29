// PairwiseEvaluator: a chat model picks the better of two answers. The
// object keeps the model object it was built over as a source, so a cycle
// through the model's request hook is collected.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "evaluators/evaluators.hpp"
#include "providers/extract.hpp"
#include "tarnwick/evaluation/pairwise.hpp"

namespace tarnwick::py {

// Has to be declared before PairwiseEvaluator::definition() uses the conversion: an explicit
// specialisation that follows its first implicit use is ill-formed.
template <>
struct ToPython<evaluation::PairwiseResult> {
  static PyObject* convert(const evaluation::PairwiseResult& result) {
    // The winner enum travels as its name. The confidence is widened from 32 bits without
    // rounding, so 0.95 shows as 0.949999988079071; Python code should compare it with a
    // tolerance.
    return dict_of({{"winner", evaluation::pairwise_winner_name(result.winner)},
                    {"confidence", static_cast<double>(result.confidence)},
                    {"reason", result.reason}})
        .release();
  }
};

namespace evaluators {
namespace {

constexpr std::string_view kPairwiseEvaluatorDoc =
    "LLM-as-judge for **pairwise A/B comparison**.\n"
    "\n"
    "Given one input and two candidate responses, asks `model` which is better\n"
    "and returns `{winner, confidence, reason}`: `winner` is \"left\", \"right\"\n"
    "or \"tie\", `confidence` a float in [0.0, 1.0]. To score a single output\n"
    "against a reference, use `LlmJudge`.\n"
    "\n"
    "`randomize_order=True` (the default) shows the two responses to the\n"
    "model as A and B in an order fixed per `(input, left, right)` triple, so\n"
    "a judge's bias towards one position does not favour one side; `False`\n"
    "shows `left` as A and `right` as B. `criteria` replaces the default\n"
    "judging criteria.\n"
    "\n"
    "```python\n"
    "judge = PairwiseEvaluator(OpenAIChat(api_key=..., model=\"gpt-4o-mini\"))\n"
    "judge.compare(\"What is 2+2?\", \"4\", \"5\")\n"
    "# {'winner': 'left', 'confidence': 0.949999988079071, 'reason': '...'}\n"
    "```";

// Shared by compare and acompare. The winner refers to the caller's left and right even when
// randomize_order showed them to the model in the other order, so callers have nothing to swap
// back.
evaluation::PairwiseResult compare(const PairwiseEvaluator& self, std::string_view input, std::string_view left,
                                   std::string_view right, bool randomize_order) {
  return self.evaluator()->compare(input, left, right, randomize_order);
}

}  // namespace

// Takes the model as a plain Object and extracts it in the body, because both the native model and
// the Python object behind it are needed.
PairwiseEvaluator PairwiseEvaluator::create(Object model, std::optional<std::string> criteria) {
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  // Copies the model pointer, which is moved only into sources.add below; moving it here would
  // register an empty pointer.
  auto evaluator = std::make_shared<const evaluation::PairwiseEvaluator>(extracted.model, std::move(criteria));
  SourceObjects sources;
  // Makes the Python model object visible to traverse(). clear() drops only these sources, while
  // the evaluator keeps its own pointer to the native model.
  sources.add(std::move(extracted.source), std::move(extracted.model));
  // Must come before the return, which moves `evaluator` away.
  sources.bind(evaluator);
  return PairwiseEvaluator(std::move(evaluator), std::move(sources));
}

const ClassDef& PairwiseEvaluator::definition() {
  using Bind = py::Bind<PairwiseEvaluator>;
  // compare is registered twice, once blocking with the lock released and once awaitable. Both
  // entries restate the parameters and the default of randomize_order in their texts, so a change
  // to the signature of compare has to be made in each. The static is initialised once, on the
  // first call.
  static const ClassDef definition = Bind::class_def(kModule, "PairwiseEvaluator", kPairwiseEvaluatorDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&PairwiseEvaluator::create>("(model, criteria=None)",
          "(model: ChatModel, criteria: str | None)"),
      Bind::method<&compare, kReleaseGil>("compare", "compare($self, input, left, right, randomize_order=True)\n--\n\n"
                                                     "Judges `left` against `right` as answers to `input`.",
          "(input: str, left: str, right: str, randomize_order: bool) -> PairwiseVerdict"),
      Bind::method<&compare, kAwaitable>(
          "acompare", "acompare($self, input, left, right, randomize_order=True)\n--\n\n"
                      "Awaitable compare: the same {\"winner\", \"confidence\", \"reason\"} dict, or the\n"
                      "same exception, the event loop free while the model answers. Cancelling the task\n"
                      "cancels the call.",
          "(input: str, left: str, right: str, randomize_order: bool) -> Coroutine[Any, Any, PairwiseVerdict]"),
  });
  return definition;
}

}  // namespace evaluators
}  // namespace tarnwick::py
