#include "tarnwick/tools/workspace/workspace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "arguments.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/wall_clock.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::tools::workspace {

namespace {

using core::Json;
using internal::refuse;
using internal::string_member;

constexpr std::string_view kDescription =
    "Maintain a todo list for the current task. Use action='list' to read the current plan, 'add' to append items "
    "(provide `items` as a list of strings, or a single `content` string), 'set_status' to mark progress (`id` + "
    "`status` in {pending, in_progress, done, cancelled}), 'update' to rewrite an item's text (`id` + `content`), "
    "and 'clear' to reset. Returns the updated list.";

// Used only to judge a text: what gets stored keeps its surrounding white space.
bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// A non-negative JSON integer `id`, whether held signed (a value built from
// Python) or unsigned (read from text); a number with a fraction or an
// exponent is read as a float and does not count.
std::optional<std::uint64_t> id_member(const Json& arguments) {
  const auto found = arguments.find("id");
  if (found == arguments.end()) return std::nullopt;
  // The unsigned case goes first because is_number_integer is true for it as well, and a value
  // above the signed 64-bit range would then be read through the wrong type. A negative id such as
  // -1 passes neither test and is reported as missing.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return std::nullopt;
}

// The first item with `id`. An id beyond the item ids' range names no item.
TodoItem& item_with_id(std::vector<TodoItem>& items, std::uint64_t id) {
  for (TodoItem& item : items) {
    // The 32-bit item id is widened for the comparison. Narrowing the argument instead would turn
    // 4294967297 into 1 and change the wrong item.
    if (item.id == id) return item;
  }
  // refuse never returns, so no path leaves without a reference. The reference handed out points
  // into the vector and holds only until items are added or removed, so callers use it at once,
  // under the lock.
  refuse(fmt::format("planning: no todo with id {}", id));
}

// Reads the live list, so the caller must hold the lock.
Json list_result(const std::vector<TodoItem>& items) {
  Json listed = Json::array();
  std::size_t counts[4] = {0, 0, 0, 0};
  for (const TodoItem& item : items) {
    listed.push_back(item.to_json());
    ++counts[static_cast<std::size_t>(item.status)];
  }
  Json summary = {
      {"done", counts[static_cast<std::size_t>(TodoStatus::kDone)]},
      {"in_progress", counts[static_cast<std::size_t>(TodoStatus::kInProgress)]},
      {"pending", counts[static_cast<std::size_t>(TodoStatus::kPending)]},
      {"total", items.size()},
  };
  return Json{{"items", std::move(listed)}, {"summary", std::move(summary)}};
}

}  // namespace

// Accepts more spellings than the schema lists. The result always shows the canonical name, so an
// item set to "doing" is listed as "in_progress".
std::optional<TodoStatus> parse_todo_status(std::string_view text) noexcept {
  if (text == "pending") return TodoStatus::kPending;
  if (text == "in_progress" || text == "in-progress" || text == "doing") return TodoStatus::kInProgress;
  if (text == "done" || text == "complete" || text == "completed") return TodoStatus::kDone;
  if (text == "cancelled" || text == "canceled") return TodoStatus::kCancelled;
  return std::nullopt;
}

std::string_view todo_status_name(TodoStatus status) noexcept {
  switch (status) {
    case TodoStatus::kPending:
      return "pending";
    case TodoStatus::kInProgress:
      return "in_progress";
    case TodoStatus::kDone:
      return "done";
    case TodoStatus::kCancelled:
      return "cancelled";
  }
  // For a value outside the enumerators; the function is noexcept and has to return some name.
  return "pending";
}

Json TodoItem::to_json() const {
  return Json{{"content", content},
              {"created_at_ms", created_at_ms},
              {"id", id},
              {"status", todo_status_name(status)},
              {"updated_at_ms", updated_at_ms}};
}

std::uint64_t now_ms() noexcept { return core::wall_clock_ms(); }

core::ToolSchema PlanningTool::schema() const {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"action", {{"type", "string"}, {"enum", {"list", "add", "set_status", "update", "clear"}}}},
           {"items",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "For action=add: list of todo strings to append."}}},
           {"content", {{"type", "string"}, {"description", "For action=add (single) or update: todo text."}}},
           {"id", {{"type", "integer"}, {"description", "For set_status / update: target todo id."}}},
           {"status",
            {{"type", "string"},
             {"enum", {"pending", "in_progress", "done", "cancelled"}},
             {"description", "For set_status: new status."}}},
       }},
      {"required", {"action"}},
  };
  return core::ToolSchema{"planning", std::string(kDescription), std::move(parameters)};
}

