// Text and markdown files: one document each, the text exactly as read.
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/loaders/files/files.hpp"

namespace tarnwick::loaders::files {

namespace {

// Both loaders build their document here: the content comes from the open file, while path is used
// only for the id and the "source" entry.
core::Document whole_file_document(const std::string& path, OpenFile& file) {
  core::Document document;
  document.content = read_text(file);
  // The id takes its copy first, because the move into the metadata leaves source unspecified.
  std::string source = source_text(path);
  document.id = source;
  document.metadata.emplace("source", core::Json(std::move(source)));
  return document;
}

}  // namespace

Documents TextLoader::load() const {
  OpenFile file = open_for_loader(path_);
  return load_opened(file);
}

Documents TextLoader::load_opened(OpenFile& file) const {
  Documents documents;
  documents.push_back(whole_file_document(path_, file));
  return documents;
}

Documents MarkdownLoader::load() const {
  OpenFile file = open_for_loader(path_);
  return load_opened(file);
}

Documents MarkdownLoader::load_opened(OpenFile& file) const {
  Documents documents;
  // The text is not parsed; the format entry is all that sets this document apart from a
  // TextLoader one.
  documents.push_back(whole_file_document(path_, file).with_metadata("format", core::Json("markdown")));
  return documents;
}

}  // namespace tarnwick::loaders::files
