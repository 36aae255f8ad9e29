// The child-splitter contract: one parent document in, the child documents
// that cover its text out, each numbered and pointing back at its parent.
// The recursive character, markdown-header and HTML-header splitters
// implement it; the parent-document retriever and the Python
// `split_documents` methods call it.
//
// Rules of every child (make_child):
// - metadata: a copy of the parent's, then "chunk_index" (its number from
//   0), then any header keys ("h1".."h6") of the splitter, then, when the
//   parent has an id, "source_id" (the parent id); each replaces a copied key
//   of the same name;
// - id: "{parent id}#{chunk_index}" when the parent has an id, else none;
// - score: none, whatever the parent's.
//
// Thread safety: implementations are immutable; any number of threads may
// split with one splitter at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/document.hpp"

namespace tarnwick::splitters {

// The headers that enclose a section, outermost first, levels strictly
// increasing: (level 1..6, header text).
using Breadcrumb = std::vector<std::pair<std::uint8_t, std::string>>;

// A header of `level` starts a section: every entry as deep or deeper
// leaves the breadcrumb, and the header is appended.
void enter_header(Breadcrumb& breadcrumb, std::uint8_t level, std::string title);

// Whether a chunk is empty or made only of Unicode White_Space characters.
bool is_blank(std::string_view chunk) noexcept;

// Child number `index` of `parent` holding `content`, by the rules above;
// `breadcrumb` adds its header keys.
core::Document make_child(const core::Document& parent, std::string content, std::size_t index,
                          const Breadcrumb& breadcrumb = {});

// Every chunk as a child, numbered in order (no blank test): the children of
// the splitters that only cut text (code, token, semantic).
std::vector<core::Document> children_of_chunks(const core::Document& parent, std::vector<std::string> chunks);

class ChildSplitter {
 public:
  ChildSplitter() = default;
  virtual ~ChildSplitter() = default;

  // The parent's children in chunk order; blank chunks are never children.
  // Never fails; never changes the splitter or the parent.
  virtual std::vector<core::Document> split_documents(const core::Document& parent) const = 0;

 protected:
  ChildSplitter(const ChildSplitter&) = default;
  ChildSplitter& operator=(const ChildSplitter&) = default;
};

}  // namespace tarnwick::splitters
