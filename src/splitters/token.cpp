#include "tarnwick/splitters/token.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tokenizers/token_count.hpp"
#include "unicode_classes.hpp"

namespace tarnwick::splitters {

namespace {

// How many characters before a cut may be searched for a word boundary.
constexpr std::size_t kWordBoundaryReach = 33;
// The least distance between two points where suffix counts are kept: the
// longer, the fewer pieces to count up front and the more to count per pass.
constexpr std::size_t kSyncStride = 256;

// Token counts of a text's suffixes without tokenising each suffix again.
//
// A byte-pair encoding counts the pieces of its pre-tokeniser one by one, so
// a count splits at any point that every pre-tokenisation has as a piece
// boundary, wherever it started: the count of text[s:] is the count of
// text[s:q] plus the count of text[q:]. A letter or a number of any script
// followed by a character that is no letter, mark or number (a space, a
// punctuation mark of any script, a symbol) is such a point for every
// encoding known here: no piece holds a letter or number and a character of
// that kind after it, but for a contraction's apostrophe, which is left out.
// Special tokens are ASCII and hold no space: next to an ASCII letter or
// number, the characters they are made of ("<", "|", ">", "_") are left out
// too. The counts from a few such points to the end are summed once, and each
// suffix costs only the count of the text up to the next point, so that a
// split costs time in proportion to the text in every script that has such
// points (a single run of letters without one has none).
class SuffixTokenCounts {
 public:
  SuffixTokenCounts(std::string_view model, std::string_view text)
      : encoding_(tokenizers::tokenizer_for_model(model)), text_(text) {
    if (!encoding_) return;
    std::size_t last = 0;
    char32_t before = 0;
    for (std::size_t at = 0; at < text.size();) {
      const text::DecodedCodePoint decoded = text::decode_utf8_at(text, at);
      if (at >= last + kSyncStride && is_sync_point(before, decoded.code_point)) {
        sync_points_.push_back(at);
        last = at;
      }
      before = decoded.code_point;
      at += std::max<std::size_t>(decoded.length, 1);
    }
    suffix_counts_.resize(sync_points_.size());
    std::uint64_t total = 0;
    std::size_t end = text.size();
    for (std::size_t index = sync_points_.size(); index-- > 0;) {
      total += encoding_->count(text.substr(sync_points_[index], end - sync_points_[index]));
      suffix_counts_[index] = total;
      end = sync_points_[index];
    }
  }

  // Tokens of `part` alone.
  std::uint64_t count(std::string_view part) const {
    // Without a tokenizer: one token per four bytes, rounded up.
    return encoding_ ? encoding_->count(part) : (part.size() + 3) / 4;
  }

  // Tokens of text[start:].
  std::uint64_t count_from(std::size_t start) const {
    const auto next = std::lower_bound(sync_points_.begin(), sync_points_.end(), start);
    if (next == sync_points_.end()) return count(text_.substr(start));
    const auto index = static_cast<std::size_t>(next - sync_points_.begin());
    return count(text_.substr(start, *next - start)) + suffix_counts_[index];
  }

 private:
  static bool is_sync_point(char32_t before, char32_t after) noexcept {
    if (!internal::is_letter_or_number(before) || internal::is_letter_mark_or_number(after) || after == U'\'') {
      return false;
    }
    const bool may_be_in_special_token =
        before < 0x80 && (after == U'<' || after == U'|' || after == U'>' || after == U'_');
    return !may_be_in_special_token;
  }

  std::shared_ptr<const tokenizers::Encoding> encoding_;
  std::string_view text_;
  std::vector<std::size_t> sync_points_;     // ascending
  std::vector<std::uint64_t> suffix_counts_;  // tokens of text[sync_points_[i]:]
};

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
  const SuffixTokenCounts counts(model_, text);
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
