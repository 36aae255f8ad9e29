// The loader contract and its error. A loader is an immutable configuration
// record whose one operation, load, reads its source afresh and returns the
// source's documents in order, or throws one LoaderError; nothing is kept
// between loads and no partial list is ever returned.
//
// Thread-safety: a loader changes nothing when it loads, so any number of
// threads may load one loader at once, and a loader may move between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::loaders {

using Documents = std::vector<core::Document>;

// The seven variants, in their order; only the display text reaches users.
enum class LoaderErrorKind {
  kIo,       // "io: {}"
  kJson,     // "json: {}"
  kGlob,     // "glob: {}"
  kUtf8,     // "utf-8: {}"
  kHttp,     // "http: {}"
  kCsv,      // "csv: {}"
  kMessage,  // "{}": the loader's own text, no prefix
};

// The failure of a load. It renders its own text and wraps no other core
// error; deriving from the core error (with the display given whole) lets
// it cross into Python as RuntimeError with that text, like every operation
// failure.
class LoaderError : public core::Error {
 public:
  // `text` is the carried value's own text, written after the variant's prefix.
  LoaderError(LoaderErrorKind variant, std::string_view text);

  static LoaderError io(std::string_view text) { return {LoaderErrorKind::kIo, text}; }
  static LoaderError json(const core::JsonError& error) { return {LoaderErrorKind::kJson, error.what()}; }
  static LoaderError glob(std::string_view text) { return {LoaderErrorKind::kGlob, text}; }
  static LoaderError utf8(std::string_view text) { return {LoaderErrorKind::kUtf8, text}; }
  static LoaderError http(std::string_view text) { return {LoaderErrorKind::kHttp, text}; }
  static LoaderError csv(std::string_view text) { return {LoaderErrorKind::kCsv, text}; }
  static LoaderError message(std::string_view text) { return {LoaderErrorKind::kMessage, text}; }

  LoaderErrorKind variant() const noexcept { return variant_; }

 private:
  LoaderErrorKind variant_;
};

class OpenFile;

// The contract of the file loaders that the concurrent and directory loaders
// hold: text, markdown, JSON, JSON Lines, CSV and HTML. The other loaders
// have a load of the same form but are not held through it.
class Loader {
 public:
  Loader() = default;
  virtual ~Loader() = default;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The documents in source order, or throws LoaderError.
  virtual Documents load() const = 0;
  // The same from `file`, opened for this loader's path by a caller that
  // decides itself how files may be reached (the confined directory walk).
  virtual Documents load_opened(OpenFile& file) const = 0;
};

// The text a path is known by in ids and `source` metadata: the path as the
// caller wrote it, bytes that are not UTF-8 replaced by U+FFFD.
std::string source_text(std::string_view path);

}  // namespace tarnwick::loaders
