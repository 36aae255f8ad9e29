/*
 * Loads Notion pages, either from a list of page ids or from the results of a database query, and
 * renders their blocks as Markdown-like text. A load runs in two phases: first it collects the
 * entries with id, encoded id and title, then it reads the blocks of each entry and builds one
 * document from them. A session object holds the base address, headers and client that both phases
 * use. Database queries and block listings share one rule for following cursors, and each paged
 * read has its own guard against endless paging.
 */
#include "tarnwick/loaders/services/notion.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "service_client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kNotionTarget[] = "tarnwick_loaders::notion";

using service::json_array;
using service::json_object;
using service::json_string;

// A page found in the first phase of a load. `id` goes into documents and warnings as it came,
// `encoded_id` goes into request paths, and `title` stays empty when none could be read.
struct NotionPageEntry {
  std::string id;
  std::string encoded_id;
  std::optional<std::string> title;
};

// The concatenated `plain_text` of a rich-text array.
std::string plain_text_of(const core::Json& rich_text) {
  std::string text;
  for (const core::Json& element : rich_text) {
    if (const std::string* plain = json_string(element, "plain_text")) text += *plain;
  }
  return text;
}

// Strict on purpose of the type: a missing member, null, the string "true" or the number 1 all
// count as false.
bool is_json_true(const core::Json& object, std::string_view key) {
  const core::Json* member = service::json_member(object, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// Keeps a reference to the settings and a view for the base address, so the settings must outlive
// the session.
class NotionSession {
 public:
  explicit NotionSession(const NotionSettings& settings)
      : settings_(settings),
        base_(service::without_trailing_slashes(settings.base_url)),
        client_(make_client(settings.timeout, settings.base_url, settings.api_key, {}, kMaxServiceBodyBytes)) {}

  // Hands back the reply with its status unexamined. Callers that need a good answer pass it
  // through checked_json; listed_pages looks at the status itself so that it can tolerate a
  // failure.
  http::Reply get(std::string_view path) const {
    return get_reply(client_, fmt::format("{}{}", base_, path), headers());
  }

  http::Reply post(std::string_view path, std::string body) const {
    return send_json(client_, "POST", fmt::format("{}{}", base_, path), headers(), std::move(body));
  }

  // The status is examined before the body is parsed, so a failed call is reported with
  // `failure_prefix` and its status rather than as unexpected JSON.
  core::Json checked_json(const http::Reply& reply, std::string_view failure_prefix) const {
    if (!service::is_success(reply.status)) client_.fail_status(reply, refused_call(fmt::format("{} ", failure_prefix)));
    return read_json(reply);
  }

 private:
  std::vector<http::Header> headers() const {
    // Notion requires the version header, and it selects the answer shapes that the parsing below
    // depends on.
    return {service::bearer_authorization(settings_.api_key), {"Notion-Version", "2022-06-28"}};
  }

  const NotionSettings& settings_;
  std::string_view base_;
  service::Client client_;
};

bool has_enough_pages(const NotionSettings& settings, std::size_t entries) {
  return settings.max_pages && entries >= *settings.max_pages;
}

// The next cursor of a paged answer, when it announces one that may be
// followed; `added` tells whether the page brought anything.
std::optional<std::string> notion_next_cursor(const core::Json& answer, bool added, service::Pager& guard) {
  // Paging goes on only if the answer says there is more, gives a string cursor, brought something
  // with this page, and the guard admits the cursor. Failing any of these ends the paging without
  // an error.
  if (!is_json_true(answer, "has_more")) return std::nullopt;
  const std::string* cursor = json_string(answer, "next_cursor");
  if (cursor == nullptr) return std::nullopt;
  if (!added) {
    TARNWICK_WARN(kNotionTarget, "a page announced more results but held none; paging stops");
    return std::nullopt;
  }
  if (!guard.admit(*cursor)) return std::nullopt;
  return *cursor;
}

// Keeps the configured order and spends one request per page on its title. An id that is
// configured twice is listed twice.
std::vector<NotionPageEntry> listed_pages(const NotionSettings& settings, const NotionSession& session,
                                          const std::vector<std::string>& page_ids) {
  std::vector<NotionPageEntry> entries;
  for (const std::string& id : page_ids) {
    // Tested before the request, so with max_pages 2 and five ids just two titles are fetched.
    if (settings.max_pages && entries.size() >= *settings.max_pages) break;
    // Stands outside the try block, so an error raised for a configured id is not swallowed
    // together with the title errors.
    NotionPageEntry entry{id, configured_segments(id, "notion", "page id"), std::nullopt};
    // A page that cannot be read for its title may still give its blocks.
    try {
      const http::Reply reply = session.get(fmt::format("/pages/{}", entry.encoded_id));
      if (service::is_success(reply.status)) entry.title = notion_page_title(read_json(reply));
    } catch (const LoaderError&) {
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<NotionPageEntry> database_pages(const NotionSettings& settings, const NotionSession& session,
                                            const std::string& database_id) {
  const std::string path =
      fmt::format("/databases/{}/query", configured_segments(database_id, "notion", "database id"));
  std::vector<NotionPageEntry> entries;
  std::unordered_set<std::string> listed_ids;
  service::Pager guard(kNotionTarget, service::kCursorPaging);
  std::optional<std::string> cursor;
  for (;;) {
    // The doubled braces are literal braces to fmt, and dump() adds the quotes and escapes: cursor
    // abc gives {"page_size":100,"start_cursor":"abc"}.
    std::string body = cursor ? fmt::format(R"({{"page_size":100,"start_cursor":{}}})", core::Json(*cursor).dump())
                              : std::string(R"({"page_size":100})");
    const core::Json answer = session.checked_json(session.post(path, std::move(body)), "notion db query");
    // `added` says whether the page held any result with an id, `new_ids` how many of those were
    // not seen before. A page of repeats has `added` true and `new_ids` 0, and the guard decides
    // on it; a page without ids is left to notion_next_cursor, which warns if more was announced.
    bool added = false;
    std::size_t new_ids = 0;
    if (const core::Json* results = json_array(answer, "results")) {
      for (const core::Json& result : *results) {
        const std::string* id = json_string(result, "id");
        if (id == nullptr) continue;
        added = true;
        // A page listed before (a service that repeats a page) is loaded once.
        if (!listed_ids.insert(*id).second) continue;
        // Counted before the id is encoded, so a page whose new ids are all skipped below still
        // counts as progress.
        ++new_ids;
        std::optional<std::string> encoded = encoded_segments(*id);
        if (!encoded) {
          TARNWICK_WARN(kNotionTarget, "listed page id with a \".\" or \"..\" segment; skipping", {"page_id", *id});
          continue;
        }
        // The query result carries the page's properties, so the title needs no extra request
        // here, unlike in listed_pages.
        entries.push_back({*id, std::move(*encoded), notion_page_title(result)});
        if (has_enough_pages(settings, entries.size())) return entries;
      }
    }
    if (added && !guard.added_items(new_ids)) return entries;
    cursor = notion_next_cursor(answer, added, guard);
    if (!cursor) return entries;
  }
}

// Joins the rendered top-level blocks with single line breaks, none at the start or end. Children
// of blocks are counted but not fetched, and one warning per page reports how many blocks had
// some.
std::string page_text(const NotionSession& session, const NotionPageEntry& entry) {
  std::string text;
  std::size_t nested = 0;
  service::Pager guard(kNotionTarget, service::kCursorPaging);
  std::optional<std::string> cursor;
  for (;;) {
    std::string path = fmt::format("/blocks/{}/children?page_size=100", entry.encoded_id);
    if (cursor) path += "&start_cursor=" + service::percent_encode(*cursor);
    const core::Json answer = session.checked_json(session.get(path), "notion blocks");
    const core::Json* results = json_array(answer, "results");
    if (results != nullptr) {
      for (const core::Json& block : *results) {
        // Counted before rendering, so a block that renders to nothing but has children is still
        // reported.
        if (is_json_true(block, "has_children")) ++nested;
        const std::string line = notion_render_block(block);
        if (line.empty()) continue;
        if (!text.empty()) text.push_back('\n');
        text += line;
      }
    }
    // Progress means that blocks arrived, even if none of them rendered to text.
    cursor = notion_next_cursor(answer, results != nullptr && !results->empty(), guard);
    if (!cursor) break;
  }
  if (nested != 0) {
    TARNWICK_WARN(kNotionTarget, "blocks nested under others are not read", {"page_id", entry.id},
                  {"blocks", nested});
  }
  return text;
}

}  // namespace

std::optional<std::string> notion_page_title(const core::Json& page) {
  const core::Json* properties = json_object(page, "properties");
  if (properties == nullptr) return std::nullopt;
  // Members iterate in key order (byte order of the names).
  for (const auto& [name, property] : properties->items()) {
    const std::string* type = json_string(property, "type");
    // The title property is found by its type, because its name is up to the owner of the
    // database.
    if (type == nullptr || *type != "title") continue;
    const core::Json* title = json_array(property, "title");
    if (title == nullptr) return std::nullopt;
    std::string text = plain_text_of(*title);
    // An empty title does not end the search; if no later property gives text either, the page
    // counts as untitled.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::string notion_render_block(const core::Json& block) {
  const std::string* type = json_string(block, "type");
  if (type == nullptr) return {};
  // A block keeps its content under a member named after its own type. For example
  // {"type":"to_do","to_do":{"checked":true,...}} with the text "Buy milk" renders as "- [x] Buy
  // milk". Blocks without a `rich_text` array, such as dividers, give an empty string, which
  // page_text skips.
  const core::Json* body = json_object(block, *type);
  if (body == nullptr) return {};
  const core::Json* rich_text = json_array(*body, "rich_text");
  if (rich_text == nullptr) return {};
  const std::string text = plain_text_of(*rich_text);
  if (*type == "heading_1") return "# " + text;
  if (*type == "heading_2") return "## " + text;
  if (*type == "heading_3") return "### " + text;
  if (*type == "bulleted_list_item") return "- " + text;
  // Each item gets "1. " since a block does not carry its position; Markdown renderers number
  // consecutive items themselves.
  if (*type == "numbered_list_item") return "1. " + text;
  if (*type == "to_do") return fmt::format("- [{}] {}", is_json_true(*body, "checked") ? "x" : " ", text);
  if (*type == "quote") return "> " + text;
  if (*type == "code") {
    const std::string* language = json_string(*body, "language");
    return fmt::format("```{}\n{}\n```", language ? *language : std::string(), text);
  }
  // Paragraphs and other types that have a `rich_text` array come out as bare text.
  return text;
}

Documents NotionLoader::load() const {
  const NotionSession session(settings_);
  // Both branches must return the same type, as std::visit demands. The entries are complete
  // before the first block is read, so an error while listing ends the load before that.
  const std::vector<NotionPageEntry> entries = std::visit(
      [&](const auto& source) {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, NotionDatabase>) {
          return database_pages(settings_, session, source.database_id);
        } else {
          return listed_pages(settings_, session, source.page_ids);
        }
      },
      settings_.source);
  Documents documents;
  documents.reserve(entries.size());
  for (const NotionPageEntry& entry : entries) {
    core::Document document;
    document.content = page_text(session, entry);
    document.id = entry.id;
    document.metadata.emplace("source", core::Json(fmt::format("notion:{}", entry.id)));
    document.metadata.emplace("page_id", core::Json(entry.id));
    // An untitled page gets no `title` entry at all, rather than an empty one.
    if (entry.title && !entry.title->empty()) document.metadata.emplace("title", core::Json(*entry.title));
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace tarnwick::loaders::services
