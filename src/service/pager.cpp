#include "tarnwick/service/pager.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/trace/trace.hpp"

namespace tarnwick::service {

bool Pager::may_request() {
  if (count_.requests_before + admitted_ >= kMaxPages) {
    TARNWICK_WARN(target_, count_.cap_text, {"pages", kMaxPages});
    return false;
  }
  ++admitted_;
  return true;
}

bool Pager::is_fresh(const std::string& cursor) {
  if (cursors_.insert(cursor).second) return true;
  TARNWICK_WARN(target_, count_.repeated_text, {"pages", admitted_});
  return false;
}

bool Pager::added_items(std::size_t new_items) {
  if (new_items > 0) return true;
  TARNWICK_WARN(target_, "a page added nothing new; stopping", {"pages", admitted_});
  return false;
}

void Pager::walk_numbered(std::size_t page_size, const std::function<core::Json(std::uint32_t page)>& fetch_page,
                          const std::function<PageElement(const core::Json& element)>& visit) {
  std::unordered_set<std::int64_t> seen_keys;
  for (std::uint32_t page = 1; may_request(); ++page) {
    const core::Json elements = fetch_page(page);
    if (elements.empty()) return;
    std::size_t new_keys = 0;
    for (const core::Json& element : elements) {
      const PageElement outcome = visit(element);
      if (outcome.key && seen_keys.insert(*outcome.key).second) ++new_keys;
      if (outcome.is_last) return;
    }
    if (elements.size() < page_size) return;
    // A full page of elements already seen means the service pages in a circle.
    if (!added_items(new_keys)) return;
  }
}

}  // namespace tarnwick::service
