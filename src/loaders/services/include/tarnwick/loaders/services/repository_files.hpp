// The repository files loaders: the text files of one GitHub repository or
// GitLab project at one ref, one document per file, in tree order.
//
// GitHub: one request lists the whole tree (git trees API, recursive), then
// one request per file that passes the filters (contents API). GitLab: the
// tree in pages of 100, then one request per blob (files API). A file body
// is base64 (white space removed, decoded strictly) and must be UTF-8; a
// file that is not, that answers 404, or whose reply outgrows about 4/3 of
// `max_file_size_bytes` (skipped with a warning event) is passed over
// without counting towards `max_files`.
//
// Every configured name (owner, repo, ref, project) goes into the URLs one
// percent-encoded path segment at a time, its slashes kept; a "." or ".."
// segment is refused, and a listed path holding one is skipped with a
// warning. The token travels only in a credential header, no redirect is
// followed, and failure texts quote at most 1 KiB of a body, token redacted.
// A tree the service reports as truncated (GitHub) or that keeps paging
// (GitLab, stopped at 1,000 pages) is noted by a warning event (targets
// "tarnwick_loaders::github_files", "tarnwick_loaders::gitlab_files").
//
// Thread-safety: as every loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

// "node_modules/", "vendor/", "target/", "dist/", "build/", ".git/",
// "__pycache__/", ".venv/", ".lock", ".min.js", ".min.css": blocked wherever
// they occur in a path (a plain substring test, so "rebuild/x.rs" too).
std::vector<std::string> default_exclude_paths();

// `text` without its Unicode White_Space characters.
std::string strip_whitespace(std::string_view text);

// Extension entries as the filters compare them: lowercased (ASCII), with a
// leading "." added when missing ("RS" and ".rs" both give ".rs").
std::vector<std::string> normalized_extensions(std::vector<std::string> extensions);

struct GithubFilesSettings {
  std::string token;  // sent as a bearer token
  std::string owner;
  std::string repo;
  std::string ref = "main";
  std::vector<std::string> extensions;  // normalised; empty: every file
  std::vector<std::string> exclude_paths = default_exclude_paths();
  std::optional<std::uint64_t> max_files = 500;  // none: no limit; 0 behaves as 1
  std::uint64_t max_file_size_bytes = 1048576;
  std::string base_url = "https://api.github.com";
  std::chrono::seconds timeout{30};
};

class GithubFilesLoader final {
 public:
  explicit GithubFilesLoader(GithubFilesSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GithubFilesSettings settings_;
};

struct GitLabFilesSettings {
  std::string token;
  std::string project;  // numeric id or path
  std::string base_url = "https://gitlab.com/api/v4";
  std::string git_ref = "main";
  std::vector<std::string> extensions;  // normalised; empty: every file
  std::vector<std::string> exclude_paths = default_exclude_paths();
  std::optional<std::uint64_t> max_files = 500;  // none: no limit; 0 behaves as 1
  std::uint64_t max_file_size_bytes = 1048576;
  bool oauth = false;  // true: bearer token; false: the PRIVATE-TOKEN header
  std::chrono::seconds timeout{30};
};

class GitLabFilesLoader final {
 public:
  explicit GitLabFilesLoader(GitLabFilesSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  GitLabFilesSettings settings_;
};

}  // namespace tarnwick::loaders::services
