// The HTML header splitter: one section per heading element (h1..h6) down to
// `max_depth`, each turned into plain text. The HTML is never parsed into a
// tree: headings are found and markup is removed by fixed patterns (linear
// time whatever the page), in a fixed order of passes.
//
// Character references: "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and
// "&nbsp;" are decoded in one pass over the text, after tags are gone, so
// "&amp;lt;" reads "&lt;" (never "<"); nothing else is decoded.
//
// Thread safety: immutable after construction; the patterns are compiled
// once per process and shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/splitters/child_splitter.hpp"

namespace tarnwick::splitters {

struct HtmlHeading {
  std::uint8_t level = 0;  // 1..6
  std::string text;        // the heading's plain text
  std::size_t start = 0;   // the whole element: html[start, end)
  std::size_t end = 0;
};

// Every heading element, in document order: an opening <hN ...> up to the
// first closing </hM> after it, whatever M (searched in the raw HTML, so a
// heading inside a comment or script is found too).
std::vector<HtmlHeading> find_headings(std::string_view html);

// A fragment of HTML as plain text: scripts, styles and comments removed,
// block tags (br p div li tr section article) as line breaks, other tags as
// spaces, the six references decoded, runs of spaces and tabs as one space,
// lines trimmed, at most one empty line in a row, the whole trimmed.
std::string html_section_to_text(std::string_view html);

class HtmlHeaderSplitter final : public ChildSplitter {
 public:
  // max_depth is clamped to 1..6.
  explicit HtmlHeaderSplitter(std::uint8_t max_depth = 3, bool strip_headers = false);

  std::uint8_t max_depth() const noexcept { return max_depth_; }
  bool strip_headers() const noexcept { return strip_headers_; }

  // The non-empty section texts in document order.
  std::vector<std::string> split_text(std::string_view html) const;

  // Children of the non-empty sections, with their heading breadcrumbs.
  std::vector<core::Document> split_documents(const core::Document& parent) const override;

 private:
  // Calls on_section(text, heading or null) per section, empty ones included.
  template <class OnSection>
  void for_each_section(std::string_view html, OnSection&& on_section) const;

  std::uint8_t max_depth_;
  bool strip_headers_;
};

}  // namespace tarnwick::splitters
