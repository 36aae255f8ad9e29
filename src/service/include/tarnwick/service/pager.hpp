// The paging loop of a listing that a service serves page by page, with the
// guard every such loop needs: a service that ignores the page asked for,
// repeats a cursor or never stops would otherwise be asked for ever. A
// repeated cursor, or a page that adds nothing new, ends paging at once with
// a warning event; so does the page cap.
//
// A Pager belongs to one listing on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "tarnwick/core/json.hpp"

namespace tarnwick::service {

// Paging that has not ended after this many requests ends with a warning:
// no service pages a sane query this long, and a limit may be absent.
inline constexpr std::uint64_t kMaxPages = 1000;

// What a pager counts, and the words of its warnings.
struct PagingCount {
  // The requests made before the pager has a say: 1 for a listing whose
  // first page is asked for without a cursor and whose later pages pass
  // `admit`, 0 where every request passes `may_request`.
  std::uint64_t requests_before;
  const char* cap_text;       // the warning once kMaxPages requests were made ("pages": the cap)
  const char* repeated_text;  // the warning at a repeated cursor ("pages": the requests let through)
};
inline constexpr PagingCount kRequestPaging{0, "paging stopped after too many pages",
                                            "paging repeated a cursor; stopping"};
inline constexpr PagingCount kCursorPaging{1, "paging stopped at the page cap",
                                           "the service repeated a page cursor; paging stops"};

// What became of one element of a numbered page.
struct PageElement {
  std::optional<std::int64_t> key;  // the element's identity, when it counts as new or seen
  bool is_last = false;             // the listing is complete: no further element or page
};

class Pager {
 public:
  // Warnings go out under the trace target `target` (static storage).
  explicit Pager(const char* target, const PagingCount& count = kRequestPaging) : target_(target), count_(count) {}

  // Whether one more page may be requested; false once kMaxPages were.
  bool may_request();
  // Whether `cursor` was not seen before (a repeated one would page in a circle).
  bool is_fresh(const std::string& cursor);
  // Whether a page whose items were all seen before (or which had none) may
  // still be followed by another: never.
  bool added_items(std::size_t new_items);
  // Whether the next page, asked for with `cursor`, may be requested: a
  // fresh cursor within the cap.
  bool admit(const std::string& cursor) { return is_fresh(cursor) && may_request(); }

  // The numbered paging loop: pages 1, 2, ... of `page_size` elements from
  // `fetch_page`, each element handed to `visit` in order, until a page is
  // empty or short, `visit` says an element was the last, or the pager ends
  // paging (a full page whose keys were all seen before adds nothing).
  void walk_numbered(std::size_t page_size, const std::function<core::Json(std::uint32_t page)>& fetch_page,
                     const std::function<PageElement(const core::Json& element)>& visit);

 private:
  const char* target_;
  PagingCount count_;
  std::uint64_t admitted_ = 0;  // the requests let through
  std::unordered_set<std::string> cursors_;
};

}  // namespace tarnwick::service
