// SlotIndex: the memory store's map from a document's id to its slot, as an
// open-addressing table of (hash, slot) cells that holds no copy of the ids:
// a cell's id is read from the entry its slot names.
//
// std::unordered_map keeps each id in a node of its own and reaches it
// through the node before it: an add of a batch of thousands paid two
// dependent cache misses and a node per id. Here a lookup reads one cell
// (usually) and, only when the hashes agree, the entry's id; the table grows
// by doubling and never holds more than half its cells.
//
// Thread-safety: none; the store calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::stores::memory {

class SlotIndex {
 public:
  std::size_t size() const noexcept { return size_; }

  // The slot stored under `id`, or nullopt. `id_of(slot)` gives the id of
  // the entry at a stored slot.
  template <class IdOf>
  std::optional<std::size_t> find(std::string_view id, IdOf&& id_of) const {
    if (cells_.empty()) return std::nullopt;
    const std::uint64_t hash = hash_of(id);
    for (std::size_t cell = hash & mask(); cells_[cell].slot_after != 0; cell = (cell + 1) & mask()) {
      const Cell& found = cells_[cell];
      if (found.hash == hash && id_of(found.slot_after - 1) == id) return found.slot_after - 1;
    }
    return std::nullopt;
  }

  // Stores `slot` under `id` unless the id is stored already; the slot
  // stored under it and whether it is the new one. `hash`: hash_of(id).
  template <class IdOf>
  std::pair<std::size_t, bool> try_emplace(std::string_view id, std::uint64_t hash, std::size_t slot, IdOf&& id_of) {
    reserve(size_ + 1);
    std::size_t cell = hash & mask();
    for (; cells_[cell].slot_after != 0; cell = (cell + 1) & mask()) {
      const Cell& found = cells_[cell];
      if (found.hash == hash && id_of(found.slot_after - 1) == id) return {found.slot_after - 1, false};
    }
    cells_[cell] = {hash, slot + 1};
    ++size_;
    return {slot, true};
  }

  // Starts loading the cell where the id of this hash is looked up first,
  // while the caller does other work: a batch asks a few documents ahead,
  // so that its lookups do not wait for memory one after another.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!cells_.empty()) __builtin_prefetch(&cells_[hash & mask()]);
  }

  static std::uint64_t hash_of(std::string_view id) noexcept { return std::hash<std::string_view>{}(id); }

  // Room for `count` ids in all (growing to at least twice the cells when
  // it grows): storing that many rehashes nothing.
  void reserve(std::size_t count);
  void clear() noexcept;

 private:
  struct Cell {
    std::uint64_t hash = 0;
    std::uint64_t slot_after = 0;  // the slot + 1; 0 marks an empty cell
  };

  std::size_t mask() const noexcept { return cells_.size() - 1; }

  std::vector<Cell> cells_;  // a power of two of them, or none
  std::size_t size_ = 0;
};

}  // namespace tarnwick::stores::memory
