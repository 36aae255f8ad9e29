// The PDF loader: the text of a PDF file, one document per page or one for
// the whole file with the pages joined by form feeds. A page whose text
// cannot be extracted fails nothing: it is marked in the metadata.
//
// PDF files come from anywhere, so a load is bounded: files larger than
// kMaxPdfBytes are refused before parsing, so are files whose compressed
// (Flate) streams inflate past kMaxPdfStreamBytes each or kMaxPdfInflatedBytes
// in all, and a load that runs past kPdfDeadlineSeconds stops between pages.
// Every failure is "pdf load: {description}" (never an io error).
//
// Thread-safety: as every loader.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

inline constexpr std::uint64_t kMaxPdfBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxPdfStreamBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxPdfInflatedBytes = std::uint64_t{1} << 30;
inline constexpr unsigned kPdfDeadlineSeconds = 300;

class PdfLoader final {
 public:
  PdfLoader(std::string path, bool per_page) : path_(std::move(path)), per_page_(per_page) {}
  Documents load() const;

 private:
  std::string path_;
  bool per_page_;
};

}  // namespace tarnwick::loaders::files
