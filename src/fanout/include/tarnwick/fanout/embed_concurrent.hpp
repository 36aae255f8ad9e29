// Embedding a long list of texts with one embedder in chunks, several chunks
// at a time, the vectors joined back in the order of the texts.
//
//   auto vectors = embed_documents_concurrent(embedder, std::move(texts), 1024, 4);
//
// All or nothing: the first chunk that fails ends the call with its error and
// cancels the chunks still waiting or running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::fanout {

// The largest concurrency accepted: the permit count of the kit's semaphore.
inline constexpr std::uint64_t kMaxEmbedConcurrency = (std::uint64_t{1} << 61) - 1;

// Cuts `texts` into consecutive chunks of `chunk_size` texts (0: one chunk of
// all of them) and embeds each with embedder->embed_documents on the shared
// runtime, at most max(max_concurrency, 1) chunks at once, started in chunk
// order. Returns the vectors in the order of the texts; no texts returns an
// empty list without calling the embedder. Each task gets its own copy of its
// chunk; the caller's cancel token cancels every chunk.
//
// Throws core::Error: the failing chunk's own error (the first to be
// collected), "embed task join: {}" for a chunk that ended without a result,
// "embed_documents_concurrent: chunk {} expected {} embeddings, got {}" when
// a chunk's count of vectors differs from its number of texts (the rest are
// cancelled), and invalid input for a
// max_concurrency above kMaxEmbedConcurrency (refused before any chunk starts).
std::vector<core::Embedding> embed_documents_concurrent(std::shared_ptr<core::Embeddings> embedder,
                                                        std::vector<std::string> texts, std::uint64_t chunk_size,
                                                        std::uint64_t max_concurrency);

}  // namespace tarnwick::fanout
