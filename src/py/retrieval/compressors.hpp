// The compressor classes of `tarnwick.retrieval` (LlmExtractCompressor,
// EmbeddingsFilterCompressor, PipelineCompressor), the retrievers that
// narrow a base's documents (ContextualCompressionRetriever,
// MaxMarginalRelevanceRetriever) and the document-selection functions
// (mmr_select, long_context_reorder, embedding_redundant_filter).
//
// A compressor object has only its constructor: it is used by handing it to
// a pipeline or a compression retriever (extract_compressor, extract.hpp),
// which take a new share of its native compressor.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "retrieval/retrieval.hpp"

namespace tarnwick::retrieval {
class Compressor;
}  // namespace tarnwick::retrieval

namespace tarnwick::py::retrieval {

inline constexpr Role<std::shared_ptr<tarnwick::retrieval::Compressor>> kCompressorRole{"compressor", "Compressor"};

// What every compressor class holds: its native compressor and the Python
// objects it was built over.
struct CompressorFrame {
  std::shared_ptr<tarnwick::retrieval::Compressor> native;
  SourceObjects sources;

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
};

struct LlmExtractCompressor : CompressorFrame {
  static const ClassDef& definition();
};

struct EmbeddingsFilterCompressor : CompressorFrame {
  static const ClassDef& definition();
};

struct PipelineCompressor : CompressorFrame {
  static const ClassDef& definition();
};

struct ContextualCompressionRetriever : RetrieverFrame {
  static const ClassDef& definition();
};

struct MaxMarginalRelevanceRetriever : RetrieverFrame {
  std::uint64_t fetch_k = 20;
  float lambda_mult = 0.5f;

  static const ClassDef& definition();
  std::string repr() const;
};

extern const FunctionEntry kMmrSelect;
extern const FunctionEntry kLongContextReorder;
extern const FunctionEntry kEmbeddingRedundantFilter;

}  // namespace tarnwick::py::retrieval
