// The module table's submodules tools, agents, mcp and deep_agent, each one's
// entries in the order of its __all__ (see registry.cpp).
#include "registry_parts.hpp"

#include "agents/agents.hpp"
#include "agents/concurrent.hpp"
#include "agents/delegating.hpp"
#include "agents/event_streams.hpp"
#include "agents/text_react_agent.hpp"
#include "mcp/mcp.hpp"
#include "tools/local_tools.hpp"
#include "tools/media_tools.hpp"
#include "tools/search_tools.hpp"
#include "tools/tools.hpp"
#include "tools/web_tools.hpp"
#include "tools/workspace.hpp"
#include "tools/wrapper_tools.hpp"

namespace tarnwick::py {

// Returns the table by value: first the submodule's Python name, then its entries. A class goes in
// by its C++ type as a template argument, a function by a constant passed to of_function. What
// decides an entry's submodule is this list and not the C++ namespace, which is why SubagentTool
// from agents stands among the tools. The signature has to match the declaration in
// registry_parts.hpp, since a definition under another name would leave callers of the declared
// one without a symbol to link to.
SubmoduleTable tools_submodule() {
  return {"tools", {
      ModuleEntry::of_class<tools::FunctionTool>(),
      ModuleEntry::of_class<tools::BraveSearchTool>(),
      ModuleEntry::of_class<tools::TavilySearchTool>(),
      ModuleEntry::of_class<tools::TavilyExtractTool>(),
      ModuleEntry::of_class<tools::CalculatorTool>(),
      ModuleEntry::of_class<tools::HttpRequestTool>(),
      ModuleEntry::of_class<tools::ReadFileTool>(),
      ModuleEntry::of_class<tools::WriteFileTool>(),
      ModuleEntry::of_class<tools::ListDirectoryTool>(),
      ModuleEntry::of_class<tools::ShellTool>(),
      ModuleEntry::of_class<tools::DuckDuckGoSearchTool>(),
      ModuleEntry::of_class<tools::SqliteQueryTool>(),
      ModuleEntry::of_class<tools::WhisperTranscribeTool>(),
      ModuleEntry::of_class<tools::DalleImageTool>(),
      ModuleEntry::of_class<tools::TtsAudioTool>(),
      ModuleEntry::of_class<tools::CachedTool>(),
      ModuleEntry::of_class<tools::PythonReplTool>(),
      ModuleEntry::of_class<tools::WebhookTool>(),
      ModuleEntry::of_class<tools::GmailSendTool>(),
      ModuleEntry::of_class<tools::WebFetchTool>(),
      ModuleEntry::of_class<tools::TimeoutTool>(),
      ModuleEntry::of_class<tools::RetryTool>(),
      ModuleEntry::of_class<tools::PlanningTool>(),
      ModuleEntry::of_class<tools::VirtualFilesystemTool>(),
      ModuleEntry::of_class<agents::SubagentTool>(),
      ModuleEntry::of_function(tools::kTool),
  }};
}

// Classes and functions are interleaved here, so entries can't be regrouped by kind without
// changing their order: kBatchChat stands between TextReactEventStream and MultiplexStream, and
// kBroadcastChatStream comes after the two broadcast classes. A new entry also needs the header
// that declares its type or constant among the includes above.
SubmoduleTable agents_submodule() {
  return {"agents", {
      ModuleEntry::of_class<agents::ReactAgent>(),
      ModuleEntry::of_class<agents::SupervisorAgent>(),
      ModuleEntry::of_class<agents::PlanAndExecuteAgent>(),
      ModuleEntry::of_class<agents::AgentEventStream>(),
      ModuleEntry::of_class<agents::TextReActAgent>(),
      ModuleEntry::of_class<agents::TextReactEventStream>(),
      ModuleEntry::of_function(agents::kBatchChat),
      ModuleEntry::of_class<agents::MultiplexStream>(),
      ModuleEntry::of_function(agents::kMultiplexChatStreams),
      ModuleEntry::of_function(agents::kToolDispatchConcurrent),
      ModuleEntry::of_class<agents::BroadcastHandle>(),
      ModuleEntry::of_class<agents::BroadcastSubscriber>(),
      ModuleEntry::of_function(agents::kBroadcastChatStream),
  }};
}

// Holds classes alone. The mcp qualifier names the C++ namespace, while the quoted "mcp" names the
// submodule; the two are set independently.
SubmoduleTable mcp_submodule() {
  return {"mcp", {
      ModuleEntry::of_class<mcp::McpClient>(),
      ModuleEntry::of_class<mcp::McpTool>(),
      ModuleEntry::of_class<mcp::McpServer>(),
  }};
}

// A submodule of one entry, whose constant comes from the agents namespace. Moving the entry into
// agents_submodule would compile just as well, but would change the submodule that lists it.
SubmoduleTable deep_agent_submodule() {
  return {"deep_agent", {
      ModuleEntry::of_function(agents::kCreateDeepAgent),
  }};
}

}  // namespace tarnwick::py
