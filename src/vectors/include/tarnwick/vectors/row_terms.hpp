// The terms of cosines between one query and vectors that lie row by row
// where their owner keeps them (rows of a matrix, vectors held one by one),
// read in place rather than copied into blocks first.
//
// Rows are taken eight at a time, transposed in registers, so that each SIMD
// lane sums one row's products in index order: with products and sums
// rounded apart (the build's -ffp-contract=off), each result has the bits of
// the plain scalar loop over that row, on any instruction set, and equals
// what VectorBlocks::terms gives for the same vectors.
//
// Thread-safety: a pure function; it reads the rows and the query only.
#pragma once

#include <span>

namespace tarnwick::vectors {

// For each row r, dots[r] = the dot product of rows[r] and `query`, and,
// unless `squares` is null, squares[r] = the sum of squares of rows[r], both
// over the first query.size() components, summed in index order.
// REQUIRES: every row holds at least query.size() components; dots (and
// squares) hold rows.size() floats.
void row_terms(std::span<const float> query, std::span<const float* const> rows, float* dots,
               float* squares) noexcept;

}  // namespace tarnwick::vectors
