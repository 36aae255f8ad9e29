// The template engine on arbitrary bytes (the seeds cover macros, call and
// filter blocks, namespaces, methods and the filters over sequences):
// compiling never crashes or recurses without bound, and rendering a
// compiled template against a small context ends in text or a
// TemplateError, within the work bounds (tightened here so that every input
// runs quickly).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/prompts/template.hpp"

namespace {

const nlohmann::json& context() {
  static const nlohmann::json value = nlohmann::json::parse(R"({
    "name": "Ada", "n": 3, "x": 2.5, "flag": true, "nothing": null, "big": 18446744073709551615,
    "items": ["b", "a", "C"], "user": {"name": "Lin", "tags": ["x", "y"]},
    "examples": [{"input": "2+2", "output": "4"}], "ключ": "значение",
    "messages": [{"role": "system", "content": " Be brief. "}, {"role": "user", "content": "Hi"},
                 {"role": "tool", "content": {"temp": 21}}],
    "tools": [{"name": "search", "parameters": {"properties": {"query": {"type": "string"}}}}]
  })");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  try {
    const auto compiled = tarnwick::prompts::Template::compile(source, "<string>");
    const tarnwick::prompts::RenderLimits limits{.max_loop_iterations = 20'000, .max_steps = 200'000};
    const std::string out = compiled.render(context(), limits);
    if (out.size() > tarnwick::prompts::kMaxOutputBytes) std::abort();
  } catch (const tarnwick::prompts::TemplateError& error) {
    if (error.message().empty()) std::abort();
  }
  return 0;
}
