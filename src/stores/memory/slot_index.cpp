/*
 * Grows and empties an open-addressing hash table with linear probing; a power-of-two size lets a
 * mask pick the cell.
 */
#include "tarnwick/stores/memory/slot_index.hpp"

#include <algorithm>
#include <bit>

namespace tarnwick::stores::memory {

void SlotIndex::reserve(std::size_t count) {
  if (2 * count <= cells_.size()) return;
  // With 16 cells, a count of 9 gives max(18, 32, 16), so 32.
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>({2 * count, 2 * cells_.size(), 16}));
  std::vector<Cell> cells(wanted);
  const std::size_t new_mask = wanted - 1;
  for (const Cell& cell : cells_) {
    // Zero in slot_after marks a free cell.
    if (cell.slot_after == 0) continue;
    std::size_t place = cell.hash & new_mask;
    while (cells[place].slot_after != 0) place = (place + 1) & new_mask;
    cells[place] = cell;
  }
  cells_ = std::move(cells);
}

void SlotIndex::clear() noexcept {
  // Capacity is kept for refilling.
  std::fill(cells_.begin(), cells_.end(), Cell{});
  size_ = 0;
}

}  // namespace tarnwick::stores::memory
