/*
 * Turns a directory into documents: it lists the regular files under a root, keeps those whose
 * relative path matches a glob, and picks a loader for a file by its extension. DirectoryFiles
 * does the listing when constructed and then loads single files by index, so DirectoryLoader::load
 * can run those loads in parallel. A failed file travels as a value in its LoadOutcome until load,
 * back on the calling side, throws it.
 */
#include "tarnwick/loaders/files/directory.hpp"

#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "confined_walk.hpp"
#include "glob.hpp"
#include "tarnwick/loaders/files/files.hpp"
#include "tarnwick/loaders/files/html_loader.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::files {

namespace {

// The part of the last component after its last ".", lower-cased (ASCII);
// none when the component has no ".", starts with its only one, or is "..".
std::optional<std::string> extension_of(std::string_view path) {
  // "a/notes.tar.GZ" gives "gz", while "a/.profile" and "a/" give none. "name." gives an empty
  // extension, which default_dispatcher matches to no loader.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return text::fold_ascii(extension);
}

// A root that already ends in "/" gets no second one: "/" and "a.md" give "/a.md".
std::string joined_path(const std::string& root, const std::string& relative) {
  if (root.empty()) return relative;
  if (root.back() == '/') return root + relative;
  return root + "/" + relative;
}

}  // namespace

// Null means that no loader handles the extension, and load_file turns it into an empty result.
// The comparisons can be exact because extension_of has already lower-cased the extension.
std::unique_ptr<Loader> default_dispatcher(std::string_view path) {
  const std::optional<std::string> extension = extension_of(path);
  if (!extension) return nullptr;
  std::string owned(path);
  if (*extension == "md" || *extension == "markdown") return std::make_unique<MarkdownLoader>(std::move(owned));
  if (*extension == "txt" || *extension == "text") return std::make_unique<TextLoader>(std::move(owned));
  if (*extension == "csv") return std::make_unique<CsvLoader>(std::move(owned), std::nullopt, ',', std::nullopt);
  if (*extension == "tsv") return std::make_unique<CsvLoader>(std::move(owned), std::nullopt, '\t', std::nullopt);
  if (*extension == "htm" || *extension == "html") {
    return std::make_unique<HtmlLoader>(std::move(owned), std::nullopt, true);
  }
  if (*extension == "json") return std::make_unique<JsonLoader>(std::move(owned), std::nullopt, std::nullopt);
  if (*extension == "jsonl" || *extension == "ndjson") {
    return std::make_unique<JsonLinesLoader>(std::move(owned), "content");
  }
  return nullptr;
}

DirectoryFiles::DirectoryFiles(const DirectoryLoader& loader)
    : follow_symlinks_(loader.follow_symlinks()), max_file_bytes_(loader.max_file_bytes()) {
  // The pattern is compiled before the root is opened, so a bad pattern is reported as a glob
  // error even when the root cannot be read.
  std::optional<GlobPattern> pattern;
  try {
    pattern.emplace(loader.glob());
  } catch (const GlobError& error) {
    throw LoaderError::glob(error.what());
  }
  std::vector<std::string> relatives;
  try {
    root_ = std::make_unique<ConfinedRoot>(loader.root());
    relatives = root_->regular_files(follow_symlinks_);
  } catch (const FileError& error) {
    throw LoaderError::io(error.what());
  }
  for (std::string& relative : relatives) {
    // The pattern sees the path relative to the root, not the joined one. A name that is not UTF-8
    // is passed over without an error.
    if (!text::is_valid_utf8(relative) || !pattern->matches(relative)) continue;
    // Has to be built before the next line moves `relative` away.
    std::string full = joined_path(loader.root(), relative);
    files_.push_back(File{std::move(relative), std::move(full)});
  }
}

// Defined here because destroying root_ needs ConfinedRoot to be a complete type.
DirectoryFiles::~DirectoryFiles() = default;

// The index must be below the number of files. LoaderErrors come back as values; other exceptions
// pass through.
LoadOutcome DirectoryFiles::load_file(std::size_t index) const {
  const File& file = files_[index];
  const std::unique_ptr<Loader> loader = default_dispatcher(file.full);
  if (!loader) return Documents();
  try {
    OpenFile opened;
    try {
      opened = root_->open(file.relative, follow_symlinks_);
    } catch (const FileError& error) {
      throw LoaderError::io(error.what());
    }
    // The size is taken from the opened file, the same one handed to the loader; a file of exactly
    // max_file_bytes_ is accepted.
    if (opened.size() > max_file_bytes_) {
      throw LoaderError::io(fmt::format("{}: {} bytes, more than max_file_bytes ({})", file.full, opened.size(),
                                        max_file_bytes_));
    }
    return loader->load_opened(opened);
  } catch (const LoaderError& error) {
    return error;
  }
}

Documents DirectoryLoader::load() const {
  const DirectoryFiles files(*this);
  std::vector<std::size_t> indices(files.size());
  for (std::size_t index = 0; index < indices.size(); ++index) indices[index] = index;
  std::vector<LoadOutcome> outcomes = runtime::parallel_map(std::span<const std::size_t>(indices), 1,
                                                            [&](std::size_t index) { return files.load_file(index); });
  Documents documents;
  for (LoadOutcome& outcome : outcomes) {
    // One failure discards the documents gathered so far; with several, the earliest in `outcomes`
    // is thrown.
    if (auto* error = std::get_if<LoaderError>(&outcome)) throw std::move(*error);
    for (core::Document& document : std::get<Documents>(outcome)) documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace tarnwick::loaders::files
