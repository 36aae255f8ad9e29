// The Notion loader: pages of one database (queried page by page) or an
// explicit list of pages as documents, one per page, through the Notion REST
// API version "2022-06-28". A page's top-level blocks are flattened to text
// with markdown marks (headings, list items, to-dos, quotes, code fences);
// blocks nested under others are not read (noted by a warning event, target
// "tarnwick_loaders::notion").
//
// Ids go into the paths one percent-encoded segment at a time; a "." or ".."
// segment in a configured id fails the load, one in a listed id skips that
// page. Cursor paging stops when a cursor repeats, a page adds nothing while
// announcing more, or after 1,000 pages, each with a warning event.
//
// Thread-safety: as every loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::services {

struct NotionDatabase {
  std::string database_id;
};
struct NotionPages {
  std::vector<std::string> page_ids;
};
using NotionSource = std::variant<NotionDatabase, NotionPages>;

struct NotionSettings {
  NotionSource source;
  std::optional<std::uint64_t> max_pages;  // none: no limit
  std::string api_key;
  std::string base_url = "https://api.notion.com/v1";
  std::chrono::seconds timeout{30};
};

class NotionLoader final {
 public:
  explicit NotionLoader(NotionSettings settings) : settings_(std::move(settings)) {}
  Documents load() const;

 private:
  NotionSettings settings_;
};

// The title of a page object (or a database query result): the text of the
// first property of type "title", by property name in byte order, whose
// text is not empty; nullopt when there is none.
std::optional<std::string> notion_page_title(const core::Json& page);

// One block as a line of page text; empty for a block without rich text.
std::string notion_render_block(const core::Json& block);

}  // namespace tarnwick::loaders::services
