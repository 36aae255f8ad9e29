// Byte-pair merging of one piece: start from single bytes and repeatedly join
// the adjacent pair whose joined bytes have the lowest rank (the leftmost
// such pair on a tie) until no adjacent pair forms a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rank_map.hpp"

namespace tarnwick::tokenizers {

// Merges the piece and returns its number of tokens; appends the tokens to
// `tokens` unless it is null. The piece must not be empty.
std::size_t merge_piece(const RankMap& ranks, const std::uint8_t* piece, std::size_t size,
                        std::vector<std::uint32_t>* tokens);

}  // namespace tarnwick::tokenizers
