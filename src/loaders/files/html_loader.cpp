/*
 * Turns one HTML page, given inline or as a file, into a single document. Both entry points only
 * choose the text and then share document_of, which derives the content, the source name and the
 * title from it. Inline HTML is tested first in both, so a file is read only when there is none.
 */
#include "tarnwick/loaders/files/html_loader.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/html/text.hpp"
#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::loaders::files {

namespace {

constexpr std::string_view kNoSourceText = "HtmlLoader: no source (neither path nor inline html)";
constexpr std::string_view kInlineSource = "<inline>";

}  // namespace

Documents HtmlLoader::load() const {
  if (html_) return document_of(*html_);
  if (!path_) throw LoaderError::message(kNoSourceText);
  return document_of(read_text_file(*path_));
}

Documents HtmlLoader::load_opened(OpenFile& file) const {
  if (html_) return document_of(*html_);
  return document_of(read_text(file));
}

Documents HtmlLoader::document_of(std::string_view html) const {
  core::Document document;
  std::string text = html::html_to_text(html, strip_boilerplate_);
  runtime::cancellation_point();
  document.content = html::decode_html_entities(text);
  runtime::cancellation_point();
  std::string source = path_ ? source_text(*path_) : std::string(kInlineSource);
  document.id = source;
  document.metadata.emplace("source", core::Json(std::move(source)));
  // The title is looked up in the original markup, not in the extracted text. A missing title and
  // an empty one alike leave the key out.
  if (std::optional<std::string> title = html::html_document_title(html); title && !title->empty()) {
    document.metadata.emplace("title", core::Json(std::move(*title)));
  }
  Documents documents;
  documents.push_back(std::move(document));
  return documents;
}

}  // namespace tarnwick::loaders::files
