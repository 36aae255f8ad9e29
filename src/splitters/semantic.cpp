/*
 * Groups sentences into chunks and cuts where the embeddings of neighbouring sentences lie far
 * apart. chunk splits the text into sentences, joins each with its neighbours into a window,
 * embeds the windows and measures the cosine distance between consecutive ones. The threshold is a
 * percentile of the distances of that same text, so it adapts to each document. Chunks of two or
 * more sentences are rebuilt with single spaces, so they are not exact slices of the input.
 */
#include "tarnwick/splitters/semantic.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/splitters/child_splitter.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/vectors/cosine.hpp"
#include "unicode_classes.hpp"

namespace tarnwick::splitters {

namespace {

constexpr float kSmallestDenominator = 1e-12F;

// A sentence iterator of this thread: building one reads ICU's rules, so
// each thread clones its own once from a prototype and keeps it.
icu::BreakIterator* sentence_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> built(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    // A failure is kept as null for the life of the thread and is not tried again; split_sentences
    // then takes its fallback.
    return U_SUCCESS(status) ? std::move(built) : nullptr;
  }();
  return iterator.get();
}

bool has_alphanumeric(std::string_view piece) noexcept {
  for (std::size_t at = 0; at < piece.size();) {
    const text::DecodedCodePoint decoded = text::decode_utf8_at(piece, at);
    if (internal::is_alphanumeric(decoded.code_point)) return true;
    at += decoded.length;
  }
  return false;
}

std::string join_sentences(std::span<const std::string> sentences) {
  std::string joined;
  for (const std::string& sentence : sentences) {
    if (!joined.empty()) joined.push_back(' ');
    joined += sentence;
  }
  return joined;
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  const auto keep = [&](std::string_view piece) {
    // Pieces without a letter or digit, such as "---", are dropped, so they take no part in the
    // windows or distances.
    if (!has_alphanumeric(piece)) return;
    piece = text::trim(piece);
    if (!piece.empty()) sentences.emplace_back(piece);
  };
  icu::BreakIterator* iterator = sentence_iterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = iterator == nullptr ? nullptr
                                     : utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (utext == nullptr || U_FAILURE(status)) {
    // ICU could not be set up: the whole text is one piece.
    if (utext != nullptr) utext_close(utext);
    keep(text);
    return sentences;
  }
  iterator->setText(utext, status);
  // Offsets into a UTF-8 text are byte offsets.
  std::int32_t begin = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
    keep(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    begin = end;
  }
  // Leave no pointer into `text` behind in the thread's iterator.
  UText* empty = utext_openUTF8(utext, "", 0, &status);
  // The iterator keeps its own shallow clone of the UText, so the handle can be closed right after
  // this call.
  iterator->setText(empty, status);
  utext_close(empty);
  return sentences;
}

std::vector<std::string> sentence_windows(std::span<const std::string> sentences, std::uint64_t buffer_size) {
  std::vector<std::string> windows;
  windows.reserve(sentences.size());
  const std::size_t count = sentences.size();
  for (std::size_t index = 0; index < count; ++index) {
    // Both bounds compare before they subtract or add, so a huge buffer_size cannot wrap. With 5
    // sentences and a buffer of 1, index 0 joins sentences 0-1, index 2 joins 1-3 and index 4
    // joins 3-4.
    const std::size_t low = index < buffer_size ? 0 : index - static_cast<std::size_t>(buffer_size);
    const std::size_t high = buffer_size >= count - index ? count : index + static_cast<std::size_t>(buffer_size) + 1;
    windows.push_back(join_sentences(sentences.subspan(low, high - low)));
  }
  return windows;
}

// Interpolates between the two nearest ranks. For 1, 2, 3, 4 and p = 75 the rank is 3 * 0.75 =
// 2.25, so the result is 0.25 * 4 + 0.75 * 3 = 3.25.
double percentile(std::span<const double> values, double p) {
  if (values.empty()) return 0.0;
  if (values.size() == 1) return values.front();
  std::vector<double> sorted(values.begin(), values.end());
  // NaN values sort last. A plain less-than is no valid ordering once NaN is among the values, and
  // std::sort would then be undefined.
  std::sort(sorted.begin(), sorted.end(), [](double left, double right) {
    if (std::isnan(left)) return false;
    if (std::isnan(right)) return true;
    return left < right;
  });
  p = std::clamp(p, 0.0, 100.0);
  const std::size_t last = sorted.size() - 1;
  const double rank = static_cast<double>(last) * (p / 100.0);
  // Casting NaN to an integer is undefined, so a NaN rank takes index 0; the fraction stays NaN
  // and carries it into the result.
  const std::size_t index = std::isnan(rank) ? 0 : std::min(static_cast<std::size_t>(std::floor(rank)), last);
  const double fraction = rank - static_cast<double>(index);
  return fraction * sorted[std::min(index + 1, last)] + (1 - fraction) * sorted[index];
}

double cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  if (a.empty() || b.empty()) return 1.0;
  const vectors::CosineTerms terms = vectors::cosine_terms(a, b);
  float denominator = std::sqrt(terms.squares_a) * std::sqrt(terms.squares_b);
  // The negated test also catches a NaN denominator. For an all-zero vector the dot product is 0,
  // so the distance becomes 1.
  if (!(denominator >= kSmallestDenominator)) denominator = kSmallestDenominator;
  // Rounding can push the ratio slightly past 1, which would give a negative distance without the
  // clamp.
  return 1.0 - static_cast<double>(std::clamp(terms.dot / denominator, -1.0F, 1.0F));
}

