// SubagentTool: a ReactAgent as a tool of another agent, from Python.
#include "agents/agents.hpp"
#include "agents/delegating.hpp"
#include "binding/instance.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::agents {

namespace {

constexpr std::string_view kSubagentToolDoc =
    "Wraps a `ReactAgent` as a tool that a parent agent can call. Each parent\n"
    "invocation runs the inner agent in a fresh, isolated context, so the parent's\n"
    "prompt budget is unaffected by the subagent's intermediate steps.\n"
    "\n"
    "`name` is the tool name the parent uses to invoke the subagent: pick something\n"
    "specific, like `\"research_agent\"`. `description` is what the parent reads to\n"
    "decide when to delegate.";

}  // namespace

// The inner agent arrives as a Python object and a native at once: the object is recorded in
// `sources`, and the native goes both there and into the new tool. The tool therefore runs that
// very agent, not one rebuilt from its settings.
SubagentTool SubagentTool::create(std::string name, std::string description, Shared<ReactAgent> inner) {
  SourceObjects sources;
  sources.add(PyRef::borrow(inner.object()), inner->native());
  auto native = std::make_shared<tarnwick::agents::SubagentTool>(std::move(name), std::move(description),
                                                                 inner->native());
  // Has to come after the tool exists and before the return moves `native` and `sources` into the
  // wrapper.
  sources.bind(native);
  return SubagentTool(std::move(native), std::move(sources));
}

// Reads the name from the native tool, so the wrapper keeps no second copy that could differ.
std::string SubagentTool::repr() const { return "SubagentTool(name=" + text::quoted(native_->tool_name()) + ")"; }

const ClassDef& SubagentTool::definition() {
  using Bind = Bind<SubagentTool>;
  // Registered under the module name of the tools, not that of the agents. The tool role bound
  // below is what lets other code obtain the native tool from this object.
  static const ClassDef definition = Bind::class_def(tools::kModule, "SubagentTool", kSubagentToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&SubagentTool::create>("(name, description, agent)",
          "(name: str, description: str, agent: ReactAgent)"),
      Bind::repr<&SubagentTool::repr>(),
      Bind::yields<tools::kToolRole, &tools::tool_unless_held<SubagentTool>>(),
      Bind::getter<&SubagentTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::agents
