// GoogleDriveLoader and GmailLoader.
#include <utility>

#include "loaders/hosted_arguments.hpp"
#include "loaders/hosted_loaders.hpp"

namespace tarnwick::py::loaders {

namespace {

constexpr std::string_view kGoogleDriveDoc =
    "Google Drive loader \u2014 pull files via the Drive REST API. OAuth2 Bearer auth\n"
    "(caller mints + refreshes the token externally).\n"
    "\n"
    "Google-native Docs, Sheets and Slides are exported to \"text/plain\" or\n"
    "\"text/csv\"; plain textual uploads are downloaded with \"alt=media\". Other\n"
    "files are skipped by default; `include_binaries=True` turns them into\n"
    "metadata-only Documents.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GoogleDriveLoader\n"
    "docs = GoogleDriveLoader(\n"
    "    access_token=\"ya29.a0Af...\",\n"
    "    folder_id=\"1AbCdEfGhIjK\",  # or query=\"name contains 'notes'\"\n"
    "    mime_types=[\"application/vnd.google-apps.document\", \"text/markdown\"],\n"
    "    max_files=200,\n"
    ").load()\n"
    "```";

constexpr std::string_view kGmailDoc =
    "Gmail loader \u2014 pull messages via the Gmail REST API. OAuth2 Bearer auth\n"
    "(caller mints + refreshes the token externally). Body extraction walks\n"
    "multipart payload, prefers `text/plain`, falls back to stripped HTML.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GmailLoader\n"
    "docs = GmailLoader(\n"
    "    access_token=\"ya29.a0Af...\",\n"
    "    query=\"from:alice@example.com after:2024/01/01\",\n"
    "    max_messages=50,\n"
    ").load()\n"
    "```";

// These two limits apply only when the caller leaves the argument out. An explicit None does not
// select them, as the create functions below show.
constexpr std::uint64_t kDriveMaxFiles = 500;
constexpr std::uint64_t kGmailMaxMessages = 100;

}  // namespace

Object GoogleDriveLoader::load() const { return load_documents(native); }
Object GmailLoader::load() const { return load_documents(native); }

// The signature writes `max_files=...` and not a number because leaving it out and passing None
// mean different things to create. The actual default is kDriveMaxFiles, so changing that constant
// needs no change here.
const ClassDef& GoogleDriveLoader::definition() {
  using Bind = py::Bind<GoogleDriveLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "GoogleDriveLoader", kGoogleDriveDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&GoogleDriveLoader::create>(
          "(access_token, folder_id=None, query=None, mime_types=None, include_binaries=False, max_files=..., "
          "base_url=None, timeout_s=30)",
          "(access_token: str, folder_id: str | None, query: str | None, mime_types: Sequence[str] | None, "
          "include_binaries: bool, max_files: int | None, base_url: str | None, timeout_s: int)"),
      Bind::method<&GoogleDriveLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Lists the Drive files the folder, query and MIME types select and returns one document dict per file: "
          "Google documents and presentations exported as text, spreadsheets as CSV, textual uploads downloaded; "
          "other files skipped, or metadata-only with `include_binaries`. Raises RuntimeError when a request fails "
          "or the service refuses it."),
      Bind::method<&aload<GoogleDriveLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// `max_files` is a nested optional to keep three cases apart: the outer level says whether the
// argument was given, the inner one whether it was a number or None.
GoogleDriveLoader GoogleDriveLoader::create(std::string access_token, std::optional<std::string> folder_id,
                                            std::optional<std::string> query,
                                            std::optional<std::vector<std::string>> mime_types,
                                            bool include_binaries,
                                            std::optional<std::optional<std::uint64_t>> max_files,
                                            std::optional<std::string> base_url, std::uint64_t timeout_s) {
  // The settings start with the defaults of their own type. Arguments that may be None are treated
  // in two ways below: some are assigned as optionals, so None is stored as no value, while others
  // overwrite the default only when given.
  native::services::GoogleDriveSettings settings;
  settings.timeout = whole_seconds_timeout(timeout_s);
  settings.access_token = std::move(access_token);
  settings.folder_id = std::move(folder_id);
  settings.query = std::move(query);
  // None keeps the default list of the settings, whereas an empty sequence replaces it with an
  // empty list; the two are different requests.
  if (mime_types) settings.mime_types = std::move(*mime_types);
  settings.include_binaries = include_binaries;
  // Left out, the limit is 500; None stores an empty optional; 20 stores 20. Zero is stored as 0
  // and not replaced by the default, since the test asks whether an argument was given and not
  // what its value is.
  settings.max_files = max_files ? *max_files : kDriveMaxFiles;
  // Assigned only when given, so that None leaves the base URL the settings came with.
  if (base_url) settings.base_url = std::move(*base_url);
  return {{std::make_shared<const native::services::GoogleDriveLoader>(std::move(settings))}};
}

// As with the Drive loader, `max_messages=...` stands for a default that create supplies.
// `user_id` has its default "me" in the signature itself, so create receives a plain string and
// needs no fallback for it.
const ClassDef& GmailLoader::definition() {
  using Bind = py::Bind<GmailLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "GmailLoader", kGmailDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&GmailLoader::create>(
          "(access_token, user_id=\"me\", query=None, include_body=True, max_messages=..., base_url=None, "
          "timeout_s=30)",
          "(access_token: str, user_id: str, query: str | None, include_body: bool, max_messages: int | None, "
          "base_url: str | None, timeout_s: int)"),
      Bind::method<&GmailLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Lists the messages of the mailbox that `query` selects and returns one document dict per message: "
          "the subject over its plain-text body (else the HTML body as text, else the snippet), with ids, headers "
          "and labels as metadata. Raises RuntimeError when a request fails or the service refuses it."),
      Bind::method<&aload<GmailLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

GmailLoader GmailLoader::create(std::string access_token, std::string user_id, std::optional<std::string> query,
                                bool include_body, std::optional<std::optional<std::uint64_t>> max_messages,
                                std::optional<std::string> base_url, std::uint64_t timeout_s) {
  native::services::GmailSettings settings;
  settings.timeout = whole_seconds_timeout(timeout_s);
  // The same three cases as for Drive files: left out gives 100, None an empty optional, and 5
  // gives 5.
  settings.max_messages = max_messages ? *max_messages : kGmailMaxMessages;
  settings.access_token = std::move(access_token);
  settings.user_id = std::move(user_id);
  if (base_url) settings.base_url = std::move(*base_url);
  // Stored as an optional, so None stays distinct from an empty query string.
  settings.query = std::move(query);
  settings.include_body = include_body;
  // The settings, access token included, move into a const native loader, and the class definition
  // offers no method to change them. A caller whose token has been renewed therefore makes a new
  // loader.
  return {{std::make_shared<const native::services::GmailLoader>(std::move(settings))}};
}

}  // namespace tarnwick::py::loaders
