// GithubIssuesLoader, GitLabIssuesLoader, LinearIssuesLoader,
// JiraIssuesLoader and ConfluenceLoader.
#include "loaders/service_loaders.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "loaders/loaders.hpp"

namespace tarnwick::py::loaders {

namespace {

namespace native = tarnwick::loaders;

// Exposes the issue loaders for GitHub, GitLab, Linear and Jira, and the Confluence page loader,
// to Python. Each factory resolves omitted arguments, fills a native settings struct and wraps a
// shared const native loader, which load() later passes to load_documents. Jira and Confluence
// reduce their two ways of signing in to one finished authorization header before the settings are
// built, so the native side gets a single string. Bad credential combinations and zero timeouts
// therefore fail while the object is being made, ahead of any load().
constexpr std::uint64_t kDefaultLimit = 1000;

// Pull requests count towards max_issues as well, because the issue list returns both kinds and
// the filtering suggested here happens after loading.
constexpr std::string_view kGithubIssuesDoc =
    "GitHub Issues loader \u2014 pull issues + PRs from a repo via the GitHub REST\n"
    "API.\n"
    "\n"
    "The service's issue list returns pull requests as well as issues, so both\n"
    "are loaded; each document says which it is in `metadata[\"is_pull_request\"]`\n"
    "(\"true\" or \"false\"). Filter afterwards to keep only one kind.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GithubIssuesLoader\n"
    "docs = GithubIssuesLoader(\n"
    "    \"ghp_...\", owner=\"acme\", repo=\"app\", state=\"open\",\n"
    "    include_comments=True, labels=[\"bug\", \"p1\"],\n"
    ").load()\n"
    "```";

constexpr std::string_view kGitlabIssuesDoc =
    "GitLab issues loader. Parallel to GithubIssuesLoader for the 4th\n"
    "major dev platform (after GitHub, Linear, Jira).\n"
    "\n"
    "`project` is either a numeric ID (`\"12345\"`) or a URL-encoded\n"
    "path (`\"group%2Fsubgroup%2Fmyproject\"`).\n"
    "\n"
    "Auth: PRIVATE-TOKEN header (PAT) by default; pass `oauth=True` to\n"
    "use Authorization: Bearer (OAuth tokens). A self-hosted instance is\n"
    "reached by giving `base_url` as its API root, ending in \"/api/v4\".\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import GitLabIssuesLoader\n"
    "loader = GitLabIssuesLoader(\"glpat-...\", project=\"12345\", state=\"opened\", include_notes=True)\n"
    "docs = loader.load()\n"
    "```";

// The class's doc text stays empty, as the other signature-only classes'. What
// a reader needs to know lives in the stubs (the stub_doc row of its table):
// it searches through POST /rest/api/3/search, which Jira Data Center and
// Server sites serve and Jira Cloud has retired.
constexpr std::string_view kJiraIssuesDoc = "";

constexpr std::string_view kConfluenceDoc =
    "Confluence loader \u2014 pull pages from a Confluence space via REST API.\n"
    "Supports BOTH Cloud (Basic email+token) and Server/DC (Bearer Personal\n"
    "Access Token) auth.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import ConfluenceLoader\n"
    "# Cloud:\n"
    "docs = ConfluenceLoader.from_space_cloud(\n"
    "    base_url=\"https://example.atlassian.net\", email=\"me@example.com\",\n"
    "    api_token=\"...\", space_key=\"ENG\",\n"
    ").load()\n"
    "# Server/DC:\n"
    "docs = ConfluenceLoader.from_space_bearer(\n"
    "    base_url=\"https://wiki.example.com\", token=\"...\", space_key=\"ENG\",\n"
    ").load()\n"
    "```";

// One message covers every bad combination, including half a pair such as email without api_token.
constexpr std::string_view kJiraCredentials =
    "JiraIssuesLoader: pass either (email, api_token) for Cloud OR (bearer_token) for Data Center \u2014 not both, "
    "not neither";

// Resolves a limit whose signature default is `...`. Left out, it becomes 1000; an explicit None
// passes through as an empty limit; 25 stays 25 and 0 stays 0, since presence is tested and not
// the number. Use it only where Python callers must be able to tell None from an omitted argument.
std::optional<std::uint64_t> limit_of(const OmittableLimit& limit) { return limit ? *limit : kDefaultLimit; }

// Common end of the four Confluence factories. By this point the source says whether a space or
// listed pages are wanted, the limit is resolved, and auth_header is the complete header value
// including its scheme, so nothing here depends on which factory was called.
ConfluenceLoader confluence(native::services::ConfluenceSource source, std::optional<std::uint64_t> max_pages,
                            std::string base_url, std::string auth_header, std::uint64_t timeout_s) {
  // Designated initializers must follow the order in which the settings type declares its fields,
  // and they are evaluated in that order. The timeout comes last, so a zero timeout_s throws after
  // the other values have been moved; they are destroyed on the way out.
  native::services::ConfluenceSettings settings{.source = std::move(source),
                                      .max_pages = max_pages,
                                      .base_url = std::move(base_url),
                                      .auth_header = std::move(auth_header),
                                      .timeout = whole_seconds_timeout(timeout_s)};
  return {std::make_shared<const native::services::ConfluenceLoader>(std::move(settings))};
}

}  // namespace

// Here `native` is the member that holds the loader, not the namespace alias declared above; an
// argument has to be an expression, so the alias could not be meant.
Object GithubIssuesLoader::load() const { return load_documents(native); }
Object GitLabIssuesLoader::load() const { return load_documents(native); }
Object LinearIssuesLoader::load() const { return load_documents(native); }
Object JiraIssuesLoader::load() const { return load_documents(native); }
Object ConfluenceLoader::load() const { return load_documents(native); }

const ClassDef& GithubIssuesLoader::definition() {
  using Bind = py::Bind<GithubIssuesLoader>;
  // A function-local static is initialised once even if several threads make the first call
  // together; the others wait until it is complete.
  static const ClassDef definition = Bind::class_def(kModule, "GithubIssuesLoader", kGithubIssuesDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&GithubIssuesLoader::create>(
          "(token, owner, repo, state=\"all\", include_comments=False, labels=None, max_issues=..., base_url=None, "
          "timeout_s=30)",
          "(token: str, owner: str, repo: str, state: Literal[\"open\", \"closed\", \"all\"], include_comments: bool, "
          "labels: Sequence[str] | None, max_issues: int | None, base_url: str | None, timeout_s: int)"),
      Bind::method<&GithubIssuesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the repository's issues and pull requests, page by page, and returns one document dict per "
          "item (\"{owner}/{repo}#{number}\"), with its comments when `include_comments`. Raises RuntimeError when "
          "a request fails or the service refuses it."),
      Bind::method<&aload<GithubIssuesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// The required strings are moved in as given. Of the rest, labels and base_url leave the settings'
// initial values alone when absent, while max_issues always gets a resolved limit.
GithubIssuesLoader GithubIssuesLoader::create(std::string token, std::string owner, std::string repo,
                                              std::string state, bool include_comments,
                                              std::optional<std::vector<std::string>> labels,
                                              OmittableLimit max_issues, std::optional<std::string> base_url,
                                              std::uint64_t timeout_s) {
  native::services::GithubIssuesSettings settings;
  // First, so that timeout_s=0 raises ValueError before any other work is done.
  settings.timeout = whole_seconds_timeout(timeout_s);
  settings.token = std::move(token);
  settings.owner = std::move(owner);
  settings.repo = std::move(repo);
  settings.state = std::move(state);
  settings.include_comments = include_comments;
  // An empty list from the caller is still a given list and replaces the initial value; only None
  // or an omitted argument skips this line.
  if (labels) settings.labels = std::move(*labels);
  // Overwrites the settings' initial limit in every case, so the default seen from Python is the
  // 1000 above, whatever the native type starts with.
  settings.max_issues = limit_of(max_issues);
  if (base_url) settings.base_url = std::move(*base_url);
  // The settings are moved into the loader and must not be read after this point.
  return {std::make_shared<const native::services::GithubIssuesLoader>(std::move(settings))};
}

const ClassDef& GitLabIssuesLoader::definition() {
  using Bind = py::Bind<GitLabIssuesLoader>;
  // base_url is the third argument here but the eighth in GithubIssuesLoader, so reordering either
  // signature would break positional callers.
  static const ClassDef definition = Bind::class_def(kModule, "GitLabIssuesLoader", kGitlabIssuesDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&GitLabIssuesLoader::create>(
          "(token, project, base_url=None, state=\"all\", include_notes=False, labels=None, max_issues=..., "
          "oauth=False)",
          "(token: str, project: str, base_url: str | None, state: Literal[\"opened\", \"closed\", \"all\"], "
          "include_notes: bool, labels: Sequence[str] | None, max_issues: int | None, oauth: bool)"),
      Bind::method<&GitLabIssuesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the project's issues, page by page, and returns one document dict per issue "
          "(\"{project}#{iid}\"), with its notes when `include_notes`. Raises RuntimeError when a request fails or "
          "the service refuses it."),
      Bind::method<&aload<GitLabIssuesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Takes no timeout_s, and so has no zero-timeout error to raise, unlike the other issue loaders in
// this file.
GitLabIssuesLoader GitLabIssuesLoader::create(std::string token, std::string project,
                                              std::optional<std::string> base_url, std::string state,
                                              bool include_notes, std::optional<std::vector<std::string>> labels,
                                              OmittableLimit max_issues, bool oauth) {
  native::services::GitLabIssuesSettings settings;
  settings.token = std::move(token);
  settings.project = std::move(project);
  // A self-hosted caller's value replaces the whole API root; nothing is appended to it here,
  // which is why the doc text asks for the "/api/v4" ending.
  if (base_url) settings.base_url = std::move(*base_url);
  settings.state = std::move(state);
  settings.include_notes = include_notes;
  if (labels) settings.labels = std::move(*labels);
  // The same three cases as for GitHub: omitted is 1000, None is an empty limit, a number is
  // itself.
  settings.max_issues = limit_of(max_issues);
  // Passed on as a flag beside the bare token, in contrast to Jira and Confluence, whose header
  // text is put together in this file.
  settings.oauth = oauth;
  return {std::make_shared<const native::services::GitLabIssuesLoader>(std::move(settings))};
}

const ClassDef& LinearIssuesLoader::definition() {
  using Bind = py::Bind<LinearIssuesLoader>;
  // max_issues=500 is written out in the signature, unlike the `...` of the GitHub and GitLab
  // loaders, because None is not accepted and there is no third case to signal. At 50 issues a
  // page, that default takes up to ten pages.
  static const ClassDef definition = Bind::class_def(kModule, "LinearIssuesLoader", "", {
      Bind::stub_doc(
          "Loads the issues of Linear (of `team_key`, in the named states and with the named labels) as documents, "
          "one per issue, through its GraphQL API."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&LinearIssuesLoader::create>(
          "(api_key, team_key=None, state_names=None, label_names=None, max_issues=500, base_url=None, "
          "timeout_s=30)",
          "(api_key: str, team_key: str | None, state_names: Sequence[str] | None, label_names: Sequence[str] | "
          "None, max_issues: int, base_url: str | None, timeout_s: int)"),
      Bind::method<&LinearIssuesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the issues through the GraphQL API, 50 a page, and returns one document dict per issue "
          "(\"linear:{identifier}\"). Raises RuntimeError when a request fails or the service answers with an "
          "error."),
      Bind::method<&aload<LinearIssuesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// max_issues is a plain integer and skips limit_of, so kDefaultLimit has no effect on this loader.
LinearIssuesLoader LinearIssuesLoader::create(std::string api_key, std::optional<std::string> team_key,
                                              std::optional<std::vector<std::string>> state_names,
                                              std::optional<std::vector<std::string>> label_names,
                                              std::uint64_t max_issues, std::optional<std::string> base_url,
                                              std::uint64_t timeout_s) {
  native::services::LinearIssuesSettings settings;
  settings.timeout = whole_seconds_timeout(timeout_s);
  settings.api_key = std::move(api_key);
  // Assigned even when empty, so a missing team reaches the settings as an empty optional and not
  // as an empty string.
  settings.team_key = std::move(team_key);
  // Unlike team_key, the target is a plain list, so an absent argument has to be skipped instead
  // of assigned.
  if (state_names) settings.state_names = std::move(*state_names);
  if (label_names) settings.label_names = std::move(*label_names);
  // Stored as received; the 500 default comes from the signature, so callers of create() in C++
  // must pass a number themselves.
  settings.max_issues = max_issues;
  if (base_url) settings.base_url = std::move(*base_url);
  return {std::make_shared<const native::services::LinearIssuesLoader>(std::move(settings))};
}

const ClassDef& JiraIssuesLoader::definition() {
  using Bind = py::Bind<JiraIssuesLoader>;
  // The signature makes all three credentials optional, so it cannot express that they come as a
  // pair or alone. create() enforces that rule.
  static const ClassDef definition = Bind::class_def(kModule, "JiraIssuesLoader", kJiraIssuesDoc, {
      Bind::stub_doc(
          "Loads the issues that the JQL query `jql` selects on the Jira site at `base_url` as documents, one per "
          "issue, through POST /rest/api/3/search: an endpoint that Jira Data Center and Server sites serve and "
          "that Jira Cloud has retired. Pass `email` and `api_token` (Basic authentication) or `bearer_token` (a "
          "personal access token): both or neither raises RuntimeError."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&JiraIssuesLoader::create>(
          "(base_url, jql, email=None, api_token=None, bearer_token=None, max_issues=500, timeout_s=30)",
          "(base_url: str, jql: str, email: str | None, api_token: str | None, bearer_token: str | None, "
          "max_issues: int, timeout_s: int)"),
      Bind::method<&JiraIssuesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Searches the site with the JQL query, 50 issues a page, and returns one document dict per issue "
          "(\"jira:{key}\") with its description as text. Raises RuntimeError when a request fails or the site "
          "refuses it."),
      Bind::method<&aload<JiraIssuesLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Settles the credentials first and builds the settings afterwards. A call with both bad
// credentials and timeout_s=0 therefore raises RuntimeError, not ValueError.
JiraIssuesLoader JiraIssuesLoader::create(std::string base_url, std::string jql, std::optional<std::string> email,
                                          std::optional<std::string> api_token,
                                          std::optional<std::string> bearer_token, std::uint64_t max_issues,
                                          std::uint64_t timeout_s) {
  std::string auth_header;
  // Each accepted branch also demands that the other kind be absent. With email, api_token and
  // bearer_token all given, neither branch matches and the call fails instead of silently
  // preferring one. Presence is what counts, so an email of "" beside a bearer_token is still a
  // mix and is refused.
  if (email && api_token && !bearer_token) {
    // Produces the whole header value, the counterpart of the "Bearer " string in the other
    // branch.
    auth_header = native::services::basic_authorization(*email, *api_token);
  } else if (bearer_token && !email && !api_token) {
    // The space belongs to the header format: a token "abc" gives "Bearer abc".
    auth_header = "Bearer " + *bearer_token;
  } else {
    // Also reached when nothing is given, so past this point auth_header has been set by exactly
    // one branch.
    throw PendingError(PyExc_RuntimeError, std::string(kJiraCredentials));
  }
  // Keep these in the declaration order of the settings type; C++ rejects designated initializers
  // that are out of order.
  native::services::JiraSettings settings{.base_url = std::move(base_url),
                                .jql = std::move(jql),
                                .auth_header = std::move(auth_header),
                                .max_issues = max_issues,
                                .timeout = whole_seconds_timeout(timeout_s)};
  return {std::make_shared<const native::services::JiraIssuesLoader>(std::move(settings))};
}

const ClassDef& ConfluenceLoader::definition() {
  using Bind = py::Bind<ConfluenceLoader>;
  // The space factories show max_pages=... and the page-list factories max_pages=None. The
  // difference is real: the first pair falls back to 1000, the second to an empty limit.
  static const ClassDef definition = Bind::class_def(kModule, "ConfluenceLoader", kConfluenceDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::static_method<&ConfluenceLoader::from_space_cloud>(
          "from_space_cloud",
          "from_space_cloud(base_url, email, api_token, space_key, max_pages=..., timeout_s=30)\n--\n\n"
          "Cloud auth (Basic email + API token). `base_url` is the site root, such as\n"
          "`https://example.atlassian.net`.",
          "(base_url: str, email: str, api_token: str, space_key: str, max_pages: int | None, timeout_s: int) -> "
          "ConfluenceLoader"),
      Bind::static_method<&ConfluenceLoader::from_space_bearer>(
          "from_space_bearer",
          "from_space_bearer(base_url, token, space_key, max_pages=..., timeout_s=30)\n--\n\n"
          "Server/DC auth (Bearer with a Personal Access Token).",
          "(base_url: str, token: str, space_key: str, max_pages: int | None, timeout_s: int) -> ConfluenceLoader"),
      Bind::static_method<&ConfluenceLoader::from_pages_cloud>(
          "from_pages_cloud",
          "from_pages_cloud(base_url, email, api_token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"
          "Load specific pages by id (Cloud auth).",
          "(base_url: str, email: str, api_token: str, page_ids: Sequence[str], max_pages: int | None, timeout_s: "
          "int) -> ConfluenceLoader"),
      Bind::static_method<&ConfluenceLoader::from_pages_bearer>(
          "from_pages_bearer",
          "from_pages_bearer(base_url, token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"
          "Load specific pages by id (Bearer auth).",
          "(base_url: str, token: str, page_ids: Sequence[str], max_pages: int | None, timeout_s: int) -> "
          "ConfluenceLoader"),
      Bind::method<&ConfluenceLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the space's pages (or the listed pages) and returns one document dict per page with a "
          "body (id the page id), the storage body as plain text. Raises RuntimeError when a request fails or the "
          "site refuses it."),
      Bind::method<&aload<ConfluenceLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Email and token are joined into the header here and are not stored separately, so the native
// loader never sees them as two values.
ConfluenceLoader ConfluenceLoader::from_space_cloud(std::string base_url, std::string email, std::string api_token,
                                                    std::string space_key, OmittableLimit max_pages,
                                                    std::uint64_t timeout_s) {
  // The order in which these arguments are evaluated is not fixed, which does no harm because each
  // one moves from or reads a different parameter.
  return confluence(native::services::ConfluenceSpace{std::move(space_key)}, limit_of(max_pages), std::move(base_url),
                    native::services::basic_authorization(email, api_token), timeout_s);
}

// Differs from the Cloud version only in the header; source and limit are handled the same way.
ConfluenceLoader ConfluenceLoader::from_space_bearer(std::string base_url, std::string token, std::string space_key,
                                                     OmittableLimit max_pages, std::uint64_t timeout_s) {
  return confluence(native::services::ConfluenceSpace{std::move(space_key)}, limit_of(max_pages), std::move(base_url),
                    "Bearer " + token, timeout_s);
}

// The ids go in as ConfluencePages, and that type, rather than a flag, tells the native loader to
// use the list instead of a space.
ConfluenceLoader ConfluenceLoader::from_pages_cloud(std::string base_url, std::string email, std::string api_token,
                                                    std::vector<std::string> page_ids,
                                                    std::optional<std::uint64_t> max_pages, std::uint64_t timeout_s) {
  // max_pages bypasses limit_of: 1200 listed ids with no limit given are not cut to 1000 here.
  return confluence(native::services::ConfluencePages{std::move(page_ids)}, max_pages, std::move(base_url),
                    native::services::basic_authorization(email, api_token), timeout_s);
}

// As with the Cloud list, None and an omitted max_pages are the same, so a single optional is
// enough.
ConfluenceLoader ConfluenceLoader::from_pages_bearer(std::string base_url, std::string token,
                                                     std::vector<std::string> page_ids,
                                                     std::optional<std::uint64_t> max_pages, std::uint64_t timeout_s) {
  // The prefix is added here, so callers pass the bare token; one that already begins with "Bearer
  // " would carry it twice.
  return confluence(native::services::ConfluencePages{std::move(page_ids)}, max_pages, std::move(base_url),
                    "Bearer " + token, timeout_s);
}

}  // namespace tarnwick::py::loaders
