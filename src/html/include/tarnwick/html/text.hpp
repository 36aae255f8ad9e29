// Plain text out of HTML, without building a tree: fixed passes over the
// text (scripts, styles and comments removed, optionally page furniture,
// block tags turned into line breaks, every other tag dropped, white space
// normalised), in an order that stored documents depend on.
//
// Pages come from outside and may be megabytes long: every operation is a
// bounded number of linear scans (no backtracking, whatever the markup).
// Pure functions of their arguments; any thread. Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::html {

// The readable text of `html`: scripts, styles and comments removed (and,
// with `strip_boilerplate`, nav, header, footer and aside elements), the
// tags br, p, div, li, h1 to h6, tr, section and article turned into line
// breaks, every other tag into a space, then normalize_whitespace. An
// element is removed only together with its end tag. Character references
// stay as they are.
std::string html_to_text(std::string_view html, bool strip_boilerplate);

// Runs of two or more spaces and tabs become one space; every line is
// trimmed of white space (Unicode White_Space; a carriage return before a
// line feed belongs to the break); three or more line feeds in a row become
// two; the whole text is trimmed.
std::string normalize_whitespace(std::string_view text);

// Decodes "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;" (to a plain
// space) and the decimal and hexadecimal ("&#x", lower-case x) references of
// Unicode scalar values, in one left-to-right pass: what a reference decodes
// to is never read again, so "&amp;lt;" gives "&lt;". Anything else, an
// invalid number included, stays as written.
std::string decode_html_entities(std::string_view text);

// The first title element's content, white space normalised and then
// decoded (tags inside it stay); nullopt when there is no title element.
std::optional<std::string> html_document_title(std::string_view html);

}  // namespace tarnwick::html
