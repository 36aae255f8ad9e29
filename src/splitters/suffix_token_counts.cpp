#include "suffix_token_counts.hpp"

#include <algorithm>
#include <string>

#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tokenizers/token_count.hpp"
#include "unicode_classes.hpp"

namespace tarnwick::splitters::internal {
namespace {

// The least distance between two points where suffix counts are kept: the
// longer, the fewer pieces to count up front and the more to count per pass.
constexpr std::size_t kSyncStride = 256;
// Letters per block of a run; a run is long from four blocks on.
constexpr std::size_t kBlockLetters = 256;
constexpr std::size_t kLongRunBlocks = 4;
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
// A run of one letter repeated has no such point inside it: from any start
// within it, it is one piece that ends where the run's piece ends. There the
// merges themselves split: the encoding of a piece is the encoding of its
// first part followed by the encoding of the rest exactly when the two tokens
// that meet are compatible, that is when the two alone encode as themselves
// (every other neighbouring pair is, inside an encoding). Cut into blocks of
// equal length from the start on, the encoding of a suffix is that of one
// block for each whole block but the last, then that of the rest, which is
// less than two blocks of the run and what follows it up to the next point
// above: the block's own junction is checked once per run, the rest's once
// per start. Where a junction is not compatible, the suffix is counted whole.
//
// Any other long stretch without such a point (random letters, digits, a
// pattern repeated, a long token of an encoded file) is counted against
// encodings of the stretch read once (see StretchTokenCounts): a suffix's own
// pieces and tokens soon meet theirs, and from there on they are the same.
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
  find_letter_runs();
}

std::uint64_t SuffixTokenCounts::count(std::string_view part) const {
  // Without a tokenizer: one token per four bytes, rounded up.
  return encoding_ ? encoding_->count(part) : (part.size() + 3) / 4;
}

std::uint64_t SuffixTokenCounts::count_from(std::size_t start) const {
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), start,
                                      [](std::size_t at, const LetterRun& run) { return at < run.begin; });
  if (after != runs_.begin() && start < std::prev(after)->end) {
    if (const std::optional<std::uint64_t> tokens = count_in_run(*std::prev(after), start)) return *tokens;
  }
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

void SuffixTokenCounts::find_letter_runs() {
  for (std::size_t at = 0; at < text_.size();) {
    const text::DecodedCodePoint decoded = text::decode_utf8_at(text_, at);
    const std::size_t length = std::max<std::size_t>(decoded.length, 1);
    std::size_t end = at + length;
    if (is_letter(decoded.code_point)) {
      const std::string_view letter = text_.substr(at, length);
      while (text_.substr(end, length) == letter) end += length;
      if ((end - at) / length >= kBlockLetters * kLongRunBlocks) {
        runs_.push_back(LetterRun{.begin = at, .end = end, .letter = letter, .block_bytes = kBlockLetters * length});
      }
    }
    at = end;
  }
}

void SuffixTokenCounts::read_run(LetterRun& run) const {
  run.state = LetterRun::State::kUnusable;
  std::string block_text;
  block_text.reserve(run.block_bytes);
  while (block_text.size() < run.block_bytes) block_text += run.letter;
  const std::vector<std::uint32_t> block = encoding_->encode_ordinary(block_text);
  // The run must be one piece of the pre-tokeniser, as a block of it is.
  if (block.empty() || block != encoding_->merge_piece_bytes(block_text)) return;
  if (!are_compatible(*encoding_, block.back(), block.front())) return;
  run.block_tokens = block.size();
  run.block_first = block.front();
  run.block_last = block.back();
  run.state = LetterRun::State::kUsable;
}

std::optional<std::uint64_t> SuffixTokenCounts::count_in_run(LetterRun& run, std::size_t start) const {
  if ((run.end - start) % run.letter.size() != 0) return std::nullopt;
  const std::size_t whole_blocks = (run.end - start) / run.block_bytes;
  if (whole_blocks < 2) return std::nullopt;
  if (run.state == LetterRun::State::kUnread) read_run(run);
  if (run.state != LetterRun::State::kUsable) return std::nullopt;
  const std::size_t blocks = whole_blocks - 1;
  const std::size_t rest = start + blocks * run.block_bytes;
  const auto next = std::lower_bound(sync_points_.begin(), sync_points_.end(), rest);
  const std::size_t rest_end = next == sync_points_.end() ? text_.size() : *next;
  const std::vector<std::uint32_t> tail = encoding_->encode(text_.substr(rest, rest_end - rest));
  if (tail.empty() || !are_compatible(*encoding_, run.block_last, tail.front())) return std::nullopt;
  const std::uint64_t after = next == sync_points_.end() ? 0 : suffix_counts_[next - sync_points_.begin()];
  return blocks * run.block_tokens + tail.size() + after;
}

}  // namespace tarnwick::splitters::internal
