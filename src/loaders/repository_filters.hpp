// What the GitHub and GitLab files loaders share once a listing is read: the
// path filters, the bound on a file reply, and reading a file's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::loaders::repository_files {

// Whether a non-empty entry of `exclude_paths` occurs in `path`.
bool is_excluded(std::string_view path, const std::vector<std::string>& exclude_paths);
// Whether `path` (lowercased) ends with one of `extensions`; true when empty.
bool has_wanted_extension(std::string_view path, const std::vector<std::string>& extensions);

// The bound on a file reply: base64 takes 4/3 of the bytes and GitHub wraps
// its lines, so half again the largest file, plus room for the JSON around it.
std::size_t reply_bound(std::uint64_t max_file_size_bytes);

// A file's text from the `content` and `encoding` of a files answer: base64
// (the default) without white space, decoded strictly, which must be UTF-8;
// any other encoding the content as it is. Nullopt when the file is passed over.
std::optional<std::string> file_text(const std::string& content, const std::string* encoding);

}  // namespace tarnwick::loaders::repository_files
