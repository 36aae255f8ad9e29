// The ids the in-process stores and indexes give documents that come without
// one: a prefix and a number ("m3", "h0", "bm25_7"). The number counts every
// document ever added, so without deletes a document's generated id is its
// position; it only grows, and it skips ids still in use, so that after a
// delete no new document replaces or twins one still stored.
//
// Thread safety: none; the store calls it under its own write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::retrieval {

class GeneratedIds {
 public:
  explicit GeneratedIds(std::string prefix) : prefix_(std::move(prefix)) {}

  // The id of the next document added: `own` when it has one (even the empty
  // text), else the prefix and the next number whose id `is_used` denies.
  // Either way the count moves past this document.
  template <class IsUsed>
  std::string assign(const std::optional<std::string>& own, IsUsed&& is_used) {
    if (own.has_value()) {
      ++next_;
      return *own;
    }
    std::string id = numbered(next_++);
    while (is_used(std::string_view(id))) id = numbered(next_++);
    return id;
  }

  // How far the count has moved: a copy of the store (a pickle) starts its
  // own count there, so that it gives the ids the original would give next.
  std::uint64_t count() const noexcept { return next_; }
  void restore_count(std::uint64_t count) noexcept { next_ = count; }

 private:
  std::string numbered(std::uint64_t number) const { return prefix_ + std::to_string(number); }

  std::string prefix_;
  std::uint64_t next_ = 0;
};

}  // namespace tarnwick::retrieval
