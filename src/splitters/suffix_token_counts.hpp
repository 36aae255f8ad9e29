// Token counts of a text's suffixes without tokenising each suffix again,
// for the token splitter, which asks for the count of all that is left
// before each chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "stretch_token_counts.hpp"
#include "tarnwick/tokenizers/encoding.hpp"

namespace tarnwick::splitters::internal {

class SuffixTokenCounts {
 public:
  // Counts with the tokenizer of `model`; with none, one token per four
  // bytes, rounded up. `text` must outlive this object.
  SuffixTokenCounts(std::string_view model, std::string_view text);

  // Tokens of `part` alone.
  std::uint64_t count(std::string_view part) const;

  // Tokens of text[start:].
  std::uint64_t count_from(std::size_t start) const;

 private:
  std::uint64_t count_through_sync_points(std::size_t start) const;
  // Tokens of text[start:] counted within the long stretch between two
  // points that holds `start`, when that is quicker than counting.
  std::optional<std::uint64_t> count_in_stretch(std::size_t start) const;

  std::shared_ptr<const tokenizers::Encoding> encoding_;
  std::string_view text_;
  std::vector<std::size_t> sync_points_;     // ascending
  std::vector<std::uint64_t> suffix_counts_;  // tokens of text[sync_points_[i]:]
  mutable std::map<std::size_t, StretchTokenCounts> stretches_;  // by where they begin; made lazily
};

}  // namespace tarnwick::splitters::internal
