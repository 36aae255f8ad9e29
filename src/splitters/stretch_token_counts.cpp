#include "stretch_token_counts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace tarnwick::splitters::internal {
namespace {

// Encodings of the stretch from different starts, each read whole once: a
// text of period two or three needs one per phase, most text only one.
constexpr std::size_t kMaxReferences = 4;
// How far a suffix is followed, in pieces and bytes, before it must meet a
// reference; beyond that it is counted whole.
constexpr std::size_t kMaxPieces = 64;
constexpr std::size_t kMaxReach = 4096;
// Pieces from this length on are looked up rather than cut again.
constexpr std::size_t kLongPiece = 64;
// The lengths of text merged from a start inside a long piece while looking
// for a token boundary it shares with a reference.
constexpr std::array<std::size_t, 2> kWindows = {256, 2048};

// Whether `left` then `right` is how `encoding` merges the bytes of the two:
// then an encoding that ends in `left` and one that starts with `right`,
// joined, are the encoding of the two texts joined, when both are one piece.
bool are_compatible(const tokenizers::Encoding& encoding, std::uint32_t left, std::uint32_t right) {
  const std::optional<std::string_view> left_bytes = encoding.token_bytes(left);
  const std::optional<std::string_view> right_bytes = encoding.token_bytes(right);
  if (!left_bytes || !right_bytes) return false;
  std::string joined(*left_bytes);
  joined += *right_bytes;
  const std::vector<std::uint32_t> tokens = encoding.merge_piece_bytes(joined);
  return tokens.size() == 2 && tokens[0] == left && tokens[1] == right;
}

}  // namespace

// A suffix of the stretch is cut into the same pieces as the stretch read
// from an earlier start once the two meet at a piece boundary: the pieces
// after a boundary depend only on the text after it. Before that, the suffix
// is cut piece by piece, but for a long piece of the reference whose every
// suffix is a piece that ends with it, such as a run of letters: cutting it
// again from each start would cost time in proportion to its length. Inside a long piece the tokens meet too, a short way from
// the start as a rule: where the merges of a window from the start share a
// token boundary with the reference and the two tokens that meet there are
// compatible, every neighbouring pair of the joined tokens is compatible,
// which makes them the merges of the piece's suffix. A suffix that meets no
// reference within reach becomes a reference itself, up to a few of them.
StretchTokenCounts::StretchTokenCounts(const tokenizers::Encoding& encoding, std::string_view text,
                                       std::size_t begin, std::size_t end)
    : encoding_(encoding),
      text_(text),
      begin_(begin),
      end_(end),
      usable_(end - begin < std::numeric_limits<std::uint32_t>::max() &&
              text.substr(begin, end - begin).find("<|") == std::string_view::npos) {}

std::optional<std::uint64_t> StretchTokenCounts::count_from(std::size_t start) {
  if (!usable_) return std::nullopt;
  for (const Reference& reference : references_) {
    if (reference.anchor > start) continue;
    if (const std::optional<std::uint64_t> tokens = count_with(reference, start)) return tokens;
  }
  if (references_.size() >= kMaxReferences) return std::nullopt;
  std::optional<Reference> reference = read_reference(start);
  if (!reference) {
    usable_ = false;
    return std::nullopt;
  }
  references_.push_back(std::move(*reference));
  return references_.back().tokens.size();
}

std::optional<StretchTokenCounts::Reference> StretchTokenCounts::read_reference(std::size_t anchor) const {
  Reference reference;
  reference.anchor = anchor;
  for (std::size_t at = anchor; at < end_;) {
    const std::string_view piece = text_.substr(at, encoding_.first_piece_length(text_.substr(at, end_ - at)));
    std::size_t token_end = at;
    for (const std::uint32_t token : encoding_.merge_piece_bytes(piece)) {
      const std::optional<std::string_view> bytes = encoding_.token_bytes(token);
      if (!bytes) return std::nullopt;
      token_end += bytes->size();
      reference.tokens.push_back(token);
      reference.token_ends.push_back(static_cast<std::uint32_t>(token_end - begin_));
    }
    const std::size_t piece_end = at + piece.size();
    if (piece.empty() || token_end != piece_end) return std::nullopt;
    if (piece.size() >= kLongPiece && encoding_.suffixes_are_pieces(piece)) {
      reference.long_pieces.push_back(
          {static_cast<std::uint32_t>(at - begin_), static_cast<std::uint32_t>(piece_end - begin_)});
    }
    reference.piece_ends.push_back(static_cast<std::uint32_t>(piece_end - begin_));
    at = piece_end;
  }
  return reference;
}

