// VirtualFilesystemTool and PlanningTool: the workspace tools from Python.
#include "tools/workspace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace workspace = tarnwick::tools::workspace;

constexpr std::string_view kVirtualFilesystemToolDoc =
    "A sandboxed in-memory virtual filesystem for the work of an agent: the model\n"
    "reads, writes, appends, lists, deletes and tests files by slash-separated\n"
    "paths; nothing touches the real file system. `max_total_bytes` caps the\n"
    "accumulated state (the sum of all contents); 0 means unlimited.\n"
    "\n"
    "One object is one store, shared by every agent and every run that holds\n"
    "it: concurrent runs see (and may overwrite) each other's files.";

constexpr std::string_view kPlanningToolDoc =
    "A stateful todo-list tool for long-horizon agent tasks: the model adds items,\n"
    "marks their progress, rewrites them and reads the list back. Each instance\n"
    "owns its own list; instantiate one per agent session. Every agent and run\n"
    "that holds the same object works on the same list.";

}  // namespace

// The constructor is private, so a fresh object starts here, with a native store of its own.
// Copying the C++ object copies only the shared pointer, so copies and whatever received native()
// go on working on the same files.
VirtualFilesystemTool VirtualFilesystemTool::create(std::uint64_t max_total_bytes) {
  return VirtualFilesystemTool(std::make_shared<workspace::VirtualFilesystemTool>(max_total_bytes));
}

// The two figures come from two separate native calls, so they describe one moment only if nothing
// writes to the store in between. They are for display, not for checking the cap.
std::string VirtualFilesystemTool::repr() const {
  return fmt::format("VirtualFilesystemTool(files={}, bytes={})", native_->file_count(), native_->total_bytes());
}

// steal takes over the reference that to_python returns; borrowing it instead would leave one
// reference too many and leak the dict.
Object VirtualFilesystemTool::snapshot() const { return Object::steal(to_python(native_->snapshot())); }

// The definition is a function-local static: it is built on the first call, and later calls return
// the same object, so the reference stays valid.
const ClassDef& VirtualFilesystemTool::definition() {
  using Bind = Bind<VirtualFilesystemTool>;
  // files and restore form the pickle pair and must agree on one type, here a map from path to
  // content. create declares no default argument, so the 0 for max_total_bytes comes from the
  // signature text.
  static const ClassDef definition = Bind::class_def(kModule, "VirtualFilesystemTool", kVirtualFilesystemToolDoc, {
      Bind::constructor<&VirtualFilesystemTool::create>("(max_total_bytes=0)",
          "(max_total_bytes: int)"),
      Bind::pickles_with_content<&VirtualFilesystemTool::files, &VirtualFilesystemTool::restore>(),
      Bind::repr<&VirtualFilesystemTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<VirtualFilesystemTool>>(),
      Bind::getter<&VirtualFilesystemTool::name>("name",
          "str",
          "The name agents call it by."),
      Bind::method<&VirtualFilesystemTool::snapshot>(
          "snapshot", "snapshot($self)\n--\n\nSnapshot the filesystem as `{path: content}`.",
          "() -> dict[str, str]"),
      Bind::method<&VirtualFilesystemTool::total_bytes>("total_bytes", "total_bytes($self)\n--\n\n",
          "() -> int",
          "The sum of the files' contents in bytes (paths not counted): what `max_total_bytes` caps."),
  });
  return definition;
}

PlanningTool PlanningTool::create() { return PlanningTool(std::make_shared<workspace::PlanningTool>()); }

std::string PlanningTool::repr() const { return fmt::format("PlanningTool(items={})", native_->snapshot().size()); }

// The list starts as an explicit array because a default-made JSON value is null: an empty plan
// has to reach Python as [], not as None.
Object PlanningTool::snapshot() const {
  nlohmann::json items = nlohmann::json::array();
  for (const workspace::TodoItem& item : native_->snapshot()) items.push_back(item.to_json());
  return Object::steal(json_to_py(items));
}

// Items and last id come from a single save(), so they belong together. The last id is stored on
// its own because the items cannot always supply it: a list holding ids 1 and 2 with last id 5 is
// written as {"items":[...],"last_id":5}, and 5 appears in no item.
Bytes PlanningTool::content() const {
  workspace::PlanningTool::Saved saved = native_->save();
  nlohmann::json items = nlohmann::json::array();
  for (const workspace::TodoItem& item : saved.items) items.push_back(item.to_json());
  return Bytes{core::to_json_text(nlohmann::json{{"items", std::move(items)}, {"last_id", saved.last_id}})};
}

void PlanningTool::restore(Bytes content) const {
  const nlohmann::json record = core::parse_json(content.data);
  workspace::PlanningTool::Saved saved;
  saved.last_id = record.at("last_id").get<std::uint32_t>();
  for (const nlohmann::json& item : record.at("items")) {
    const std::optional<workspace::TodoStatus> status =
        workspace::parse_todo_status(item.at("status").get<std::string>());
    // This test has to come before *status below, since dereferencing an empty optional is
    // undefined behaviour.
    if (!status) throw core::Error::invalid_input("planning: unknown status in a saved list");
    saved.items.push_back({item.at("id").get<std::uint32_t>(), item.at("content").get<std::string>(), *status,
                           item.at("created_at_ms").get<std::uint64_t>(), item.at("updated_at_ms").get<std::uint64_t>()});
  }
  native_->restore(std::move(saved));
}

// Unlike the filesystem's pickle pair, this one passes JSON text as Bytes, because the list needs
// its last id saved beside the items.
const ClassDef& PlanningTool::definition() {
  using Bind = Bind<PlanningTool>;
  static const ClassDef definition = Bind::class_def(kModule, "PlanningTool", kPlanningToolDoc, {
      Bind::constructor<&PlanningTool::create>("()",
          "()"),
      Bind::pickles_with_content<&PlanningTool::content, &PlanningTool::restore>(),
      Bind::repr<&PlanningTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<PlanningTool>>(),
      Bind::getter<&PlanningTool::name>("name",
          "str",
          "The name agents call it by."),
      Bind::method<&PlanningTool::snapshot>(
          "snapshot",
          "snapshot($self)\n--\n\nSnapshot the current plan as a list of dicts. Useful for inspection\noutside the "
          "tool-call protocol.",
          "() -> list[PlanStep]"),
      Bind::method<&PlanningTool::clear>("clear", "clear($self)\n--\n\n",
          "() -> int",
          "Removes every item of the list and returns how many there were; the ids of new items go on rising."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
