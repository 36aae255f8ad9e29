// The longest common subsequence of two trajectories, by the bit-parallel
// rule of Allison and Dix as Hyyrö wrote it for many words: one bit per step
// of the expected trajectory, a column of 64 steps advanced per word
// operation, so 30,000 steps against 30,000 cost about fourteen million word
// operations rather than nine hundred million cells. Long runs check the
// calling thread's cancel token every few hundred microseconds of work.
// Thread safety: pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::evaluation::detail {

// The length of the longest common subsequence of the two name sequences,
// names compared byte for byte. Throws runtime::Cancelled when the current
// cancel token is cancelled during a long run.
std::size_t common_subsequence_length(std::span<const std::string_view> actual,
                                      std::span<const std::string_view> expected);

// The same by the textbook table of two rows: the tests' oracle.
std::size_t common_subsequence_length_by_table(std::span<const std::string_view> actual,
                                               std::span<const std::string_view> expected);

}  // namespace tarnwick::evaluation::detail
