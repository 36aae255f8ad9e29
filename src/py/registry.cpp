// The module table: every public name of `tarnwick`, module by module, in the
// order of each module's __all__. The submodules' entries are built in four
// files by group (registry_parts.hpp), so that a change to one group's
// bindings recompiles a part of the table. The entries are each submodule's
// only list of its names; a new binding adds its entry at its place:
//   ModuleEntry::of_class<OpenAIChat>(),
//   ModuleEntry::of_function(kWithStructuredOutput),
#include <cstdint>
#include <string>

#include "binding/bind.hpp"
#include "module.hpp"
#include "registry_parts.hpp"
#include "tarnwick/core/decimal.hpp"
#include "tarnwick/core/version.hpp"

namespace tarnwick::py {

namespace {

std::string sum_as_string(std::uint64_t a, std::uint64_t b) { return core::sum_decimal(a, b); }

constexpr FunctionEntry kSumAsString = function<&sum_as_string>(
    "sum_as_string",
    "sum_as_string(a, b)\n--\n\nReturns the sum of two unsigned 64-bit integers as a decimal string.");

ModuleTable build_table() {
  using Entry = ModuleEntry;
  return ModuleTable{
      .root = {
          Entry::of_text("__version__", core::kVersion),
          Entry::of_function(kSumAsString),
      },
      .submodules = {
          providers_submodule(),
          retrieval_submodule(),
          splitters_submodule(),
          loaders_submodule(),
          graph_submodule(),
          tools_submodule(),
          agents_submodule(),
          embeddings_submodule(),
          observability_submodule(),
          cache_submodule(),
          tokenizers_submodule(),
          memory_submodule(),
          mcp_submodule(),
          prompts_submodule(),
          parsers_submodule(),
          evaluators_submodule(),
          tracing_submodule(),
          store_submodule(),
          middleware_submodule(),
          deep_agent_submodule(),
      },
  };
}

}  // namespace

const ModuleTable& module_table() {
  static const ModuleTable table = build_table();
  return table;
}

}  // namespace tarnwick::py
