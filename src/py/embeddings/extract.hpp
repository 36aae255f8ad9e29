// The one way a binding takes an embedder from Python: any object of the
// classes of `tarnwick.embeddings` gives a new share of its native embedder,
// which the receiver keeps as long as it likes (the Python object may go).
//
//   std::shared_ptr<core::Embeddings> embedder = embeddings::extract_embeddings(object.get());
//
// Take the argument as an Object and call this in the body: its TypeError
// carries no "argument '...': " prefix.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/role.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::py::embeddings {

// Every class of the module yields its native embedder in kEmbedderRole. The
// ones that call a model or a function themselves, rather than decorating
// other embedders, also do in kPlainEmbedderRole: they are what a cache
// wraps and what the retrievers index with.
inline constexpr Role<std::shared_ptr<core::Embeddings>> kEmbedderRole{"embedder", "Embedder"};
inline constexpr Role<std::shared_ptr<core::Embeddings>> kPlainEmbedderRole{"plain embedder", "PlainEmbedder"};
// The plain embedders the semantic chunker takes: every one but JinaEmbeddings.
inline constexpr Role<std::shared_ptr<core::Embeddings>> kChunkingEmbedderRole{"chunking embedder", "ChunkingEmbedder"};

// Takes any class of the module (kEmbedderRole); an object of none of them
// throws the TypeError "expected a tarnwick embeddings class (...)" (a
// PendingError). Never blocks. REQUIRES: the interpreter lock.
std::shared_ptr<core::Embeddings> extract_embeddings(PyObject* object);

// The same, with a new reference to `object`: a native holder of the
// embedder that keeps `object` alive adds both to its SourceObjects
// (hidden_references.hpp), so that cycles through what the embedder keeps are
// collected.
struct ExtractedEmbeddings {
  std::shared_ptr<core::Embeddings> embedder;
  PyRef source;
};
ExtractedEmbeddings extract_embeddings_with_source(PyObject* object);

}  // namespace tarnwick::py::embeddings
