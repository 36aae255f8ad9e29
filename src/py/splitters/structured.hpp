// The classes of `tarnwick.splitters` over structured text and meaning: the
// HTML header splitter, the JSON splitter and the semantic chunker (which
// borrows an embedder of `tarnwick.embeddings`). Same rules as
// splitters.hpp; the chunker's calls block on the embedder with the
// interpreter lock released, one document after another.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/splitters/html_header.hpp"
#include "tarnwick/splitters/json_splitter.hpp"
#include "tarnwick/splitters/semantic.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::splitters {

namespace native = ::tarnwick::splitters;

class HtmlHeaderSplitter {
 public:
  static const ClassDef& definition();
  static HtmlHeaderSplitter create(std::uint8_t max_depth, bool strip_headers);

  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

  const std::shared_ptr<const native::HtmlHeaderSplitter>& splitter() const noexcept { return splitter_; }

 private:
  std::shared_ptr<const native::HtmlHeaderSplitter> splitter_;
};

class JsonSplitter {
 public:
  static const ClassDef& definition();
  static JsonSplitter create(std::uint64_t max_chunk_size);

  std::vector<std::string> split_text(std::string_view text) const;
  std::string repr() const;

 private:
  explicit JsonSplitter(native::JsonSplitter splitter) : splitter_(splitter) {}
  native::JsonSplitter splitter_;
};

class SemanticChunker {
 public:
  static const ClassDef& definition();
  // TypeError "embeddings must be one of ..." unless `embeddings` is one of
  // the six embedder classes the chunker accepts.
  static SemanticChunker create(const Object& embeddings, std::uint64_t buffer_size, double breakpoint_percentile,
                                std::uint64_t min_sentences_per_chunk);

  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<const native::SemanticChunker> chunker_;
  SourceObjects sources_;  // the embedder object
};

}  // namespace tarnwick::py::splitters
