// NotionLoader and SlackLoader.
#include <utility>

#include "loaders/hosted_arguments.hpp"
#include "loaders/hosted_loaders.hpp"

namespace tarnwick::py::loaders {

namespace {

// Exposes the Notion and Slack loaders to Python. The factories turn Python arguments into a
// native settings struct and wrap a shared pointer to a const native loader built from it. Both
// Notion factories go through one helper and differ in the page source they pass and in how they
// treat an omitted page limit. Factories only assemble settings; load() later hands the native
// loader to load_documents and returns its result. The definition() methods tie this together by
// binding factories, load and aload to Python names and signatures.
constexpr std::string_view kNotionDoc =
    "Notion loader \u2014 pulls pages from a Notion database OR a list of page ids.\n"
    "Pages are flattened to text with markdown affordances for headings / lists / quotes / code blocks.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import NotionLoader\n"
    "# Every page of a database (the most common pattern)\n"
    "docs = NotionLoader.from_database(api_key=\"secret_xxx\", database_id=\"abcd1234\").load()\n"
    "# Specific pages by id\n"
    "docs = NotionLoader.from_pages(api_key=\"secret_xxx\", page_ids=[\"p1\", \"p2\"]).load()\n"
    "```";

constexpr std::string_view kSlackDoc =
    "Slack loader \u2014 pull channel message history via the Slack Web API.\n"
    "Each message \u2192 one `Document`. Threads optionally flattened inline.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import SlackLoader\n"
    "# needs a bot token with the \"channels:history\" scope\n"
    "docs = SlackLoader(api_key=\"xoxb-...\", channel_id=\"C0123456789\",\n"
    "                   include_threads=True, max_messages=500).load()\n"
    "```";

// Applies only when a database caller leaves max_pages out. from_pages does not use it: its list
// of ids is finite already.
constexpr std::uint64_t kDatabaseMaxPages = 1000;
// The Python signature shows `...` for max_messages, so changing this number changes the default
// without any change in the signature text.
constexpr std::uint64_t kSlackMaxMessages = 1000;

// Both Notion factories end here, so the timeout check and the base_url fallback are the same for
// databases and id lists. The strings arrive by value and are moved on, which leaves the settings
// owning them.
NotionLoader notion_loader(native::services::NotionSource source, std::string api_key, std::optional<std::string> base_url,
                           std::optional<std::uint64_t> max_pages, std::uint64_t timeout_s) {
  native::services::NotionSettings settings;
  // Comes before the moves: a timeout_s of 0 throws here and no loader is made.
  settings.timeout = whole_seconds_timeout(timeout_s);
  settings.source = std::move(source);
  settings.max_pages = max_pages;
  settings.api_key = std::move(api_key);
  // Without a base_url, the address that the settings type starts with stays in place.
  if (base_url) settings.base_url = std::move(*base_url);
  // The pointee is const, so code that shares this pointer cannot change the settings through it.
  return {{std::make_shared<const native::services::NotionLoader>(std::move(settings))}};
}

}  // namespace

// `native` is the data member here. In `native::services` the same word finds the namespace,
// because lookup before `::` ignores data members.
Object NotionLoader::load() const { return load_documents(native); }
Object SlackLoader::load() const { return load_documents(native); }

const ClassDef& NotionLoader::definition() {
  using Bind = py::Bind<NotionLoader>;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later calls get the same object.
  static const ClassDef definition = Bind::class_def(kModule, "NotionLoader", kNotionDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::static_method<&NotionLoader::from_database>(
          "from_database",
          "from_database(api_key, database_id, base_url=None, max_pages=..., timeout_s=30)\n--\n\n"
          "Construct a loader for a Notion database (queries paginated).",
          "(api_key: str, database_id: str, base_url: str | None, max_pages: int | None, timeout_s: int) -> "
          "NotionLoader"),
      Bind::static_method<&NotionLoader::from_pages>(
          "from_pages",
          "from_pages(api_key, page_ids, base_url=None, max_pages=None, timeout_s=30)\n--\n\n"
          "Construct a loader for an explicit list of page ids.",
          "(api_key: str, page_ids: Sequence[str], base_url: str | None, max_pages: int | None, timeout_s: int) -> "
          "NotionLoader"),
      Bind::method<&NotionLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the database's pages (or the listed pages) and returns one document dict per page, its "
          "top-level blocks flattened to text with Markdown marks. Raises RuntimeError when a request fails or the "
          "service refuses it."),
      Bind::method<&aload<NotionLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Two optional layers keep three cases apart: max_pages left out gives 1000, an explicit None goes
// on as an empty limit, and 20 stays 20. With one layer, None and an omitted argument would look
// alike.
NotionLoader NotionLoader::from_database(std::string api_key, std::string database_id,
                                         std::optional<std::string> base_url,
                                         std::optional<std::optional<std::uint64_t>> max_pages,
                                         std::uint64_t timeout_s) {
  return notion_loader(native::services::NotionDatabase{std::move(database_id)}, std::move(api_key), std::move(base_url),
                       max_pages ? *max_pages : kDatabaseMaxPages, timeout_s);
}

// One optional layer is enough, because None is itself the default: omitted or None, the settings
// get an empty limit.
NotionLoader NotionLoader::from_pages(std::string api_key, std::vector<std::string> page_ids,
                                      std::optional<std::string> base_url, std::optional<std::uint64_t> max_pages,
                                      std::uint64_t timeout_s) {
  return notion_loader(native::services::NotionPages{std::move(page_ids)}, std::move(api_key), std::move(base_url), max_pages,
                       timeout_s);
}

const ClassDef& SlackLoader::definition() {
  using Bind = py::Bind<SlackLoader>;
  // Slack binds create as its constructor, whereas the Notion list binds two static factories and
  // no constructor.
  static const ClassDef definition = Bind::class_def(kModule, "SlackLoader", kSlackDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&SlackLoader::create>(
          "(api_key, channel_id, base_url=None, max_messages=..., include_threads=False, oldest=None, "
          "latest=None, timeout_s=30)",
          "(api_key: str, channel_id: str, base_url: str | None, max_messages: int | None, include_threads: bool, "
          "oldest: str | None, latest: str | None, timeout_s: int)"),
      Bind::method<&SlackLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the channel's message history (between `oldest` and `latest`, at most `max_messages`) and "
          "returns one document dict per message, thread replies inline with `include_threads`. Raises RuntimeError "
          "when a request fails or the service refuses it."),
      Bind::method<&aload<SlackLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

SlackLoader SlackLoader::create(std::string api_key, std::string channel_id, std::optional<std::string> base_url,
                                std::optional<std::optional<std::uint64_t>> max_messages, bool include_threads,
                                std::optional<std::string> oldest, std::optional<std::string> latest,
                                std::uint64_t timeout_s) {
  native::services::SlackSettings settings;
  settings.timeout = whole_seconds_timeout(timeout_s);
  // Tests whether the argument was given, not its value, so None skips the 1000 default and 0
  // stays 0.
  settings.max_messages = max_messages ? *max_messages : kSlackMaxMessages;
  settings.api_key = std::move(api_key);
  settings.channel_id = std::move(channel_id);
  if (base_url) settings.base_url = std::move(*base_url);
  // Assigned without a test, unlike base_url: a missing bound must reach the settings as an empty
  // optional.
  settings.oldest = std::move(oldest);
  settings.latest = std::move(latest);
  settings.include_threads = include_threads;
  return {{std::make_shared<const native::services::SlackLoader>(std::move(settings))}};
}

}  // namespace tarnwick::py::loaders
