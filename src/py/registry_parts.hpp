// The module table's submodules, built in four files by group
// (registry_models.cpp, registry_retrieval.cpp, registry_agents.cpp,
// registry_engine.cpp), so that a change to one group's bindings recompiles
// a part of the table.
#pragma once

#include "module.hpp"

namespace tarnwick::py {

SubmoduleTable providers_submodule();
SubmoduleTable retrieval_submodule();
SubmoduleTable splitters_submodule();
SubmoduleTable loaders_submodule();
SubmoduleTable graph_submodule();
SubmoduleTable tools_submodule();
SubmoduleTable agents_submodule();
SubmoduleTable embeddings_submodule();
SubmoduleTable observability_submodule();
SubmoduleTable cache_submodule();
SubmoduleTable tokenizers_submodule();
SubmoduleTable memory_submodule();
SubmoduleTable mcp_submodule();
SubmoduleTable prompts_submodule();
SubmoduleTable parsers_submodule();
SubmoduleTable evaluators_submodule();
SubmoduleTable tracing_submodule();
SubmoduleTable store_submodule();
SubmoduleTable middleware_submodule();
SubmoduleTable deep_agent_submodule();

}  // namespace tarnwick::py
