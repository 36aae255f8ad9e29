// The document store of the retrievers that search small texts and answer
// with the large documents they came from: parents are kept whole under an
// id, and every small text in the vector store names its parent under the
// metadata key "__parent_id" (a JSON string).
//
// MemoryDocStore keeps them in a hash map; it is lost with the process.
//
// Thread safety: a store serves any number of concurrent calls; the memory
// store's lock is held only for the map operation itself.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/core/document.hpp"

namespace tarnwick::retrieval {

// The metadata key that links a small text to its parent's id.
inline constexpr const char kParentIdKey[] = "__parent_id";

class DocStore {
 public:
  DocStore() = default;
  virtual ~DocStore() = default;
  DocStore(const DocStore&) = delete;
  DocStore& operator=(const DocStore&) = delete;

  // Stores each document under its id; a later pair replaces an earlier one
  // of the same id. Throws core::Error.
  void put(std::vector<std::pair<std::string, core::Document>> entries);
  // One entry per id, in the order of the ids: the stored document or
  // nothing. Throws core::Error.
  std::vector<std::optional<core::Document>> get(std::span<const std::string> ids);

 private:
  virtual void do_put(std::vector<std::pair<std::string, core::Document>> entries) = 0;
  virtual std::vector<std::optional<core::Document>> do_get(std::span<const std::string> ids) = 0;
};

class MemoryDocStore final : public DocStore {
 public:
  // The number of stored documents.
  std::size_t len() const;
  // Every stored document under its id, in no particular order (a pickle's content).
  std::vector<std::pair<std::string, core::Document>> entries() const;

 private:
  void do_put(std::vector<std::pair<std::string, core::Document>> entries) override;
  std::vector<std::optional<core::Document>> do_get(std::span<const std::string> ids) override;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, core::Document> documents_;
};

}  // namespace tarnwick::retrieval
