// What the GitHub and GitLab files loaders share once a listing is read: the
// path filters, the bound on a file reply, and reading a file's content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::loaders::services::repository_files {

// Whether a non-empty entry of `exclude_paths` occurs in `path`.
bool is_excluded(std::string_view path, const std::vector<std::string>& exclude_paths);
// Whether `path` (lowercased) ends with one of `extensions`; true when empty.
bool has_wanted_extension(std::string_view path, const std::vector<std::string>& extensions);

// The bound on a file reply: base64 takes 4/3 of the bytes and GitHub wraps
// its lines, so half again the largest file, plus room for the JSON around it.
std::size_t reply_bound(std::uint64_t max_file_size_bytes);

// The clients of one load: the tree listing keeps the client's general
// bound, file replies are bounded by reply_bound.
struct RepositoryClients {
  service::Client tree;
  service::Client files;
};
RepositoryClients make_clients(std::chrono::seconds timeout, std::string_view base_url, const std::string& user_agent,
                               std::uint64_t max_file_size_bytes, std::string_view token);

// The answer to a file request, or nullopt for a file passed over before its
// answer is read: 404, or a reply past the bound (a warning under `target`).
// Any other status outside 200 to 299 fails the load with
// "{failure_prefix} {path} {status}: {body}"; a body that is not JSON too.
std::optional<core::Json> fetch_file(const service::Client& client, std::string url, std::vector<http::Header> headers,
                                     const char* target, const std::string& path,
                                     std::string_view failure_prefix);

// A file's text from the `content` and `encoding` of a files answer: base64
// (the default) without white space, decoded strictly, which must be UTF-8;
// any other encoding the content as it is. Nullopt when the file is passed over.
std::optional<std::string> file_text(const std::string& content, const std::string* encoding);

}  // namespace tarnwick::loaders::services::repository_files
