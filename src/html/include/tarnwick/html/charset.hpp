// Reading the bytes of a fetched page as UTF-8 text: the charset a reply
// declares in its Content-Type header or, failing that, in a meta element
// near the start of the page, decoded with ICU's converters. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::html {

// The charset parameter of a Content-Type value ("text/html; charset=UTF-8"
// gives "UTF-8"), quotes removed; nullopt when it names none.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The charset a page declares in a meta element within its first 1024 bytes
// (`<meta charset=...>` or `<meta http-equiv=... content="...; charset=...">`);
// nullopt when it declares none.
std::optional<std::string> charset_from_meta(std::string_view html);

// The charset of a reply body: the header's, else the page's meta element's.
std::optional<std::string> declared_charset(std::optional<std::string_view> content_type, std::string_view body);

// A fetched body as UTF-8 text, by the charset its Content-Type value names
// or, with `reads_meta`, failing that the page's meta element.
std::string body_text(std::string_view body, std::optional<std::string_view> content_type, bool reads_meta);

// `bytes` in the encoding named by `charset` (a label as pages write them:
// "latin1" and "iso-8859-1" read as windows-1252, as browsers do), as UTF-8
// with every undecodable sequence replaced by U+FFFD; a leading byte-order
// mark of UTF-8 is dropped. An unknown label, or none, reads as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::optional<std::string_view> charset);

}  // namespace tarnwick::html
