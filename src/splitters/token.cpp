#include "tarnwick/splitters/token.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"
#include "suffix_token_counts.hpp"
#include "unicode_classes.hpp"

namespace tarnwick::splitters {

namespace {

// How many characters before a cut may be searched for a word boundary.
constexpr std::size_t kWordBoundaryReach = 33;

// A character estimate from a double: rounded down; negative and NaN give
// 0, values beyond the range the largest count.
std::size_t to_count(double estimate) noexcept {
  if (!(estimate > 0)) return 0;
  const double floored = std::floor(estimate);
  if (floored >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(floored);
}

std::size_t count_characters(std::string_view text) noexcept {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); at = text::next_boundary(text, at)) ++characters;
  return characters;
}

// The byte offset after the first `characters` characters (the end when fewer).
std::size_t offset_after_characters(std::string_view text, std::size_t characters) noexcept {
  std::size_t at = 0;
  for (; characters > 0 && at < text.size(); --characters) at = text::next_boundary(text, at);
  return at;
}

bool is_alphanumeric_at(std::string_view text, std::size_t at) noexcept {
  return internal::is_alphanumeric(text::decode_utf8_at(text, at).code_point);
}

// A cut inside `text` right after an alphanumeric character moves back to just
// after the nearest non-alphanumeric character among the 33 before it, unless
// that character opens the text.
std::size_t cut_at_word_boundary(std::string_view text, std::size_t cut) noexcept {
  if (cut == 0 || cut >= text.size()) return cut;
  std::size_t at = cut;
  if (!is_alphanumeric_at(text, text::previous_boundary(text, at))) return cut;
  for (std::size_t examined = 0; examined < kWordBoundaryReach && at > 0; ++examined) {
    const std::size_t character = text::previous_boundary(text, at);
    if (character > 0 && !is_alphanumeric_at(text, character)) return at;
    at = character;
  }
  return cut;
}

}  // namespace

TokenTextSplitter::TokenTextSplitter(std::string model, std::uint64_t chunk_size, std::uint64_t chunk_overlap)
    : model_(std::move(model)), sizes_(ChunkSizes::normalised(chunk_size, chunk_overlap)) {}

std::vector<std::string> TokenTextSplitter::split_text(std::string_view text) const {
  std::vector<std::string> chunks;
  if (text.empty()) return chunks;
  const internal::SuffixTokenCounts counts(model_, text);
  const std::size_t budget = sizes_.chunk_size;
  std::size_t start = 0;
  std::size_t covered = 0;  // where the chunks so far end
  std::size_t characters_left = count_characters(text);
  while (true) {
    const std::string_view remaining = text.substr(start);
    const std::uint64_t tokens = counts.count_from(start);
    if (tokens <= budget) {
      chunks.emplace_back(remaining);
      return chunks;
    }
    std::size_t estimate = to_count(static_cast<double>(characters_left) / static_cast<double>(tokens) *
                                    static_cast<double>(budget));
    estimate = std::clamp<std::size_t>(estimate, 1, characters_left);
    std::size_t cut = 0;
    while (true) {
      cut = offset_after_characters(remaining, estimate);
      const std::uint64_t fitted = counts.count(remaining.substr(0, cut));
      if (fitted <= budget) {
        cut = cut_at_word_boundary(remaining, cut);
        break;
      }
      const std::size_t shrunk =
          to_count(static_cast<double>(estimate) * (static_cast<double>(budget) / static_cast<double>(fitted)));
      estimate = std::min(shrunk, estimate - 1);
      if (estimate == 0) {
        // One character over the budget on its own: it is a chunk by itself
        // rather than the end of the splitting with the rest of the text lost.
        cut = text::next_boundary(remaining, 0);
        break;
      }
    }
    if (start + cut <= covered) {
      // Cut back to a word boundary, a chunk that starts inside the overlap
      // can end before the text already given: it would repeat old text and
      // add none. Start that chunk where the last one ended instead.
      characters_left -= count_characters(text.substr(start, covered - start));
      start = covered;
      continue;
    }
    chunks.emplace_back(remaining.substr(0, cut));
    covered = start + cut;
    if (cut >= remaining.size()) return chunks;
    const std::size_t overlap = sizes_.chunk_overlap;
    const std::size_t next =
        overlap != 0 && cut > overlap ? text::boundary_at_or_after(remaining, cut - overlap) : cut;
    characters_left -= count_characters(remaining.substr(0, next));
    start += next;
  }
}

}  // namespace tarnwick::splitters
