// GithubFilesLoader and GitLabFilesLoader.
#include <algorithm>
#include <utility>

#include "loaders/hosted_arguments.hpp"
#include "loaders/hosted_loaders.hpp"

namespace tarnwick::py::loaders {

namespace {

// Exposes the GitHub and GitLab repository file loaders to Python, and holds the timeout
// conversion that other loaders here use too. Each create() starts from default-constructed native
// settings, overwrites what the caller gave, and freezes the result in a shared const native
// loader. load() passes that loader to load_documents, where the listing and fetching begin.
// Because the defaults live partly in the settings types and partly here, an omitted argument may
// be filled from either place.
constexpr std::string_view kGithubFilesDoc =
    "GitHub files loader \u2014 walk a repo tree and pull file contents for\n"
    "code-RAG / docs-RAG. Complements `GithubIssuesLoader`.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GithubFilesLoader\n"
    "docs = GithubFilesLoader(\n"
    "    token=\"ghp_xxx\", owner=\"acme\", repo=\"app\", ref=\"main\",\n"
    "    extensions=[\".rs\", \".md\"],\n"
    "    max_files=500, max_file_size_bytes=1024 * 1024,\n"
    ").load()\n"
    "```";

constexpr std::string_view kGitLabFilesDoc =
    "GitLab files loader \u2014 parallel to `GithubFilesLoader` for code-RAG over\n"
    "self-hosted GitLab repositories.\n"
    "\n"
    "- Walks the repository tree, fetches each blob and returns one Document per file.\n"
    "- Auth: the `PRIVATE-TOKEN` header by default (a personal access token);\n"
    "  `oauth=True` sends the token as `Authorization: Bearer` instead.\n"
    "- `extensions` is an allow-list of file endings.\n"
    "- `exclude_paths` is a substring block-list; the defaults skip node_modules/,\n"
    "  vendor/, target/, lock files and minified files.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GitLabFilesLoader\n"
    "docs = GitLabFilesLoader(\n"
    "    token=\"glpat-xxx\", project=\"12345\", git_ref=\"main\",\n"
    "    extensions=[\".rs\", \".md\"], max_files=100,\n"
    ").load()\n"
    "```";

// Shared by both file loaders for an omitted max_files. It is kept apart from the settings types'
// own defaults, which this value overrides.
constexpr std::uint64_t kDefaultMaxFiles = 500;

}  // namespace

// Turns a caller's count of seconds into a chrono duration, capped at 2^40. Thus 30 stays 30,
// while 2^64-1 becomes 1,099,511,627,776. Without the cap, that largest input would turn into -1
// in a signed 64-bit count. The cap is applied while the value is still unsigned, which is why min
// names std::uint64_t.
std::chrono::seconds whole_seconds_timeout(std::uint64_t timeout_s) {
  // Zero is refused rather than read as "no timeout"; the Python caller sees a ValueError while
  // the loader is being built, not at load().
  if (timeout_s == 0) throw PendingError(PyExc_ValueError, "timeout_s must be at least 1");
  // Seconds beyond what a duration holds are as good as no bound.
  return std::chrono::seconds(std::min<std::uint64_t>(timeout_s, std::uint64_t{1} << 40));
}

// The const member function only reads the shared loader, so load() may be called again on the
// same object with the same settings.
Object GithubFilesLoader::load() const { return load_documents(native); }
Object GitLabFilesLoader::load() const { return load_documents(native); }

const ClassDef& GithubFilesLoader::definition() {
  using Bind = py::Bind<GithubFilesLoader>;
  // The names in the signature text follow the parameter order of create(). Keep the two in step
  // when adding an argument.
  static const ClassDef definition = Bind::class_def(kModule, "GithubFilesLoader", kGithubFilesDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&GithubFilesLoader::create>(
          "(token, owner, repo, ref=..., extensions=None, exclude_paths=None, max_files=..., "
          "max_file_size_bytes=..., base_url=None, timeout_s=30)",
          "(token: str, owner: str, repo: str, ref: str | None, extensions: Sequence[str] | None, exclude_paths: "
          "Sequence[str] | None, max_files: int | None, max_file_size_bytes: int | None, base_url: str | None, "
          "timeout_s: int)"),
      Bind::method<&GithubFilesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Lists the repository's tree at the ref and returns one document dict per text file that passes the "
          "filters, in tree order. Files that are not UTF-8, missing or too large are skipped; raises RuntimeError "
          "when a request fails or the service refuses it."),
      Bind::method<&aload<GithubFilesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Arguments with two optional layers tell "left out" from an explicit None; those with one layer
// treat both alike.
GithubFilesLoader GithubFilesLoader::create(std::string token, std::string owner, std::string repo,
                                            std::optional<std::optional<std::string>> ref,
                                            std::optional<std::vector<std::string>> extensions,
                                            std::optional<std::vector<std::string>> exclude_paths,
                                            std::optional<std::optional<std::uint64_t>> max_files,
                                            std::optional<std::optional<std::uint64_t>> max_file_size_bytes,
                                            std::optional<std::string> base_url, std::uint64_t timeout_s) {
  native::services::GithubFilesSettings settings;
  settings.token = std::move(token);
  settings.owner = std::move(owner);
  settings.repo = std::move(repo);
  // settings.ref still holds its initial value when it is passed as the fallback, so no earlier
  // line may write to it.
  settings.ref = given_or(std::move(ref), "ref", settings.ref);
  // Given endings go through normalized_extensions before they are stored, as in the GitLab
  // loader, so both treat a caller's list the same way. When omitted, the settings keep their
  // initial list.
  if (extensions) settings.extensions = native::services::normalized_extensions(std::move(*extensions));
  // Replaces the initial list rather than adding to it. A caller who passes one path loses the
  // built-in entries, and an empty list clears them all.
  if (exclude_paths) settings.exclude_paths = std::move(*exclude_paths);
  // Omitted gives 500, None gives an empty limit, and 20 gives 20.
  settings.max_files = max_files ? *max_files : kDefaultMaxFiles;
  settings.max_file_size_bytes =
      given_or(std::move(max_file_size_bytes), "max_file_size_bytes", settings.max_file_size_bytes);
  if (base_url) settings.base_url = std::move(*base_url);
  // Checked last here, after the other arguments are stored. A throw still leaves nothing behind,
  // since the settings are a local that unwinding destroys.
  settings.timeout = whole_seconds_timeout(timeout_s);
  return {{std::make_shared<const native::services::GithubFilesLoader>(std::move(settings))}};
}

const ClassDef& GitLabFilesLoader::definition() {
  using Bind = py::Bind<GitLabFilesLoader>;
  // No timeout_s appears in this signature, and base_url is third, where GithubFilesLoader has it
  // ninth. Positional calls cannot be carried over from one to the other.
  static const ClassDef definition = Bind::class_def(kModule, "GitLabFilesLoader", kGitLabFilesDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&GitLabFilesLoader::create>(
          "(token, project, base_url=None, git_ref=\"main\", extensions=None, exclude_paths=None, max_files=..., "
          "max_file_size_bytes=..., oauth=False)",
          "(token: str, project: str, base_url: str | None, git_ref: str, extensions: Sequence[str] | None, "
          "exclude_paths: Sequence[str] | None, max_files: int | None, max_file_size_bytes: int | None, oauth: bool)"),
      Bind::method<&GitLabFilesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Lists the project's tree at the ref and returns one document dict per text file that passes the "
          "filters, in tree order. Files that are not UTF-8, missing or too large are skipped; raises RuntimeError "
          "when a request fails or the service refuses it."),
      Bind::method<&aload<GitLabFilesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Follows the GitHub version, but git_ref is a plain string: its default "main" stands in the
// signature, so there is no omitted or None case to resolve.
GitLabFilesLoader GitLabFilesLoader::create(std::string token, std::string project,
                                            std::optional<std::string> base_url, std::string git_ref,
                                            std::optional<std::vector<std::string>> extensions,
                                            std::optional<std::vector<std::string>> exclude_paths,
                                            std::optional<std::optional<std::uint64_t>> max_files,
                                            std::optional<std::optional<std::uint64_t>> max_file_size_bytes,
                                            bool oauth) {
  native::services::GitLabFilesSettings settings;
  settings.token = std::move(token);
  settings.project = std::move(project);
  if (base_url) settings.base_url = std::move(*base_url);
  settings.git_ref = std::move(git_ref);
  if (extensions) settings.extensions = native::services::normalized_extensions(std::move(*extensions));
  // As with GitHub, a given list takes the place of the default block-list; callers who want the
  // defaults as well must repeat them.
  if (exclude_paths) settings.exclude_paths = std::move(*exclude_paths);
  settings.max_files = max_files ? *max_files : kDefaultMaxFiles;
  // The fallback is the settings' own initial size, so this file holds no second copy of that
  // number.
  settings.max_file_size_bytes =
      given_or(std::move(max_file_size_bytes), "max_file_size_bytes", settings.max_file_size_bytes);
  // Only the choice is stored here; the token itself is kept without any header prefix.
  settings.oauth = oauth;
  return {{std::make_shared<const native::services::GitLabFilesLoader>(std::move(settings))}};
}

}  // namespace tarnwick::py::loaders
