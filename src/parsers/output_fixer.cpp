/*
 * Builds the request that asks a model to reformat its own output, sends it, and supplies the JSON
 * parse step for the retry loop. parse_json_with_retry hands parse_whole_json to parse_with_retry,
 * which on a core::Error calls fix_with_llm and parses the new reply. The calls keep no state
 * here; the current text and its error travel as arguments.
 */
#include "tarnwick/parsers/output_fixer.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::parsers {

namespace {

constexpr std::string_view kSystemText =
    "You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY a "
    "corrected version. Do not explain, do not apologize, do not wrap in markdown.";

// The names in braces must match those that fix_request replaces. An empty format block still
// leaves one blank line before the closing instruction.
constexpr std::string_view kUserTemplate =
    "The previous output failed to parse:\n\n<error>\n{error}\n</error>\n\nThe previous output was:\n\n"
    "<previous_output>\n{raw}\n</previous_output>\n{format_block}\n"
    "Return ONLY the corrected output. No explanation, no prose, no markdown code fences.";

// Every occurrence of `placeholder` replaced by `value`, left to right; the
// inserted text is not searched again within this pass.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t offset = 0;
  while (true) {
    const std::size_t found = text.find(placeholder, offset);
    if (found == std::string_view::npos) break;
    out.append(text.substr(offset, found - offset));
    out.append(value);
    // The search goes on in the source text, not in `out`, so the loop ends even when `value`
    // contains the placeholder.
    offset = found + placeholder.size();
  }
  out.append(text.substr(offset));
  return out;
}

std::string format_block(std::string_view instructions) {
  if (instructions.empty()) return std::string();
  std::string block = "\nThe correct format is:\n\n<format>\n";
  block.append(instructions);
  block += "\n</format>\n";
  return block;
}

}  // namespace

std::vector<core::Message> fix_request(std::string_view raw, std::string_view error, std::string_view instructions) {
  // Three passes in this order: text inserted by an earlier pass is filled
  // by the later ones, as the request has always been built.
  std::string user = replace_all(kUserTemplate, "{error}", error);
  // For example, an error text holding "{raw}" receives the previous output there too, while
  // "{error}" inside `raw` stays as written, its pass being over.
  user = replace_all(user, "{raw}", raw);
  user = replace_all(user, "{format_block}", format_block(instructions));
  std::vector<core::Message> request;
  request.push_back(core::Message::from_text(core::Role::kSystem, std::string(kSystemText)));
  request.push_back(core::Message::from_text(core::Role::kUser, std::move(user)));
  return request;
}

std::string fix_with_llm(const std::shared_ptr<core::ChatModel>& model, std::string_view raw, std::string_view error,
                         std::string_view instructions, const core::ChatOptions& options) {
  // `model` must not be null, as it is dereferenced here. The reply is not checked; the caller's
  // next parse does that.
  return model->invoke(fix_request(raw, error, instructions), options).message.text();
}

core::Json parse_whole_json(std::string_view text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError& error) {
    // parse_with_retry catches core::Error, so the reader's exception becomes one here, and its
    // message then reaches the model as the error text.
    throw core::Error::serialization(error);
  }
}

// The result is never empty, so a repair request built with it always has a format section.
std::string json_format_instructions(std::string_view schema_hint) {
  if (schema_hint.empty()) return "valid JSON (object, array, or scalar)";
  return "valid JSON matching this schema: " + std::string(schema_hint);
}

core::Json parse_json_with_retry(const std::shared_ptr<core::ChatModel>& model, std::string raw,
                                 std::string_view instructions, std::uint64_t max_retries,
                                 const core::ChatOptions& options) {
  // `instructions` matter only once a parse has failed; the first parse does not see them. With
  // `max_retries` 0 the first error is rethrown without a model call; with 2 there are at most
  // three parses and two calls.
  return parse_with_retry(model, std::move(raw), parse_whole_json, instructions, max_retries, options);
}

}  // namespace tarnwick::parsers
