// fix_with_llm and parse_json_with_retry: the two functions of
// `tarnwick.parsers` that call a chat model. They read every argument with
// the lock held, then wait for the model with the lock released.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "bridge.hpp"
#include "parsers/parsers.hpp"
#include "providers/extract.hpp"
#include "tarnwick/parsers/output_fixer.hpp"

namespace tarnwick::py::parsers {
namespace {

namespace native = tarnwick::parsers;

// The strings arrive as C++ copies and the model is reduced to a native shared_ptr before the lock
// is released, so the lambda touches no Python object. The shared_ptr also keeps the chat model
// alive for the whole call.
std::string fix_with_llm(std::string raw, std::string error, std::string instructions, Object model) {
  const std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model.get());
  // Capturing by reference works because block_on returns only when the lambda has finished, while
  // the arguments are still in scope.
  return block_on([&] { return native::fix_with_llm(chat_model, raw, error, instructions, core::ChatOptions()); });
}

// Unlike fix_with_llm, this takes a schema hint and turns it into format instructions itself,
// once, for use in every repair request.
core::Json parse_json_with_retry(std::string raw, Object model, std::string schema_hint, std::uint64_t max_retries) {
  const std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model.get());
  const std::string instructions = native::json_format_instructions(schema_hint);
  // The exception type passed last makes failures surface as ValueError, where fix_with_llm leaves
  // the choice to block_on's default.
  return block_on(
      [&] {
        // raw is moved from, so the lambda can run only once. With max_retries = 1, the text {"a":
        // 1,} fails on its trailing comma, the model is asked once, and its answer either parses
        // or ends the call with an error.
        return native::parse_json_with_retry(chat_model, std::move(raw), instructions, max_retries,
                                             core::ChatOptions());
      },
      PyExc_ValueError);
}

}  // namespace

// The function has internal linkage, so this entry is how it gets out of the file.
constexpr FunctionEntry kFixWithLlm = function<&fix_with_llm>(
    "fix_with_llm",
    "fix_with_llm(raw, error, instructions, model)\n--\n\n"
    "Asks `model` (any tarnwick chat model) to reformat output that failed to\n"
    "parse, given the parse error and the expected format (`instructions`,\n"
    "may be empty), and returns its answer exactly as written. Raises\n"
    "RuntimeError when the model call fails.\n\n"
    "    >>> fixed = fix_with_llm(raw, \"expected a yes or no\", boolean_format_instructions(), model)",
    "(raw: str, error: str, instructions: str, model: ChatModel) -> str");

// The C++ function declares no default arguments; the defaults are written in the signature text
// here, whose parameter order must match the function's.
constexpr FunctionEntry kParseJsonWithRetry = function<&parse_json_with_retry>(
    "parse_json_with_retry",
    "parse_json_with_retry(raw, model, schema_hint=\"\", max_retries=1)\n--\n\n"
    "Parses `raw` as one JSON value; when it does not parse, asks `model` to\n"
    "repair it (saying what the schema hint describes) and parses the answer,\n"
    "up to `max_retries` model calls. Returns the value, with dict keys in\n"
    "ascending order. Raises ValueError with the last parse error, or with the\n"
    "model's error when a repair call fails.\n\n"
    "    >>> parse_json_with_retry('{\"a\": 1,}', model, schema_hint='{\"type\": \"object\"}')\n"
    "    {'a': 1}",
    "(raw: str, model: ChatModel, schema_hint: str, max_retries: int) -> Any");

}  // namespace tarnwick::py::parsers
