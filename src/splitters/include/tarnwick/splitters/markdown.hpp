// The markdown header splitter: sections that begin at header lines ("#" to
// "######", a space, a title) down to `max_depth`, read line by line with no
// markdown parser beyond that test (fences are not special; setext headers
// are text). Every kept line ends with "\n" in its section, "\r\n" too.
// split_documents gives each section the breadcrumb of the headers above it
// in "h1".."h6".
//
// Thread safety: immutable after construction; share it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/splitters/child_splitter.hpp"

namespace tarnwick::splitters {

struct MarkdownHeader {
  std::uint8_t level = 0;  // 1..6
  std::string_view title;  // a view into the line; trailing spaces and "#" kept
};

// The header a line is, if any: optional leading white space, 1 to 6 "#",
// a space (0x20), then a non-empty title (leading white space removed).
std::optional<MarkdownHeader> parse_header_line(std::string_view line) noexcept;

class MarkdownHeaderSplitter final : public ChildSplitter {
 public:
  // max_depth 0: no line starts a section; 6 or more: every header does.
  explicit MarkdownHeaderSplitter(std::uint8_t max_depth = 3, bool strip_headers = false)
      : max_depth_(max_depth), strip_headers_(strip_headers) {}

  std::uint8_t max_depth() const noexcept { return max_depth_; }
  bool strip_headers() const noexcept { return strip_headers_; }

  // The non-blank sections in order. Blank text before a header joins the
  // header's section.
  std::vector<std::string> split_text(std::string_view text) const;

  // Children of the non-blank sections, with their breadcrumbs; blank text
  // before a header is dropped.
  std::vector<core::Document> split_documents(const core::Document& parent) const override;

 private:
  std::uint8_t max_depth_;
  bool strip_headers_;
};

}  // namespace tarnwick::splitters
