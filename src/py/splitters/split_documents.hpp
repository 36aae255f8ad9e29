// The one way every splitter class splits a list of document dicts:
// converted with the lock held, split with it released on the data-parallel
// pool (one document per task at the finest), concatenated in input order
// whatever order the tasks end in, converted back with the lock held.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "binding/lock.hpp"
#include "binding/object.hpp"
#include "documents/documents.hpp"
#include "tarnwick/core/document.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::py::splitters {

// `children_of(const core::Document&)` gives one document's children; it
// runs on several threads at once and must touch no Python object.
template <class ChildrenOf>
Object split_documents_in_parallel(const List& docs, ChildrenOf&& children_of) {
  std::vector<core::Document> parents = documents::docs_from_py(docs);
  std::vector<core::Document> children = block_on([&] {
    std::vector<std::vector<core::Document>> per_parent =
        runtime::parallel_map(std::span<const core::Document>(parents), 1, children_of);
    std::vector<core::Document> all;
    std::size_t total = 0;
    for (const auto& group : per_parent) total += group.size();
    all.reserve(total);
    for (auto& group : per_parent) {
      for (core::Document& child : group) all.push_back(std::move(child));
    }
    return all;
  });
  return documents::docs_to_py(std::move(children));
}

}  // namespace tarnwick::py::splitters
