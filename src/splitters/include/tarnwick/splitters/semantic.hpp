// The semantic chunker: cuts a text where its meaning shifts. The text is
// cut into sentences (the default sentence boundaries of Unicode text
// segmentation, ICU), each widened into a window with `buffer_size`
// neighbours on each side, all windows embedded in one call, and a break
// taken after a sentence whose window lies farther (cosine distance) from
// the next window than the `breakpoint_percentile`-th percentile of all such
// distances of the text, once the chunk holds `min_sentences_per_chunk`
// sentences. Chunks are the sentences between breaks joined by one space.
//
// Thread safety: immutable after construction; any number of calls may run
// at once, sharing the embedder. Calls block on the embedder only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::splitters {

// The sentences of `text`: the pieces between sentence boundaries that hold a
// letter or a number, trimmed of white space, in order.
std::vector<std::string> split_sentences(std::string_view text);

// Window i: the sentences from i - buffer_size to i + buffer_size (clipped
// to the list) joined by one space.
std::vector<std::string> sentence_windows(std::span<const std::string> sentences, std::uint64_t buffer_size);

// The p-th percentile (p clamped to 0..100) by linear interpolation between
// the neighbouring order statistics; 0 for no values. NaN values sort last.
double percentile(std::span<const double> values, double p);

// 1 - cosine similarity, accumulated in single precision in index order over
// the shorter width; a zero or empty vector is at distance 1 from anything.
double cosine_distance(std::span<const float> a, std::span<const float> b) noexcept;

struct SemanticChunkerOptions {
  std::uint64_t buffer_size = 1;             // neighbours on each side in a window; 0 allowed
  double breakpoint_percentile = 95.0;       // clamped to 0..100 (NaN kept: never breaks)
  std::uint64_t min_sentences_per_chunk = 1;  // raised to 1
};

class SemanticChunker {
 public:
  SemanticChunker(std::shared_ptr<core::Embeddings> embeddings, SemanticChunkerOptions options);

  const SemanticChunkerOptions& options() const noexcept { return options_; }

  // The chunks of `text`; a text of fewer than two sentences is its own
  // chunk (untouched) unless blank, with no embedder call. Throws the
  // embedder's core::Error unchanged, or Error::other "embeddings count
  // mismatch: got {}, expected {}".
  std::vector<std::string> chunk(std::string_view text) const;

  // The children of every document, one embedder call per document, one
  // after another; the first failure throws and nothing is returned.
  std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;

 private:
  std::shared_ptr<core::Embeddings> embeddings_;
  SemanticChunkerOptions options_;
};

}  // namespace tarnwick::splitters
