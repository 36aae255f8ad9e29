// The HTML file loader: the plain text of one HTML file, or of an inline
// string, as one document with the page's title as metadata. It reads a
// local file like the other formats here, and the directory loader hands it
// ".html" and ".htm" files.
//
// Thread-safety: as every loader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

// One plain-text document from an HTML file or an inline string. Inline HTML
// wins when both are set (the path then only names the document); with
// neither, load fails with a message.
class HtmlLoader final : public Loader {
 public:
  HtmlLoader(std::optional<std::string> path, std::optional<std::string> html, bool strip_boilerplate)
      : path_(std::move(path)), html_(std::move(html)), strip_boilerplate_(strip_boilerplate) {}

  Documents load() const override;
  Documents load_opened(OpenFile& file) const override;

 private:
  Documents document_of(std::string_view html) const;

  std::optional<std::string> path_;
  std::optional<std::string> html_;
  bool strip_boilerplate_;
};

}  // namespace tarnwick::loaders::files
