/*
 * Turns HTML into plain-text sections: one before the first heading and one for each heading kept.
 * find_headings records byte offsets into the raw input, and for_each_section cuts at them before
 * any markup is removed, since cleaning would shift the offsets. Each piece then passes through
 * html_section_to_text to a callback. split_text collects just the texts, while split_documents
 * also feeds the headings into a breadcrumb for the children's metadata.
 */
#include "tarnwick/splitters/html_header.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tarnwick/html/passes.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/regex/regex.hpp"

namespace tarnwick::splitters {

namespace {

constexpr std::uint8_t kDeepestLevel = 6;
constexpr std::array<std::string_view, 7> kBlockTags = {"br", "p", "div", "li", "tr", "section", "article"};

// The heading pattern, compiled once for the process on first use.
const regex::Regex& heading_pattern() {
  // The s flag lets a heading's content span lines, and \b after the digit rejects names such as
  // "h12".
  static const regex::Regex pattern = regex::Regex::compile(R"((?is)<h([1-6])\b[^>]*>(.*?)</h[1-6]\s*>)");
  return pattern;
}

struct Reference {
  std::string_view written;
  std::string_view decoded;
};
// No written form is a prefix of another, so the table's order does not affect which one matches.
constexpr std::array<Reference, 6> kReferences = {{{"&amp;", "&"},
                                                  {"&lt;", "<"},
                                                  {"&gt;", ">"},
                                                  {"&quot;", "\""},
                                                  {"&apos;", "'"},
                                                  {"&nbsp;", " "}}};

// The six named references decoded in one pass: decoded text is never read
// again, so "&amp;lt;" stays the text "&lt;".
std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t ampersand = text.find('&', at);
    if (ampersand == std::string_view::npos) break;
    out.append(text, at, ampersand - at);
    const auto reference = std::find_if(kReferences.begin(), kReferences.end(), [&](const Reference& candidate) {
      return text.substr(ampersand).starts_with(candidate.written);
    });
    if (reference == kReferences.end()) {
      // An ampersand that opens no listed reference stays as text and the scan moves on by one
      // byte: "&copy; &lt;" becomes "&copy; <".
      out.push_back('&');
      at = ampersand + 1;
    } else {
      out.append(reference->decoded);
      at = ampersand + reference->written.size();
    }
  }
  // Copies what follows the last ampersand handled, or the whole text when there is none; a text
  // that ends in a reference leaves an empty tail.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace

std::string html_section_to_text(std::string_view html) {
  std::string text(html);
  html::remove_elements(text, "script");
  html::remove_elements(text, "style");
  html::remove_comments(text);
  // One tag after another in the listed order: a combined alternation would
  // read some malformed tags differently.
  for (const std::string_view tag : kBlockTags) html::break_at_tags(text, tag);
  // Has to follow the block-tag passes, which need their tags still present, and precede decoding:
  // "&lt;b&gt;" decoded earlier would look like a tag and be lost.
  html::drop_tags(text);
  return html::normalize_whitespace(decode_references(text));
}

std::vector<HtmlHeading> find_headings(std::string_view html) {
  std::vector<HtmlHeading> headings;
  heading_pattern().for_each_match(html, [&](regex::Match match) {
    const std::string_view element = html.substr(match.start, match.end - match.start);
    // "<h" and the level digit open the element; the inner HTML runs from the
    // first ">" to the closing tag, which holds the element's last "<".
    const std::size_t inner_begin = element.find('>') + 1;
    const std::size_t inner_end = element.rfind('<');
    HtmlHeading heading;
    heading.level = static_cast<std::uint8_t>(element[2] - '0');
    // The inner HTML gets the same cleaning as a section, so "A <b>B</b>" gives the heading text
    // "A B".
    heading.text = html_section_to_text(element.substr(inner_begin, inner_end - inner_begin));
    heading.start = match.start;
    heading.end = match.end;
    headings.push_back(std::move(heading));
  });
  return headings;
}

HtmlHeaderSplitter::HtmlHeaderSplitter(std::uint8_t max_depth, bool strip_headers)
    : max_depth_(std::clamp<std::uint8_t>(max_depth, 1, kDeepestLevel)), strip_headers_(strip_headers) {}

// Defined here and not in the header, which suffices because both callers are below in the same
// file.
template <class OnSection>
void HtmlHeaderSplitter::for_each_section(std::string_view html, OnSection&& on_section) const {
  std::vector<HtmlHeading> headings = find_headings(html);
  // Dropping deeper headings before the cut leaves their markup and text inside the section around
  // them.
  std::erase_if(headings, [&](const HtmlHeading& heading) { return heading.level > max_depth_; });
  if (headings.empty()) {
    on_section(html_section_to_text(html), nullptr);
    return;
  }
  on_section(html_section_to_text(html.substr(0, headings.front().start)), nullptr);
  for (std::size_t index = 0; index < headings.size(); ++index) {
    const HtmlHeading& heading = headings[index];
    // For "<h1>A</h1>x<h2>B</h2>y" the sections are bytes [0, 11) and [11, 22); with strip_headers
    // they shrink to [10, 11) and [21, 22).
    const std::size_t begin = strip_headers_ ? heading.end : heading.start;
    const std::size_t end = index + 1 < headings.size() ? headings[index + 1].start : html.size();
    // The heading points into the local vector, so a callback must copy whatever it keeps beyond
    // the call.
    on_section(html_section_to_text(html.substr(begin, end - begin)), &heading);
  }
}

std::vector<std::string> HtmlHeaderSplitter::split_text(std::string_view html) const {
  std::vector<std::string> sections;
  for_each_section(html, [&](std::string text, const HtmlHeading*) {
    if (!text.empty()) sections.push_back(std::move(text));
  });
  return sections;
}

std::vector<core::Document> HtmlHeaderSplitter::split_documents(const core::Document& parent) const {
  std::vector<core::Document> children;
  Breadcrumb breadcrumb;
  for_each_section(parent.content, [&](std::string text, const HtmlHeading* heading) {
    // A heading enters the breadcrumb even when its section turns out empty.
    if (heading != nullptr) enter_header(breadcrumb, heading->level, heading->text);
    // Numbers count the children made so far, so an empty section leaves no gap. With
    // strip_headers, "<h1>A</h1><h2>B</h2>y" gives one child, number 0, carrying both h1 "A" and
    // h2 "B".
    if (!text.empty()) children.push_back(make_child(parent, std::move(text), children.size(), breadcrumb));
  });
  return children;
}

}  // namespace tarnwick::splitters
