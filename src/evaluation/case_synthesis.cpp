/*
 * Turns a few seed cases into new ones by asking a chat model, then filters what comes back.
 * synthesize_eval_cases writes the seeds as JSON into a user message, sends it along with the
 * batch schema, and reads the reply in two stages: the outer object first, then the elements of
 * its list. Cases with a blank input or a seed's input are dropped and the rest cut at the target
 * count, so a caller can get fewer cases than it asked for, or none.
 */
#include "tarnwick/evaluation/case_synthesis.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/core/structured.hpp"
#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::evaluation {

// The return type is deduced, so this definition has to stand before any code that calls it.
constexpr auto SynthCase::record_fields() {
  return std::make_tuple(core::record_field("input", &SynthCase::input),
                         core::record_field_or_default("expected", &SynthCase::expected));
}

namespace {

// The reply as read: its "cases" list is read case by case afterwards.
struct SynthBatchFields {
  core::BoxedJson cases;

  static constexpr std::string_view kRecordName = "SynthBatch";
  static constexpr auto record_fields() { return std::make_tuple(core::record_field("cases", &SynthBatchFields::cases)); }
};

constexpr std::string_view kSchemaName = "EvalSynthBatch";
constexpr std::string_view kSystemPrompt =
    "You expand a small set of evaluation seed cases into more cases. The expansion must preserve the seeds' shape "
    "(input format, kind of expected answer, difficulty) while introducing variety. Return ONLY the JSON object "
    "specified by the schema. Do not duplicate any seed. Do not produce empty inputs.";

// Keeps the reply's order. An element that throws while being read ends the whole batch, and no
// partial list comes back.
std::vector<SynthCase> read_cases(const core::Json& value) {
  const std::vector<core::Json>& items = core::sequence_from_value(value);
  std::vector<SynthCase> cases;
  cases.reserve(items.size());
  for (const core::Json& item : items) cases.push_back(SynthCase::from_value(item));
  return cases;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

SynthCase SynthCase::from_value(const core::Json& value) { return core::read_record<SynthCase>(value); }

SynthBatch SynthBatch::from_value(const core::Json& value) {
  // The record is a temporary that lives to the end of this full expression, so read_cases is done
  // with its list before it is destroyed.
  return SynthBatch{read_cases(*core::read_record<SynthBatchFields>(value).cases)};
}

const core::Json& synth_batch_schema() {
  static const core::Json schema = [] {
    // A minimum length of 1 still admits an input of spaces, which is why blank inputs are checked
    // for again after the reply is read.
    core::Json input = {{"type", "string"}, {"minLength", 1}};
    // The inner braces hold bare strings rather than key and value pairs, so they become a JSON
    // array of two type names, not an object.
    core::Json expected = {{"type", {"string", "null"}}};
    core::Json synth_case = {{"type", "object"},
                             {"properties", {{"input", input}, {"expected", expected}}},
                             {"required", {"input"}}};
    return core::Json{{"type", "object"},
                      {"properties", {{"cases", {{"type", "array"}, {"items", synth_case}}}}},
                      {"required", {"cases"}}};
  }();
  return schema;
}

std::string seeds_listing(std::span<const EvalCase> seeds) {
  // Written by hand: the members keep the record's order (input before
  // expected), where the system's JSON values sort their keys.
  if (seeds.empty()) return "[]";
  std::string listing = "[\n";
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    listing += "  {\n    \"input\": ";
    core::write_json_string(listing, seeds[index].input);
    // A seed without an expected answer leaves the member out instead of writing null.
    if (seeds[index].expected) {
      listing += ",\n    \"expected\": ";
      core::write_json_string(listing, *seeds[index].expected);
    }
    listing += index + 1 < seeds.size() ? "\n  },\n" : "\n  }\n";
  }
  listing += "]";
  return listing;
}

// "  Paris " and "paris" share the key "paris"; spacing inside the text still tells two inputs
// apart.
std::string repeat_key(std::string_view input) { return text::to_lower(text::trim(input)); }

std::vector<EvalCase> synthesize_eval_cases(const std::shared_ptr<core::ChatModel>& model,
                                            std::span<const EvalCase> seeds, std::uint64_t target_count,
                                            const std::optional<std::string>& criteria) {
  // Checked before the count, so an empty seed list is an error even when no cases are wanted. A
  // count of zero then returns without calling the model.
  if (seeds.empty()) throw core::Error::invalid_input("synthesize_eval_cases: need at least one seed");
  if (target_count == 0) return {};

  const auto judge =
      std::make_shared<core::StructuredChatModel>(std::string(kSchemaName), synth_batch_schema(), model, true);
  const std::string criteria_block =
      criteria && !is_blank(*criteria) ? fmt::format("Constraints / criteria:\n{}\n\n", *criteria) : std::string();
  std::vector<core::Message> messages;
  messages.push_back(core::Message::from_text(core::Role::kSystem, std::string(kSystemPrompt)));
  messages.push_back(core::Message::from_text(
      core::Role::kUser,
      fmt::format("{}Seeds (do NOT duplicate any of these in your output):\n{}\n\nGenerate {} new cases following the "
                  "same shape. Output JSON object {{\"cases\": [...]}} with at most {} items.",
                  criteria_block, seeds_listing(seeds), target_count, target_count)));
  const core::Json reply = judge->invoke_structured(std::move(messages), core::ChatOptions());

  SynthBatch batch;
  // The model call stays outside the try: its own failures reach the caller unchanged, and a
  // JsonError from reading the reply is rethrown as a core::Error.
  try {
    batch = SynthBatch::from_value(reply);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("synth: bad batch json: {}", error.what()));
  }

  std::unordered_set<std::string> seen;
  for (const EvalCase& seed : seeds) seen.insert(repeat_key(seed.input));
  std::vector<EvalCase> result;
  // Bounded by the reply, so a huge target reserves little: a target of 1000000 with 12 cases
  // returned reserves 12.
  result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(target_count, batch.cases.size())));
  for (SynthCase& synthesized : batch.cases) {
    // Counts the cases kept, not those read: with a target of 2 and a blank first case, the second
    // and third can still fill the result.
    if (result.size() >= target_count) break;
    if (is_blank(synthesized.input)) continue;
    // Only the seeds are seen: two equal new cases both stay.
    if (seen.contains(repeat_key(synthesized.input))) continue;
    // A blank answer is stored as no answer, and the case itself is kept.
    if (synthesized.expected && is_blank(*synthesized.expected)) synthesized.expected.reset();
    result.push_back(EvalCase{std::move(synthesized.input), std::move(synthesized.expected), core::BoxedJson()});
  }
  return result;
}

}  // namespace tarnwick::evaluation
