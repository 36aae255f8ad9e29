// Skill files on arbitrary bytes: splitting off the front matter, reading its
// keys and taking a description from the body never crash, and what they
// give back is always a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/prompts/prompts.hpp"

namespace {

bool within(std::string_view piece, std::string_view whole) {
  return piece.empty() || whole.find(piece) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnwick::prompts::FrontMatter split = tarnwick::prompts::parse_skill_front_matter(text);
  if (!within(split.body, text)) std::abort();
  if (split.front) {
    if (!within(*split.front, text)) std::abort();
    for (const std::string_view key : {"name", "description"}) {
      const auto value = tarnwick::prompts::front_matter_value(*split.front, key);
      if (value && (value->empty() || !within(*value, *split.front))) std::abort();
    }
  }
  const std::string description = tarnwick::prompts::skill_description_from_body(split.body);
  if (!within(description, split.body)) std::abort();
  return 0;
}
