#include "hidden_references.hpp"

#include <utility>

namespace tarnwick::py {

HiddenReferences HiddenReferences::at(const std::shared_ptr<const void>& holder, PyRef* slot) {
  HiddenReferences references;
  references.entries_.push_back(Entry{{holder}, slot});
  return references;
}

HiddenReferences HiddenReferences::behind(const std::shared_ptr<const void>& outer) const {
  HiddenReferences references;
  for (const Entry& entry : entries_) {
    Entry moved{{outer}, entry.slot};
    moved.path.insert(moved.path.end(), entry.path.begin(), entry.path.end());
    references.entries_.push_back(std::move(moved));
  }
  return references;
}

void HiddenReferences::add(const HiddenReferences& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

// A holder owned once is owned by the previous holder on the path (each
// holder keeps the next for its whole life), so a path held once all the way
// is reached from the Python object alone. A holder that is gone (use count
// 0) cannot be on a live path; its slot is never touched.
bool HiddenReferences::held_once(const Entry& entry) {
  for (const auto& holder : entry.path) {
    if (holder.use_count() != 1) return false;
  }
  return true;
}

int HiddenReferences::traverse(visitproc visit, void* arg) const {
  for (const Entry& entry : entries_) {
    if (!held_once(entry)) continue;
    if (int result = entry.slot->visit(visit, arg)) return result;
  }
  return 0;
}

void HiddenReferences::clear() {
  for (const Entry& entry : entries_) {
    if (held_once(entry)) PyRef dropped = std::move(*entry.slot);
  }
  entries_.clear();
}

}  // namespace tarnwick::py
