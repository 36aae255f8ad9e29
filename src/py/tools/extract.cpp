#include "tools/extract.hpp"

#include <atomic>

#include "binding/instance.hpp"
#include "tools/local_tools.hpp"
#include "tools/media_tools.hpp"
#include "tools/search_tools.hpp"
#include "tools/tools.hpp"
#include "tools/web_tools.hpp"
#include "tools/workspace.hpp"
#include "tools/wrapper_tools.hpp"

namespace tarnwick::py::tools {

namespace {

// The tool of `object` when it is a T that no call holds exclusively.
template <class T>
std::shared_ptr<core::Tool> tool_of(PyObject* object) {
  if (!is_instance<T>(object) || Instance<T>::of(object)->borrow_count == kExclusivelyBorrowed) return nullptr;
  const Shared<T> borrowed = Shared<T>::take(object);
  return borrowed->native();
}

// The classes bound above this folder, tried last (set_agent_tool_finder).
std::atomic<ToolFinder> agent_tool_finder{nullptr};

}  // namespace

std::shared_ptr<core::Tool> find_tool(PyObject* object) {
  // The classes in their fixed order of trial; a class joins at its place
  // once it exists: FunctionTool, BraveSearchTool, TavilySearchTool,
  // TavilyExtractTool, DuckDuckGoSearchTool, CalculatorTool, HttpRequestTool,
  // ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool,
  // SqliteQueryTool, WhisperTranscribeTool, DalleImageTool, TtsAudioTool,
  // CachedTool, PythonReplTool, GmailSendTool, WebFetchTool, TimeoutTool,
  // RetryTool, WebhookTool, PlanningTool, VirtualFilesystemTool, SubagentTool.
  for (auto* extract : {&tool_of<FunctionTool>, &tool_of<BraveSearchTool>, &tool_of<TavilySearchTool>,
                        &tool_of<TavilyExtractTool>, &tool_of<DuckDuckGoSearchTool>, &tool_of<CalculatorTool>,
                        &tool_of<HttpRequestTool>, &tool_of<ReadFileTool>, &tool_of<WriteFileTool>,
                        &tool_of<ListDirectoryTool>, &tool_of<ShellTool>, &tool_of<SqliteQueryTool>,
                        &tool_of<WhisperTranscribeTool>, &tool_of<DalleImageTool>, &tool_of<TtsAudioTool>,
                        &tool_of<CachedTool>, &tool_of<PythonReplTool>, &tool_of<GmailSendTool>,
                        &tool_of<WebFetchTool>, &tool_of<TimeoutTool>, &tool_of<RetryTool>, &tool_of<WebhookTool>,
                        &tool_of<PlanningTool>, &tool_of<VirtualFilesystemTool>}) {
    if (std::shared_ptr<core::Tool> tool = extract(object)) return tool;
  }
  if (const ToolFinder agent_tools = agent_tool_finder.load(std::memory_order_acquire)) return agent_tools(object);
  return nullptr;
}

void set_agent_tool_finder(ToolFinder finder) noexcept { agent_tool_finder.store(finder, std::memory_order_release); }

std::shared_ptr<core::Tool> extract_tool(PyObject* object) {
  if (std::shared_ptr<core::Tool> tool = find_tool(object)) return tool;
  throw PendingError(PyExc_ValueError, "expected a tarnwick.tools tool (FunctionTool, BraveSearchTool, ...)");
}

}  // namespace tarnwick::py::tools
