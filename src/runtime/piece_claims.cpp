#include <algorithm>

#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::runtime {

PieceClaims::PieceClaims(std::size_t count, std::size_t piece, std::size_t shares)
    : count_(count), piece_(piece), shares_(shares), cursors_(new Cursor[shares]) {
  const std::size_t pieces = (count + piece - 1) / piece;
  // Shares differ by one piece at most; with fewer pieces than shares, some
  // own none and their runners only take what others left.
  for (std::size_t share = 0; share < shares; ++share) {
    cursors_[share].next_piece.store(share * pieces / shares, std::memory_order_relaxed);
    cursors_[share].end_piece = (share + 1) * pieces / shares;
  }
}

bool PieceClaims::claim(std::size_t home, std::size_t& begin, std::size_t& end) noexcept {
  for (std::size_t step = 0; step < shares_; ++step) {
    Cursor& cursor = cursors_[(home + step) % shares_];
    // Read first: a share already taken costs no write to its line.
    if (cursor.next_piece.load(std::memory_order_relaxed) >= cursor.end_piece) continue;
    const std::size_t piece = cursor.next_piece.fetch_add(1, std::memory_order_relaxed);
    if (piece >= cursor.end_piece) continue;
    begin = piece * piece_;
    end = std::min(count_, begin + piece_);
    return true;
  }
  return false;
}

}  // namespace tarnwick::runtime
