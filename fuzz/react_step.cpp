// The ReAct step parser on arbitrary bytes: no crash, leak or hang; it
// either fails with a parse error or gives a step whose tool or answer is
// not empty, and its texts are UTF-8 when the reply is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/parsers/react_parser.hpp"

using tarnwick::parsers::ReactStep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  ReactStep step;
  try {
    step = tarnwick::parsers::parse_react_step_text(reply);
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kParse) std::abort();
    if (tarnwick::text::is_valid_utf8(reply) && !tarnwick::text::is_valid_utf8(error.what())) std::abort();
    return 0;
  }
  const std::string& text = step.kind == ReactStep::Kind::kAction ? step.tool : step.answer;
  if (text.empty()) std::abort();
  if (tarnwick::text::is_valid_utf8(reply) && !tarnwick::text::is_valid_utf8(text)) std::abort();
  return 0;
}
