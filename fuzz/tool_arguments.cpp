// Tool arguments as a model sends them: JSON text read into the general value,
// then decoded into a typed tool's argument record. Every input must either
// fail to parse, fail with the tool's invalid-input error, or decode into a
// record whose written form decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/typed_tool.hpp"

namespace tarnwick::core {

struct FuzzArgs {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::uint32_t count = 0;
  double score = 0;
  BoxedJson extra;
};

template <>
struct RecordTraits<FuzzArgs> {
  static constexpr std::string_view kName = "FuzzArgs";
  static constexpr auto kFields =
      std::make_tuple(record_field("name", &FuzzArgs::name), record_field("note", &FuzzArgs::note),
                      record_field("flag", &FuzzArgs::flag), record_field("count", &FuzzArgs::count),
                      record_field("score", &FuzzArgs::score), record_field("extra", &FuzzArgs::extra));
};

}  // namespace tarnwick::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::core;  // NOLINT: a fuzz entry point, not a header
  static const std::shared_ptr<TypedTool> echo = make_typed_tool<FuzzArgs, FuzzArgs>(
      ToolSchema{"echo", "Returns its arguments.", Json::object()}, [](FuzzArgs args) { return args; });

  Json arguments;
  try {
    arguments = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonError&) {
    return 0;
  }
  Json result;
  try {
    result = echo->run(arguments);
  } catch (const Error& error) {
    if (error.kind() != ErrorKind::kInvalidInput) std::abort();
    if (std::string_view(error.what()).rfind("invalid input: tool `echo` args: ", 0) != 0) std::abort();
    return 0;
  }
  if (echo->run(result) != result) std::abort();
  return 0;
}
