// The rank map built from an encoding's table, and the merges that look
// ranks up in it.
#include "byte_pair_merge.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <utility>

namespace tarnwick::tokenizers {

RankMap::RankMap(std::span<const std::uint32_t> bounds, const std::uint8_t* bytes, std::uint32_t rank_limit)
    : bounds_(bounds.data()), bytes_(bytes), rank_limit_(rank_limit) {
  // At most half full, so probe runs stay short.
  std::size_t capacity = std::bit_ceil(std::size_t{rank_limit} * 2 + 2);
  slots_.assign(capacity, kNoRank);
  mask_ = capacity - 1;
  for (std::uint32_t& rank : byte_ranks_) rank = kNoRank;
  pair_ranks_.assign(std::size_t{1} << 16, kNoRank);
  for (std::uint32_t rank = 0; rank < rank_limit; ++rank) {
    std::uint32_t begin = bounds[rank];
    std::uint32_t size = bounds[rank + 1] - begin;
    if (size == 0) continue;
    if (size == 1) byte_ranks_[bytes[begin]] = rank;
    if (size == 2) pair_ranks_[(std::size_t{bytes[begin]} << 8) | bytes[begin + 1]] = rank;
    std::size_t slot = hash(bytes + begin, size) & mask_;
    while (slots_[slot] != kNoRank) slot = (slot + 1) & mask_;
    slots_[slot] = rank;
  }
  for (std::uint32_t rank : byte_ranks_) {
    if (rank == kNoRank) {
      // The converter checks that every byte is a token; merging relies on it.
      std::fprintf(stderr, "tarnwick: a tokenizer table lacks a single-byte token\n");
      std::abort();
    }
  }
}

namespace {

// Pieces up to this size merge on the stack by repeated scans (quadratic, but
// with tiny constants); longer ones, such as long runs of white space or
// symbols, use a heap so that their cost stays n log n.
constexpr std::size_t kScanLimit = 128;

std::size_t merge_by_scan(const RankMap& ranks, const std::uint8_t* piece, std::size_t size,
                          std::vector<std::uint32_t>* tokens) {
  // Part i covers [starts[i], starts[i + 1]); pair_ranks[i] is the rank of
  // parts i and i + 1 joined.
  std::uint32_t starts[kScanLimit + 1];
  std::uint32_t pair_ranks[kScanLimit];
  std::size_t parts = size;
  for (std::size_t index = 0; index <= size; ++index) starts[index] = static_cast<std::uint32_t>(index);
  for (std::size_t index = 0; index + 1 < size; ++index) pair_ranks[index] = ranks.find(piece + index, 2);

  while (parts > 1) {
    std::uint32_t lowest = kNoRank;
    std::size_t at = 0;
    for (std::size_t index = 0; index + 1 < parts; ++index) {
      if (pair_ranks[index] < lowest) {
        lowest = pair_ranks[index];
        at = index;
      }
    }
    if (lowest == kNoRank) break;
    // Join parts `at` and `at + 1`.
    std::memmove(starts + at + 1, starts + at + 2, (parts - at - 1) * sizeof starts[0]);
    if (at + 3 <= parts) {
      std::memmove(pair_ranks + at + 1, pair_ranks + at + 2, (parts - at - 3) * sizeof pair_ranks[0]);
    }
    --parts;
    if (at + 1 < parts) pair_ranks[at] = ranks.find(piece + starts[at], starts[at + 2] - starts[at]);
    if (at > 0) pair_ranks[at - 1] = ranks.find(piece + starts[at - 1], starts[at + 1] - starts[at - 1]);
  }
  if (tokens != nullptr) {
    for (std::size_t index = 0; index < parts; ++index) {
      tokens->push_back(ranks.find(piece + starts[index], starts[index + 1] - starts[index]));
    }
  }
  return parts;
}

std::size_t merge_by_heap(const RankMap& ranks, const std::uint8_t* piece, std::size_t size,
                          std::vector<std::uint32_t>* tokens) {
  // A doubly linked list of parts, by start byte; end_of[s] is the end of the
  // part starting at s, or 0 once that part has been joined to its left.
  std::vector<std::uint32_t> end_of(size);
  std::vector<std::uint32_t> previous(size);
  std::vector<std::uint32_t> pair_rank(size, kNoRank);
  using Candidate = std::pair<std::uint32_t, std::uint32_t>;  // (rank, start): lowest rank, then leftmost
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  for (std::uint32_t start = 0; start < size; ++start) {
    end_of[start] = start + 1;
    previous[start] = start - 1;  // wraps for the first part, never read there
    if (start + 1 < size) {
      pair_rank[start] = ranks.find(piece + start, 2);
      if (pair_rank[start] != kNoRank) queue.emplace(pair_rank[start], start);
    }
  }
  auto update = [&](std::uint32_t start) {
    std::uint32_t middle = end_of[start];
    pair_rank[start] = middle < size ? ranks.find(piece + start, end_of[middle] - start) : kNoRank;
    if (pair_rank[start] != kNoRank) queue.emplace(pair_rank[start], start);
  };
  std::size_t parts = size;
  while (!queue.empty()) {
    auto [rank, start] = queue.top();
    queue.pop();
    // Skip entries left behind by earlier joins.
    if (end_of[start] == 0 || pair_rank[start] != rank) continue;
    std::uint32_t right = end_of[start];
    end_of[start] = end_of[right];
    end_of[right] = 0;
    if (end_of[start] < size) previous[end_of[start]] = start;
    --parts;
    update(start);
    if (start > 0) update(previous[start]);
  }
  if (tokens != nullptr) {
    for (std::uint32_t start = 0; start < size; start = end_of[start]) {
      tokens->push_back(ranks.find(piece + start, end_of[start] - start));
    }
  }
  return parts;
}

}  // namespace

std::size_t merge_piece(const RankMap& ranks, const std::uint8_t* piece, std::size_t size,
                        std::vector<std::uint32_t>* tokens) {
  std::uint32_t whole = ranks.find(piece, size);
  if (whole != kNoRank) {
    if (tokens != nullptr) tokens->push_back(whole);
    return 1;
  }
  if (size <= kScanLimit) return merge_by_scan(ranks, piece, size, tokens);
  return merge_by_heap(ranks, piece, size, tokens);
}

}  // namespace tarnwick::tokenizers