SemanticChunker::SemanticChunker(std::shared_ptr<core::Embeddings> embeddings, SemanticChunkerOptions options)
    : embeddings_(std::move(embeddings)), options_(options) {
  // A NaN percentile is kept: no distance compares greater than the resulting threshold, so chunk
  // returns one chunk.
  if (!std::isnan(options_.breakpoint_percentile)) {
    options_.breakpoint_percentile = std::clamp(options_.breakpoint_percentile, 0.0, 100.0);
  }
  options_.min_sentences_per_chunk = std::max<std::uint64_t>(options_.min_sentences_per_chunk, 1);
}

std::vector<std::string> SemanticChunker::chunk(std::string_view text) const {
  const std::vector<std::string> sentences = split_sentences(text);
  const std::size_t count = sentences.size();
  if (count < 2) {
    // With nothing to compare, the text is returned unchanged and untrimmed, without a call to
    // embeddings_.
    if (is_blank(text)) return {};
    return {std::string(text)};
  }
  const std::vector<std::string> windows = sentence_windows(sentences, options_.buffer_size);
  const std::vector<core::Embedding> vectors = embeddings_->embed_documents(windows);
  // The loop below indexes the vectors by sentence, so there must be exactly one for each window.
  if (vectors.size() != count) {
    throw core::Error::other(fmt::format("embeddings count mismatch: got {}, expected {}", vectors.size(), count));
  }
  std::vector<double> distances(count - 1);
  for (std::size_t index = 0; index + 1 < count; ++index) {
    distances[index] = cosine_distance(vectors[index], vectors[index + 1]);
  }
  // Two sentences give a single distance, which is its own threshold and cannot exceed it, so they
  // stay together.
  const double threshold = percentile(distances, options_.breakpoint_percentile);
  std::vector<std::string> chunks;
  std::size_t group_begin = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t held = index + 1 - group_begin;
    const bool is_last = index + 1 == count;
    // is_last must be tested first, since distances has no entry for the last sentence. The
    // minimum holds back cuts only, so the last group may be shorter. Distances 0.1, 0.9, 0.2 at
    // percentile 75 give a threshold of 0.55, so four sentences are cut after the second if the
    // minimum is 1 or 2.
    if (is_last || (distances[index] > threshold && held >= options_.min_sentences_per_chunk)) {
      chunks.push_back(join_sentences(std::span(sentences).subspan(group_begin, held)));
      group_begin = index + 1;
    }
  }
  return chunks;
}

std::vector<core::Document> SemanticChunker::split_documents(std::span<const core::Document> documents) const {
  std::vector<core::Document> children;
  for (const core::Document& parent : documents) {
    // Each parent is chunked by itself, so no chunk spans two documents.
    for (core::Document& child : children_of_chunks(parent, chunk(parent.content))) {
      children.push_back(std::move(child));
    }
  }
  return children;
}

}  // namespace tarnwick::splitters
