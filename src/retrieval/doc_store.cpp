/*
 * Stores documents by id and looks them up in batches, with put and get passing through
 * core::contract_call to the do_ methods. The in-memory store holds its mutex for a whole batch,
 * so a reader never sees half of one.
 */
#include "tarnwick/retrieval/doc_store.hpp"

#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::retrieval {

void DocStore::put(std::vector<std::pair<std::string, core::Document>> entries) {
  core::contract_call([&] { do_put(std::move(entries)); });
}

std::vector<std::optional<core::Document>> DocStore::get(std::span<const std::string> ids) {
  return core::contract_call([&] { return do_get(ids); });
}

std::size_t MemoryDocStore::len() const {
  const std::lock_guard lock(mutex_);
  return documents_.size();
}

void MemoryDocStore::do_put(std::vector<std::pair<std::string, core::Document>> entries) {
  const std::lock_guard lock(mutex_);
  // A repeated id replaces the earlier document, within one batch too.
  for (auto& [id, document] : entries) documents_.insert_or_assign(std::move(id), std::move(document));
}

std::vector<std::optional<core::Document>> MemoryDocStore::do_get(std::span<const std::string> ids) {
  std::vector<std::optional<core::Document>> found;
  found.reserve(ids.size());
  const std::lock_guard lock(mutex_);
  // One slot per requested id, in request order; unknown ids give nullopt.
  for (const std::string& id : ids) {
    const auto stored = documents_.find(id);
    found.push_back(stored == documents_.end() ? std::nullopt : std::optional<core::Document>(stored->second));
  }
  return found;
}

}  // namespace tarnwick::retrieval
