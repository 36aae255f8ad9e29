#include "suffix_token_counts.hpp"

#include <algorithm>

#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tokenizers/token_count.hpp"
#include "unicode_classes.hpp"

namespace tarnwick::splitters::internal {
namespace {

// The least distance between two points where suffix counts are kept: the
// longer, the fewer pieces to count up front and the more to count per pass.
constexpr std::size_t kSyncStride = 256;
// A suffix is counted within its stretch, between two points, when this much
// of the stretch is left after its start and the stretch is twice as long.
constexpr std::size_t kLongStretchRest = 2048;

bool is_sync_point(char32_t before, char32_t after) noexcept {
  if (!is_letter_or_number(before) || is_letter_mark_or_number(after) || after == U'\'') return false;
  const bool may_be_in_special_token = before < 0x80 && (after == U'<' || after == U'|' || after == U'>' || after == U'_');
  return !may_be_in_special_token;
}

}  // namespace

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
// points.
//
// A long stretch without such a point (one letter repeated, random letters,
// digits, a pattern repeated, a long token of an encoded file) is counted
// against encodings of the stretch read once (see StretchTokenCounts): a
// suffix's own pieces and tokens soon meet theirs, and from there on they are
// the same.
SuffixTokenCounts::SuffixTokenCounts(std::string_view model, std::string_view text)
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

std::uint64_t SuffixTokenCounts::count(std::string_view part) const {
  // Without a tokenizer: one token per four bytes, rounded up.
  return encoding_ ? encoding_->count(part) : (part.size() + 3) / 4;
}

std::uint64_t SuffixTokenCounts::count_from(std::size_t start) const {
  if (const std::optional<std::uint64_t> tokens = count_in_stretch(start)) return *tokens;
  return count_through_sync_points(start);
}

std::optional<std::uint64_t> SuffixTokenCounts::count_in_stretch(std::size_t start) const {
  if (!encoding_) return std::nullopt;
  const auto next = std::lower_bound(sync_points_.begin(), sync_points_.end(), start);
  const std::size_t end = next == sync_points_.end() ? text_.size() : *next;
  const std::size_t begin = next == sync_points_.begin() ? 0 : *std::prev(next);
  if (end - start < kLongStretchRest || end - begin < 2 * kLongStretchRest) return std::nullopt;
  auto stretch = stretches_.find(begin);
  if (stretch == stretches_.end()) stretch = stretches_.try_emplace(begin, *encoding_, text_, begin, end).first;
  const std::optional<std::uint64_t> tokens = stretch->second.count_from(start);
  if (!tokens) return std::nullopt;
  return *tokens + (next == sync_points_.end() ? 0 : suffix_counts_[static_cast<std::size_t>(next - sync_points_.begin())]);
}

std::uint64_t SuffixTokenCounts::count_through_sync_points(std::size_t start) const {
  const auto next = std::lower_bound(sync_points_.begin(), sync_points_.end(), start);
  if (next == sync_points_.end()) return count(text_.substr(start));
  const auto index = static_cast<std::size_t>(next - sync_points_.begin());
  return count(text_.substr(start, *next - start)) + suffix_counts_[index];
}

}  // namespace tarnwick::splitters::internal
