// The classes of `tarnwick.loaders` over hosted services that read with a
// token of the caller's: repository files (GitHub, GitLab), Google Drive,
// Gmail, Notion and Slack. Same pattern as every loader class (loaders.hpp):
// the constructor converts and stores, `load` runs with the lock released.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loaders/loaders.hpp"
#include "tarnwick/loaders/services/drive.hpp"
#include "tarnwick/loaders/services/gmail.hpp"
#include "tarnwick/loaders/services/notion.hpp"
#include "tarnwick/loaders/services/repository_files.hpp"
#include "tarnwick/loaders/services/slack.hpp"

namespace tarnwick::py::loaders {

// Gives Python six loaders for hosted services, each a thin shell around one native loader. A
// static factory receives the converted Python arguments and returns an object that holds its
// native loader through the const shared pointer inherited from LoaderObject, which is all that
// load_documents and aload need from it. The structs add no fields of their own, so what a load
// reads is settled when the object is made. Notion differs from the rest in having two named
// factories in place of create.
struct GithubFilesLoader : LoaderObject<native::services::GithubFilesLoader> {
  static const ClassDef& definition();
  Object load() const;
  // A doubly optional parameter keeps three cases apart: the outer level is empty when the
  // argument was omitted, the inner one when None was passed, and otherwise there is a value.
  // Flattening it to one level would lose the difference that given_or relies on to return the
  // default for the first case and raise TypeError for the second.
  static GithubFilesLoader create(std::string token, std::string owner, std::string repo,
                                  std::optional<std::optional<std::string>> ref,
                                  std::optional<std::vector<std::string>> extensions,
                                  std::optional<std::vector<std::string>> exclude_paths,
                                  std::optional<std::optional<std::uint64_t>> max_files,
                                  std::optional<std::optional<std::uint64_t>> max_file_size_bytes,
                                  std::optional<std::string> base_url, std::uint64_t timeout_s);
};

struct GitLabFilesLoader : LoaderObject<native::services::GitLabFilesLoader> {
  static const ClassDef& definition();
  Object load() const;
  // git_ref is a plain string, so it has to arrive filled in and cannot stand for None, unlike ref
  // of the GitHub factory. This is also the one factory here without a timeout_s.
  static GitLabFilesLoader create(std::string token, std::string project, std::optional<std::string> base_url,
                                  std::string git_ref, std::optional<std::vector<std::string>> extensions,
                                  std::optional<std::vector<std::string>> exclude_paths,
                                  std::optional<std::optional<std::uint64_t>> max_files,
                                  std::optional<std::optional<std::uint64_t>> max_file_size_bytes, bool oauth);
};

struct NotionLoader : LoaderObject<native::services::NotionLoader> {
  static const ClassDef& definition();
  Object load() const;
  static NotionLoader from_database(std::string api_key, std::string database_id, std::optional<std::string> base_url,
                                    std::optional<std::optional<std::uint64_t>> max_pages, std::uint64_t timeout_s);
  // max_pages has one optional level here but two in from_database, so this factory cannot tell an
  // omitted limit from an explicit None.
  static NotionLoader from_pages(std::string api_key, std::vector<std::string> page_ids,
                                 std::optional<std::string> base_url, std::optional<std::uint64_t> max_pages,
                                 std::uint64_t timeout_s);
};

struct SlackLoader : LoaderObject<native::services::SlackLoader> {
  static const ClassDef& definition();
  Object load() const;
  static SlackLoader create(std::string api_key, std::string channel_id, std::optional<std::string> base_url,
                            std::optional<std::optional<std::uint64_t>> max_messages, bool include_threads,
                            std::optional<std::string> oldest, std::optional<std::string> latest,
                            std::uint64_t timeout_s);
};

struct GoogleDriveLoader : LoaderObject<native::services::GoogleDriveLoader> {
  static const ClassDef& definition();
  Object load() const;
  // folder_id and query are independent optionals: the signature admits neither, either or both.
  static GoogleDriveLoader create(std::string access_token, std::optional<std::string> folder_id,
                                  std::optional<std::string> query, std::optional<std::vector<std::string>> mime_types,
                                  bool include_binaries, std::optional<std::optional<std::uint64_t>> max_files,
                                  std::optional<std::string> base_url, std::uint64_t timeout_s);
};

struct GmailLoader : LoaderObject<native::services::GmailLoader> {
  static const ClassDef& definition();
  Object load() const;
  static GmailLoader create(std::string access_token, std::string user_id, std::optional<std::string> query,
                            bool include_body, std::optional<std::optional<std::uint64_t>> max_messages,
                            std::optional<std::string> base_url, std::uint64_t timeout_s);
};

}  // namespace tarnwick::py::loaders
