// The DOCX loader: the running text of a word-processing document (the
// member "word/document.xml" of its ZIP archive) as one document, paragraph
// ends and <w:br/> as "\n", <w:tab/> as "\t". Headers, footers, notes and
// properties are not read.
//
// Files come from outside: the member is inflated under a size cap and a
// compression-ratio cap, and a document type or entity declaration is
// refused rather than expanded.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

class DocxLoader final {
 public:
  explicit DocxLoader(std::string path) : path_(std::move(path)) {}

  // One document (id and `source` the path), or throws LoaderError.
  Documents load() const;

 private:
  std::string path_;
};

// The text of a "word/document.xml" member; throws LoaderError with the
// "docx xml ..." texts. Exposed for the fuzz target of the XML walk.
std::string docx_text_of_document_xml(std::string_view xml);

}  // namespace tarnwick::loaders::files
