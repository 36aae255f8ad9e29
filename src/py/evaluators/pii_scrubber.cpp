// PiiScrubber: the system's PII scrubber with the caller's choice of
// patterns. Scrubbing releases the interpreter lock: a scrub is linear in
// the text, but texts may be megabytes long.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "evaluators/evaluators.hpp"
#include "providers/pii_scrubbing.hpp"
#include "tarnwick/resilience/pii_scrubber.hpp"

namespace tarnwick::py {

// Turns one replacement into the dict that callers log. `original` carries the matched personal
// data in clear, so these dicts are as sensitive as the unscrubbed text.
template <>
struct ToPython<resilience::PiiReplacement> {
  static PyObject* convert(const resilience::PiiReplacement& replacement) {
    return dict_of({{"kind", replacement.kind},
                    {"original", replacement.original},
                    {"redacted", replacement.redacted},
                    {"start", static_cast<std::uint64_t>(replacement.start)}})
        .release();
  }
};

// The replacements list is converted element by element through the specialisation above, which
// therefore has to stay ahead of this one.
template <>
struct ToPython<resilience::PiiScrubResult> {
  static PyObject* convert(const resilience::PiiScrubResult& result) {
    return dict_of({{"scrubbed", result.text},
                    {"replacements", result.replacements}})
        .release();
  }
};

namespace evaluators {
namespace {


constexpr std::string_view kPiiScrubberDoc =
    "PII scrubber.\n"
    "\n"
    "Finds e-mail addresses, phone numbers, US social security numbers,\n"
    "credit card numbers, AWS access keys, JSON web tokens and IPv4 and IPv6\n"
    "addresses, and replaces each with its kind as a `<KIND>` token\n"
    "(`<EMAIL>`, `<CREDIT_CARD>`, ...). `scrub` returns the scrubbed text\n"
    "plus a list of `{kind, original, redacted, start}` replacements for\n"
    "audit logging (`start` is a byte offset in the UTF-8 text).\n"
    "\n"
    "Card numbers must pass the Luhn check, so that internal numeric\n"
    "identifiers are not flagged; `validate_luhn=False` masks any 13 to 19\n"
    "digit sequence as a card number.\n"
    "\n"
    "Custom patterns are given as `extra_patterns`, a list of (kind, regex)\n"
    "pairs tried after the built-in ones; `only_custom=True` drops the\n"
    "built-in patterns entirely.\n"
    "\n"
    "```python\n"
    "scrubber = PiiScrubber(extra_patterns=[(\"TICKET\", r\"TCK-\\d{6}\")])\n"
    "scrubber.scrub(\"mail ann@example.com about TCK-123456\")[\"scrubbed\"]\n"
    "# 'mail <EMAIL> about <TICKET>'\n"
    "```";

using PatternPairs = std::vector<std::pair<std::string, std::string>>;

// Adapts the Python arguments to the native configuration: the binding delivers tuples, while
// configured_pii_scrubber is given pairs. None and an empty list both end up as an empty list of
// pairs.
PiiScrubber create(std::optional<std::vector<std::tuple<std::string, std::string>>> extra_patterns, bool only_custom,
                   bool validate_luhn) {
  PatternPairs pairs;
  if (extra_patterns) {
    pairs.reserve(extra_patterns->size());
    // Keeps the caller's order, in which the patterns are tried. Moving the strings out is fine
    // because the parameter is this function's own copy.
    for (auto& [kind, pattern] : *extra_patterns) pairs.emplace_back(std::move(kind), std::move(pattern));
  }
  // Held as a shared pointer to const, so that a consumer such as PiiScrubbingChat can keep the
  // scrubber alive after the Python object is gone, and scrubbing cannot alter the configuration.
  return PiiScrubber(std::make_shared<const resilience::PiiScrubber>(
      resilience::configured_pii_scrubber(pairs, only_custom, validate_luhn)));
}

// Works on a view of the text and returns owned strings, so the result does not depend on the
// argument's lifetime.
resilience::PiiScrubResult scrub(const PiiScrubber& self, std::string_view text) { return self.scrubber()->scrub(text); }

}  // namespace

const ClassDef& PiiScrubber::definition() {
  using Bind = py::Bind<PiiScrubber>;
  // The yields entry publishes the native scrubber under kPiiScrubberRole, which is how other
  // bindings obtain it without knowing this class. Unlike PairwiseEvaluator, the class has no
  // traverse or clear: it holds no Python object and so cannot be part of a reference cycle. Short
  // texts are scrubbed with the lock held, as kReleaseGilOverLongTexts releases it for long ones
  // only.
  static const ClassDef definition = Bind::class_def(kModule, "PiiScrubber", kPiiScrubberDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create>("(extra_patterns=None, only_custom=False, validate_luhn=True)",
          "(extra_patterns: Sequence[tuple[str, str]] | None, only_custom: bool, validate_luhn: bool)"),
      Bind::method<&scrub, kReleaseGilOverLongTexts>("scrub", "scrub($self, text)\n--\n\n",
          "(text: str) -> ScrubResult",
          "Replaces every match of the patterns in `text` by its `<KIND>` token and returns `{\"scrubbed\", "
          "\"replacements\"}`: the new text and a `{kind, original, redacted, start}` dict per replacement, "
          "`start` a byte offset into the UTF-8 text. Never raises for any text."),
      Bind::yields<providers::kPiiScrubberRole, &PiiScrubber::scrubber>(),
  });
  return definition;
}

}  // namespace evaluators
}  // namespace tarnwick::py
