// HTML pages as Markdown: the conversion, as a function and as a transformer
// of loaded documents (the HTML file loader is files/html_loader.hpp).
//
// The conversion builds no tree: it is a fixed chain of pattern passes over
// one working text, in an order that stored documents depend on. Pages come
// from outside and may be megabytes long, so every pattern runs on the
// linear-time engine; nothing here can fail on any input.
//
// Pure functions and immutable records; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::web {

// The Markdown form of `html`: headings, lists, emphasis, inline code, links,
// images, quotes, rules, breaks and paragraphs rewritten; preformatted blocks
// fenced and kept verbatim; every other tag, the title and (with
// `strip_boilerplate`) nav, header, footer and aside elements dropped;
// references decoded and white space collapsed.
std::string html_to_markdown(std::string_view html, bool strip_boilerplate);

// Inline HTML as one line: tags removed (the text on both sides joins),
// then the words joined by single spaces.
std::string collapse_whitespace(std::string_view html);

// The Markdown lines of one list body (what lies between <ul>/<ol> and its
// end tag): "\n\n", one "- item\n" or "N. item\n" per non-empty <li> item
// (numbers count kept items from 1), then "\n". Text outside items is dropped.
std::string render_markdown_list(std::string_view body, bool ordered);

// The first title element's text, words joined by single spaces and
// references decoded; nullopt without a title element (an empty one gives "").
std::optional<std::string> extract_html_title(std::string_view html);

// Rewrites documents' HTML content as Markdown, keeping ids and order; the
// page title lands in metadata "title".
class HtmlToMarkdownTransformer {
 public:
  HtmlToMarkdownTransformer(bool strip_boilerplate, bool keep_metadata)
      : strip_boilerplate_(strip_boilerplate), keep_metadata_(keep_metadata) {}

  // One document per input, same order: content converted, id kept, score
  // dropped, metadata kept or emptied, then "title" set when non-empty.
  Documents transform(Documents documents) const;

  bool strip_boilerplate() const noexcept { return strip_boilerplate_; }
  bool keep_metadata() const noexcept { return keep_metadata_; }

 private:
  bool strip_boilerplate_;
  bool keep_metadata_;
};

}  // namespace tarnwick::loaders::web
