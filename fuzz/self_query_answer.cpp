// A self-query model's answer (hostile JSON of any shape, read first by the
// system's JSON reader): no crash; the filter holds only declared attribute
// names with string, number or boolean values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/self_query.hpp"

using tarnwick::retrieval::SelfQueryAttribute;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<SelfQueryAttribute> attributes = {
      {"year", "Publication year", "integer"}, {"genre", "Book genre", "string"}, {"$or", "odd name", "string"}};
  tarnwick::core::Json answer;
  try {
    answer = tarnwick::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  const tarnwick::retrieval::SelfQueryExtraction extraction =
      tarnwick::retrieval::read_self_query_answer(answer, attributes);
  for (const auto& [key, value] : extraction.filter) {
    if (key != "year" && key != "genre" && key != "$or") std::abort();
    if (!value->is_string() && !value->is_number() && !value->is_boolean()) std::abort();
  }
  if (!extraction.query.empty() && !(answer.is_object() && answer.contains("query"))) std::abort();
  return 0;
}
