// Loading many files at once: the directory loader, the dispatcher that
// picks a file loader by extension, and concurrent loading of a list of
// file loaders.
//
// Thread-safety: every function here may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

// A new file loader for `path`, chosen by its extension (compared after ASCII
// lower-casing): md/markdown, txt/text, csv, tsv (tab-delimited), htm/html
// (boilerplate stripped), json, jsonl/ndjson; nullptr for any other
// extension or none. Reads nothing.
std::unique_ptr<Loader> default_dispatcher(std::string_view path);

// The documents of every file beneath `root` whose path relative to it
// matches `glob`, concatenated in walk order. Files are found by a walk that
// never leaves the root (links followed only with `follow_symlinks`, and
// only beneath it) and loaded on the data-parallel pool; after every file
// was loaded, the first failure in walk order is thrown. A root that cannot
// be opened as a directory is LoaderError::io; a pattern that does not
// compile LoaderError::glob, before anything is walked. A file larger than
// `max_file_bytes` (when it was opened) is not read: it fails as
// LoaderError::io naming the file and both sizes.
class DirectoryLoader final {
 public:
  // Generous: a text of a gigabyte is far beyond what a loader's documents
  // are for, while one sparse or runaway file no longer exhausts memory.
  static constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{1} << 30;

  DirectoryLoader(std::string root, std::string glob, bool follow_symlinks,
                  std::uint64_t max_file_bytes = kDefaultMaxFileBytes)
      : root_(std::move(root)),
        glob_(std::move(glob)),
        follow_symlinks_(follow_symlinks),
        max_file_bytes_(max_file_bytes) {}
  Documents load() const;

  const std::string& root() const noexcept { return root_; }
  const std::string& glob() const noexcept { return glob_; }
  bool follow_symlinks() const noexcept { return follow_symlinks_; }
  std::uint64_t max_file_bytes() const noexcept { return max_file_bytes_; }

 private:
  std::string root_;
  std::string glob_;
  bool follow_symlinks_;
  std::uint64_t max_file_bytes_;
};

// One loader's result: its documents or its error.
using LoadOutcome = std::variant<Documents, LoaderError>;

class ConfinedRoot;

// The files one load of a DirectoryLoader found, in walk order, to be
// loaded one by one on any threads: its load is every load_file, in order,
// with the first failure thrown. Holds the root's descriptor, so that every
// file is opened beneath the root the walk started from. Immutable once
// made; load_file may run on many threads at once.
class DirectoryFiles {
 public:
  // Compiles the pattern (LoaderError::glob) and walks the root
  // (LoaderError::io when it cannot be opened as a directory).
  explicit DirectoryFiles(const DirectoryLoader& loader);
  DirectoryFiles(const DirectoryFiles&) = delete;
  DirectoryFiles& operator=(const DirectoryFiles&) = delete;
  ~DirectoryFiles();

  std::size_t size() const noexcept { return files_.size(); }
  // Loads the file at `index` on this thread; a file no loader reads gives
  // no documents. REQUIRES: index < size().
  LoadOutcome load_file(std::size_t index) const;

 private:
  struct File {
    std::string relative;  // beneath the root, as opened
    std::string full;      // the root joined with it, as documents name it
  };
  std::unique_ptr<ConfinedRoot> root_;
  bool follow_symlinks_;
  std::uint64_t max_file_bytes_;
  std::vector<File> files_;
};

// Runs every loader's load on the shared runtime, each on a blocking worker,
// at most max(1, max_concurrency) at once (clamped to the semaphore's
// largest count), and returns one outcome per loader in input order once all
// have ended. A permit is taken before a load's task is started, so a long
// list never means as many threads. A load that throws anything but a
// LoaderError gives "loader task panicked: {what}" for its own slot alone.
// Never throws for a loader's failure.
std::vector<LoadOutcome> concurrent_load(std::vector<std::shared_ptr<const Loader>> loaders,
                                         std::uint64_t max_concurrency);

}  // namespace tarnwick::loaders::files
