// The classes of `tarnwick.splitters`. Each object holds its native
// splitter by value and never changes, so one object serves any number of
// concurrent calls (every method borrows it shared). Arguments and results
// are converted with the interpreter lock held; every split runs with it
// released. `split_documents` splits the documents of one call on the
// data-parallel pool and returns the children in input order.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "binding/role.hpp"
#include "tarnwick/splitters/child_splitter.hpp"
#include "tarnwick/splitters/code.hpp"
#include "tarnwick/splitters/markdown.hpp"
#include "tarnwick/splitters/recursive.hpp"
#include "tarnwick/splitters/token.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::splitters {

namespace native = ::tarnwick::splitters;

inline constexpr const char kModule[] = "tarnwick.splitters";

// The splitters a parent-document retriever cuts its children with:
// RecursiveCharacterSplitter, MarkdownHeaderSplitter and HtmlHeaderSplitter.
// They are immutable, so sharing an object's native splitter equals copying
// its settings.
inline constexpr Role<std::shared_ptr<const native::ChildSplitter>> kChildSplitterRole{"child splitter", "ChildSplitter"};

// A language name, its ASCII letters lowered, to a language; ValueError
// "unknown language: '{}' (supported: ...)" for any other name.
native::Language parse_language(std::string_view name);

class RecursiveCharacterSplitter {
 public:
  static const ClassDef& definition();
  static RecursiveCharacterSplitter create(std::uint64_t chunk_size, std::uint64_t chunk_overlap);
  static RecursiveCharacterSplitter for_language(std::string_view language, std::uint64_t chunk_size,
                                                 std::uint64_t chunk_overlap);

  // Non-blank chunks only.
  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

  // The native splitter, shared with whoever holds it as a child splitter.
  const std::shared_ptr<const native::RecursiveCharacterSplitter>& splitter() const noexcept { return splitter_; }

 private:
  std::shared_ptr<const native::RecursiveCharacterSplitter> splitter_;
};

class CodeSplitter {
 public:
  static const ClassDef& definition();
  static CodeSplitter create(std::string_view language, std::uint64_t chunk_size, std::uint64_t chunk_overlap);

  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

 private:
  explicit CodeSplitter(native::CodeSplitter splitter) : splitter_(splitter) {}
  native::CodeSplitter splitter_;
};

class TokenTextSplitter {
 public:
  static const ClassDef& definition();
  static TokenTextSplitter create(std::uint64_t chunk_size, std::uint64_t chunk_overlap, std::string model);

  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

 private:
  explicit TokenTextSplitter(native::TokenTextSplitter splitter) : splitter_(std::move(splitter)) {}
  native::TokenTextSplitter splitter_;
};

class MarkdownHeaderSplitter {
 public:
  static const ClassDef& definition();
  static MarkdownHeaderSplitter create(std::uint8_t max_depth, bool strip_headers);

  std::vector<std::string> split_text(std::string_view text) const;
  Object split_documents(const List& docs) const;
  std::string repr() const;

  const std::shared_ptr<const native::MarkdownHeaderSplitter>& splitter() const noexcept { return splitter_; }

 private:
  std::shared_ptr<const native::MarkdownHeaderSplitter> splitter_;
};

}  // namespace tarnwick::py::splitters
