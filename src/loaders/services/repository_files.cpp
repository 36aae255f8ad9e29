/*
 * Provides the steps for loading files from a repository: choosing paths, bounding and fetching a
 * file reply, and turning its content into text. A path is tested against exclusions and
 * extensions, the file client limits the reply size, and the fetched content is decoded. Files
 * that are missing, too large or not valid text come back as an empty optional, so one of them
 * need not end a load.
 */
#include "tarnwick/loaders/services/repository_files.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repository_filters.hpp"
#include "service_client.hpp"
#include "tarnwick/loaders/services/s3.hpp"
#include "tarnwick/text/base64.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

// Entries match anywhere in a path, not just at its start or end: "build/" excludes
// "src/build/a.c" and also "rebuild/a.c".
std::vector<std::string> default_exclude_paths() {
  return {"node_modules/", "vendor/", "target/", "dist/", "build/", ".git/", "__pycache__/", ".venv/",
          ".lock",         ".min.js", ".min.css"};
}

std::string strip_whitespace(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Goes by code point rather than by byte, so multi-byte white space is removed whole and other
    // characters keep all their bytes.
    const text::DecodedCodePoint unit = text::decode_utf8_at(text, at);
    if (!text::is_white_space(unit.code_point)) kept.append(text.substr(at, unit.length));
    at += unit.length;
  }
  return kept;
}

std::vector<std::string> normalized_extensions(std::vector<std::string> extensions) {
  for (std::string& extension : extensions) extension = S3Loader::normalized_extension(std::move(extension));
  return extensions;
}

namespace repository_files {

bool is_excluded(std::string_view path, const std::vector<std::string>& exclude_paths) {
  return std::any_of(exclude_paths.begin(), exclude_paths.end(), [&](const std::string& part) {
    // An empty entry has to be skipped, because find("") succeeds on any path and would exclude
    // them all.
    return !part.empty() && path.find(part) != std::string_view::npos;
  });
}

bool has_wanted_extension(std::string_view path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  // The path alone is lowered, so an extension given with capital letters would not match.
  // "src/Main.PY" matches ".py".
  const std::string lowered = text::fold_ascii(path);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& extension) { return lowered.ends_with(extension); });
}

std::size_t reply_bound(std::uint64_t max_file_size_bytes) {
  constexpr std::uint64_t kEnvelopeBytes = 64 * 1024;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max();
  // Returns the largest size when the sum below might overflow. Otherwise a limit of 1000000 gives
  // 1000000 + 500000 + 65536 = 1565536.
  if (max_file_size_bytes > (kLargest - kEnvelopeBytes) / 2) return static_cast<std::size_t>(kLargest);
  return static_cast<std::size_t>(max_file_size_bytes + max_file_size_bytes / 2 + kEnvelopeBytes);
}

RepositoryClients make_clients(std::chrono::seconds timeout, std::string_view base_url, const std::string& user_agent,
                               std::uint64_t max_file_size_bytes, std::string_view token) {
  return {make_client(timeout, base_url, token, user_agent),
          make_client(timeout, base_url, token, user_agent, reply_bound(max_file_size_bytes))};
}

std::optional<core::Json> fetch_file(const service::Client& client, std::string url, std::vector<http::Header> headers,
                                     const char* target, const std::string& path,
                                     std::string_view failure_prefix) {
  const http::Reply reply = get_reply(client, std::move(url), std::move(headers));
  // Tested before the status, so an oversized reply is skipped whatever its status and its body
  // never reaches the JSON parser.
  if (reply.is_body_over_limit) {
    TARNWICK_WARN(target, "file reply larger than max_file_size_bytes allows; skipping", {"path", path});
    return std::nullopt;
  }
  if (reply.status == 404) return std::nullopt;
  if (!service::is_success(reply.status)) client.fail_status(reply, refused_call(fmt::format("{} {} ", failure_prefix, path)));
  return read_json(reply);
}

std::optional<std::string> file_text(const std::string& content, const std::string* encoding) {
  if (encoding != nullptr && *encoding != "base64") return content;
  std::string bytes;
  // decode_base64 yields a true value on failure. White space is stripped first because the
  // decoding is strict: "aGVs\nbG8=" gives "hello".
  if (text::decode_base64(strip_whitespace(content), bytes)) return std::nullopt;
  // Binary files usually end here, as their bytes are seldom valid UTF-8.
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace repository_files

}  // namespace tarnwick::loaders::services
