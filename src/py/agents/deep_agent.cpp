// create_deep_agent: a ReactAgent assembled for long, multi-step work.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents/agents.hpp"
#include "agents/delegating.hpp"
#include "agents/helpers.hpp"
#include "providers/extract.hpp"
#include "tarnwick/prompts/prompts.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/tools/workspace/workspace.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::agents {

namespace {

// Stands in for the base prompt only when the caller passes None. It tells the model about tools
// by the names `planning` and `vfs`, so a rename of either tool has to be carried into this text.
constexpr std::string_view kDefaultDeepAgentPrompt =
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. For "
    "scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the answer; "
    "do not call them for trivial work the model can do directly.";

// The memory of an AGENTS.md file: none when the file does not exist or
// holds only white space.
std::optional<std::string> read_memory(const std::string& path) {
  std::string memory;
  try {
    memory = tarnwick::prompts::read_text_file(path);
  } catch (const tarnwick::prompts::IoError& error) {
    // Only a file that does not exist counts as no memory. Other read failures go on to the next
    // line and reach the caller.
    if (error.is_not_found()) return std::nullopt;
    // The prefix tells the caller which of the two path arguments failed, as read_skills does with
    // its own.
    throw tarnwick::prompts::IoError(fmt::format("agents_md: {}", error.what()), false);
  }
  // Trimming serves the test alone: "\n  \n" gives no memory, while "\n# Notes\n" is returned with
  // its line breaks intact.
  if (text::trim(memory).empty()) return std::nullopt;
  return memory;
}

// Stricter than read_memory: every IoError is raised again under the `skills_dir` prefix, with no
// exception for one that means "not found".
std::vector<tarnwick::prompts::Skill> read_skills(const std::string& dir) {
  try {
    return tarnwick::prompts::load_skills_dir_impl(dir);
  } catch (const tarnwick::prompts::IoError& error) {
    throw tarnwick::prompts::IoError(fmt::format("skills_dir: {}", error.what()), false);
  }
}

// Works in the order model, memory file, skills, tools, so with several bad arguments the first in
// that order is the one reported. Everything is held in locals until the end, and an exception on
// the way releases what was gathered.
ReactAgent create_deep_agent(Object model, std::optional<List> tools, std::optional<std::string> system_prompt,
                             std::optional<std::string> agents_md_path, std::optional<std::string> skills_dir,
                             std::uint32_t max_iterations, bool with_planning, bool with_vfs) {
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  SourceObjects sources;
  // Only the source object is moved out here. The native model has to stay in `extracted`, because
  // the agent's constructor takes it further down.
  sources.add(std::move(extracted.source), extracted.model);

  tarnwick::prompts::SystemPromptBuilder prompt;
  // An empty string from the caller is kept as the base; the default replaces None only.
  prompt.base = system_prompt ? std::move(*system_prompt) : std::string(kDefaultDeepAgentPrompt);
  if (agents_md_path) prompt.agents_md = read_memory(*agents_md_path);
  if (skills_dir) prompt.with_skills(read_skills(*skills_dir));
  std::string built_prompt = prompt.build();

  std::vector<std::shared_ptr<core::Tool>> native_tools;
  // Compares tools by address. The bare pointers stay valid because native_tools shares ownership
  // of each tool until the function ends.
  std::vector<const core::Tool*> kept;
  if (tools) {
    const Py_ssize_t initial_length = PyList_Size(tools->get());
    // The size is read again on each pass in case converting an element changes the list. If a
    // list of 3 shrinks to 1 during index 0, min(3, 1) ends the loop; if it grows to 5, the loop
    // still stops after index 2.
    for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(tools->get())); ++index) {
      PyObject* element = PyList_GetItem(tools->get(), index);
      std::shared_ptr<core::Tool> tool = py::tools::extract_tool(element);
      // The agent holds each tool once, however often it is listed.
      if (std::find(kept.begin(), kept.end(), tool.get()) == kept.end()) {
        kept.push_back(tool.get());
        sources.add(PyRef::borrow(element), tool);
      }
      // Outside the check on purpose of order and count: for [a, b, a], with a yielding the same
      // native tool both times, native_tools gets a, b, a while kept and sources get a and b.
      native_tools.push_back(std::move(tool));
    }
  }
  // Tools of the agent alone: no Python object holds them.
  if (with_planning) native_tools.push_back(std::make_shared<tarnwick::tools::workspace::PlanningTool>());
  // Created anew on each call, so two agents do not share one file store.
  if (with_vfs) native_tools.push_back(std::make_shared<tarnwick::tools::workspace::VirtualFilesystemTool>());

  tarnwick::agents::ReactAgentConfig config;
  // With an empty prompt the configuration keeps its own initial system_prompt value.
  if (!built_prompt.empty()) config.system_prompt = std::move(built_prompt);
  config.max_iterations = max_iterations;
  config.tool_concurrency = kToolConcurrency;
  // The model and the configuration are moved into the agent, so neither may be read after this
  // statement.
  auto agent = std::make_shared<const tarnwick::agents::ReactAgent>(std::move(extracted.model), native_tools,
                                                                    std::move(config));
  // Must come before the return, which moves both the agent and the sources away.
  sources.bind(agent);
  return ReactAgent::wrap(std::move(agent), std::move(sources));
}

}  // namespace

// CPython reads the text up to the `--` line as the signature and the rest as the documentation,
// so that marker must keep its exact form. The C++ parameters carry no defaults; here None, 15 and
// True are written in this text alone.
const FunctionEntry kCreateDeepAgent = function<&create_deep_agent>(
    "create_deep_agent",
    "create_deep_agent(model, tools=None, system_prompt=None, agents_md_path=None, skills_dir=None, "
    "max_iterations=15, with_planning=True, with_vfs=True)\n--\n\n"
    "A `ReactAgent` set up for long, multi-step work.\n"
    "\n"
    "- `model`: any chat model of the module, or a wrapped one.\n"
    "- `tools`: extra tools, placed before the automatically added `PlanningTool`\n"
    "  and `VirtualFilesystemTool`.\n"
    "- `system_prompt`: the base prompt; None falls back to a default that explains\n"
    "  planning and the virtual filesystem.\n"
    "- `agents_md_path`: a plain markdown file of project memory, placed into the\n"
    "  system prompt under a \"## Memory (AGENTS.md)\" section; a missing file counts\n"
    "  as no memory.\n"
    "- `skills_dir`: a directory of \"*.md\" skill files, each becoming a block under\n"
    "  a skills section of the system prompt.\n"
    "- `max_iterations`: passed to the agent's configuration.\n"
    "- `with_planning`, `with_vfs`: False skips adding that tool, for instance when\n"
    "  you provide your own.\n"
    "\n"
    "The planning list and the files belong to the returned agent and are shared by\n"
    "all of its runs, concurrent ones included.",
    "(model: ChatModel, tools: list[Tool] | None, system_prompt: str | None, agents_md_path: str | None, "
    "skills_dir: str | None, max_iterations: int, with_planning: bool, with_vfs: bool) -> ReactAgent");

}  // namespace tarnwick::py::agents
