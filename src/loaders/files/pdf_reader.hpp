// The PDF reader the PDF loader asks for its three operations: load a
// document from bytes, count its pages, extract one page's text. It is
// PDFium (BSD-3-Clause/Apache-2.0), reached from pdf_reader.cpp alone, so
// that another reader can take its place by rewriting that one file.
//
// Text extraction rules (the reader's own): characters in PDFium's reading
// order, with the spaces and line breaks (LF) that the layout implies and no
// spacing for position; a hyphen that ends a line stays, followed by a line
// break, as printed; ligatures come out as the file's Unicode map gives them.
//
// Thread-safety: any thread may load and read documents at any time; the
// reader serialises its calls into the library (see pdf_reader.cpp).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct tarnwick_pdfium_document;

namespace tarnwick::loaders::files {

// A document the reader cannot load, in the reader's words.
class PdfReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PdfDocument {
 public:
  // Parses `bytes`, which are read in place and must outlive the document.
  // Throws PdfReadError.
  explicit PdfDocument(std::string_view bytes);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // 0 for a document without pages.
  int page_count() const;
  // The UTF-8 text of page `index` (from 0), or nullopt when the page cannot
  // be made or its text not extracted.
  std::optional<std::string> page_text(int index) const;

 private:
  tarnwick_pdfium_document* document_;
};

}  // namespace tarnwick::loaders::files