std::uint64_t StretchTokenCounts::tokens_after(const Reference& reference, std::uint32_t offset) {
  const auto ends = std::lower_bound(reference.token_ends.begin(), reference.token_ends.end(), offset);
  return static_cast<std::uint64_t>(reference.token_ends.end() - ends) - 1;
}

std::optional<std::uint64_t> StretchTokenCounts::count_with(const Reference& reference, std::size_t start) const {
  std::uint64_t tokens = 0;
  std::size_t at = start;
  for (std::size_t pieces = 0;; ++pieces) {
    if (at == end_) return tokens;
    if (at == reference.anchor) return tokens + reference.tokens.size();
    const auto offset = static_cast<std::uint32_t>(at - begin_);
    if (std::binary_search(reference.piece_ends.begin(), reference.piece_ends.end(), offset)) {
      return tokens + tokens_after(reference, offset);
    }
    if (pieces == kMaxPieces || at - start > kMaxReach) return std::nullopt;
    // The piece of the reference that holds `at`, and whether the suffix's
    // piece from `at` is known to end where it ends.
    const auto holder = std::upper_bound(reference.piece_ends.begin(), reference.piece_ends.end(), offset);
    if (holder == reference.piece_ends.end()) return std::nullopt;
    const auto long_piece = std::upper_bound(reference.long_pieces.begin(), reference.long_pieces.end(), offset,
                                             [](std::uint32_t at_offset, const LongPiece& piece) {
                                               return at_offset < piece.end;
                                             });
    const bool in_long_piece = long_piece != reference.long_pieces.end() && long_piece->begin < offset;
    const std::size_t piece_end =
        in_long_piece ? begin_ + long_piece->end : at + encoding_.first_piece_length(text_.substr(at, end_ - at));
    std::optional<std::uint64_t> piece_tokens;
    if (piece_end - at > kWindows[0] && piece_end == begin_ + *holder) {
      piece_tokens = count_piece_by_sync(reference, at, piece_end);
    } else if (piece_end - at <= kMaxReach) {
      piece_tokens = encoding_.merge_piece_bytes(text_.substr(at, piece_end - at)).size();
    }
    if (!piece_tokens) return std::nullopt;
    tokens += *piece_tokens;
    at = piece_end;
  }
}

std::optional<std::uint64_t> StretchTokenCounts::count_piece_by_sync(const Reference& reference, std::size_t start,
                                                                     std::size_t piece_end) const {
  const auto last = std::lower_bound(reference.token_ends.begin(), reference.token_ends.end(),
                                     static_cast<std::uint32_t>(piece_end - begin_));
  for (const std::size_t window : kWindows) {
    const std::size_t stop = std::min(piece_end, start + window);
    const std::vector<std::uint32_t> merged = encoding_.merge_piece_bytes(text_.substr(start, stop - start));
    if (stop == piece_end) return merged.size();
    auto shared = std::upper_bound(reference.token_ends.begin(), reference.token_ends.end(),
                                   static_cast<std::uint32_t>(start - begin_));
    std::size_t token_end = start;
    // The last token of the window may differ from the piece's: it is never joined.
    for (std::size_t index = 0; index + 1 < merged.size(); ++index) {
      const std::optional<std::string_view> bytes = encoding_.token_bytes(merged[index]);
      if (!bytes) return std::nullopt;
      token_end += bytes->size();
      const auto offset = static_cast<std::uint32_t>(token_end - begin_);
      while (shared != last && *shared < offset) ++shared;
      if (shared == last || *shared != offset) continue;
      const auto next = static_cast<std::size_t>(shared - reference.token_ends.begin()) + 1;
      if (are_compatible(encoding_, merged[index], reference.tokens[next])) {
        return index + 1 + static_cast<std::uint64_t>(last - shared);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::splitters::internal