Json PlanningTool::do_run(Json arguments) {
  // Points into arguments, which this call owns. The add branch moves strings out of `items` only,
  // so the action stays readable.
  const std::string* action = &internal::action_of(arguments, "planning");
  const std::lock_guard lock(mutex_);

  if (*action == "add") {
    std::vector<std::string> texts;
    // Elements that are blank or not strings are passed over without an error, and `content` is
    // added after the list rather than instead of it. For example, items ["a", " ", 3] with
    // content "b" add "a" and then "b"; only when nothing is left is the call refused.
    if (const auto items = arguments.find("items"); items != arguments.end() && items->is_array()) {
      for (Json& element : *items) {
        if (element.is_string() && !is_blank(element.get_ref<const std::string&>())) {
          texts.push_back(std::move(element.get_ref<std::string&>()));
        }
      }
    }
    if (const std::string* content = string_member(arguments, "content"); content != nullptr && !is_blank(*content)) {
      texts.push_back(*content);
    }
    if (texts.empty()) refuse("planning(add): provide `items` (list) or `content` (string)");
    // Ids are never reused: a tool that gave out every id takes no more items.
    if (texts.size() > std::numeric_limits<std::uint32_t>::max() - last_id_) {
      refuse("planning(add): no todo ids left on this list");
    }
    // Read once, so all items of one call carry the same time, and created and updated start out
    // equal.
    const std::uint64_t now = now_ms();
    for (std::string& text : texts) {
      items_.push_back(TodoItem{++last_id_, std::move(text), TodoStatus::kPending, now, now});
    }
  } else if (*action == "set_status") {
    const std::optional<std::uint64_t> id = id_member(arguments);
    if (!id) refuse("planning(set_status): missing `id`");
    const std::string* status_text = string_member(arguments, "status");
    if (status_text == nullptr) refuse("planning(set_status): missing `status`");
    const std::optional<TodoStatus> status = parse_todo_status(*status_text);
    if (!status) refuse(fmt::format("planning: unknown status {}", *status_text));
    const std::uint64_t now = now_ms();
    // The lookup comes after the other checks and before the first assignment, so an unknown id
    // changes nothing. created_at_ms is left alone.
    TodoItem& item = item_with_id(items_, *id);
    item.status = *status;
    item.updated_at_ms = now;
  } else if (*action == "update") {
    const std::optional<std::uint64_t> id = id_member(arguments);
    if (!id) refuse("planning(update): missing `id`");
    const std::string* content = string_member(arguments, "content");
    if (content == nullptr) refuse("planning(update): missing `content`");
    if (is_blank(*content)) refuse("planning(update): content is empty");
    const std::uint64_t now = now_ms();
    TodoItem& item = item_with_id(items_, *id);
    item.content = *content;
    item.updated_at_ms = now;
  } else if (*action == "clear") {
    // last_id_ stays as it is: after three items and a clear, the next item gets id 4.
    items_.clear();
  } else if (*action != "list") {
    refuse(fmt::format("planning: unknown action `{}`", *action));
  }
  return list_result(items_);
}

std::vector<TodoItem> PlanningTool::snapshot() const {
  const std::lock_guard lock(mutex_);
  return items_;
}

PlanningTool::Saved PlanningTool::save() const {
  const std::lock_guard lock(mutex_);
  // Both are copied under one lock, so the counter cannot fall behind the copied items.
  return Saved{items_, last_id_};
}

// Takes the saved state as it comes, without checks. last_id must be no lower than the highest id
// in items, as it is in what save returns; otherwise add would give out an id already in use, and
// item_with_id would find only the first item with it.
void PlanningTool::restore(Saved saved) {
  const std::lock_guard lock(mutex_);
  items_ = std::move(saved.items);
  last_id_ = saved.last_id;
}

std::size_t PlanningTool::clear() {
  const std::lock_guard lock(mutex_);
  const std::size_t removed = items_.size();
  items_.clear();
  return removed;
}

}  // namespace tarnwick::tools::workspace
