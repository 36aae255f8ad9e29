/*
 * Finds the charset label a reply declares and turns its bytes into UTF-8 text. A label comes from
 * the Content-Type value first, then, if the caller allows it, from a meta tag near the start of
 * the body. Both searches run on an ASCII-folded copy and share one label parser, which cuts the
 * label out of the original text. Decoding maps the label to a converter name, takes a short path
 * for UTF-8 and passes the rest to ICU. A missing label or a failed conversion falls back to lossy
 * UTF-8, so decoding reports no error.
 */
#include "tarnwick/html/charset.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <memory>

#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::html {
namespace {

// What a page may write before its meta element declares the charset: the
// prescan of the HTML standard looks no further.
constexpr std::size_t kMetaPrescanBytes = 1024;

// Whatever is outside this set ends a label: a closing quote, ";", a space or a non-ASCII byte.
bool is_label_character(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '_' || byte == '.' || byte == ':';
}

// The label after "charset" at `at` in `folded` ("charset", spaces, "=",
// spaces, an optional quote, the label), or nullopt.
std::optional<std::string> label_after(std::string_view original, std::string_view folded, std::size_t at) {
  // Offsets found in `folded` also index `original`, so folding must keep every byte in its place.
  // For `charset="Latin1"` at 0 the cursor passes "=" at 7 and the quote at 8, and the label is
  // bytes 9 to 14, "Latin1" in its original case.
  std::size_t cursor = at + std::string_view("charset").size();
  const auto skip_spaces = [&] {
    while (cursor < folded.size() && (folded[cursor] == ' ' || folded[cursor] == '\t')) ++cursor;
  };
  skip_spaces();
  if (cursor >= folded.size() || folded[cursor] != '=') return std::nullopt;
  ++cursor;
  skip_spaces();
  if (cursor < folded.size() && (folded[cursor] == '"' || folded[cursor] == '\'')) ++cursor;
  const std::size_t begin = cursor;
  while (cursor < folded.size() && is_label_character(folded[cursor])) ++cursor;
  // An empty label counts as none, which lets the callers go on to a later "charset".
  if (cursor == begin) return std::nullopt;
  return std::string(original.substr(begin, cursor - begin));
}

// Labels whose ICU converter differs from what browsers read: pages labelled
// Latin-1 or ASCII are written in windows-1252.
std::string converter_name(std::string_view label) {
  // Entries must be lower case, since they are compared with the folded label: "Latin1" folds to
  // "latin1" and gives "windows-1252".
  static constexpr std::array<std::string_view, 10> kWindows1252 = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "ascii", "us-ascii", "cp819", "ibm819", "iso-ir-100"};
  const std::string folded = text::fold_ascii(label);
  if (std::find(kWindows1252.begin(), kWindows1252.end(), folded) != kWindows1252.end()) return "windows-1252";
  return folded;
}

// Expects a folded label; "UTF-8" in capitals would not match.
bool is_utf8_label(std::string_view folded) {
  return folded == "utf-8" || folded == "utf8" || folded == "unicode-1-1-utf-8" || folded == "x-unicode20utf8";
}

std::string utf8_without_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return text::to_utf8_lossy(bytes);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

std::optional<std::string> charset_from_content_type(std::string_view content_type) {
  const std::string folded = text::fold_ascii(content_type);
  for (std::size_t at = folded.find("charset"); at != std::string::npos; at = folded.find("charset", at + 1)) {
    // A parameter name: after the media type's ";" (and spaces).
    std::size_t before = at;
    while (before > 0 && (folded[before - 1] == ' ' || folded[before - 1] == '\t')) --before;
    // Skips names that merely end in "charset": in "text/html; x-charset=a; charset=b" the first
    // match follows "-", so the label is "b".
    if (before == 0 || folded[before - 1] != ';') continue;
    if (std::optional<std::string> label = label_after(content_type, folded, at)) return label;
  }
  return std::nullopt;
}

std::optional<std::string> charset_from_meta(std::string_view html) {
  const std::string_view head = html.substr(0, kMetaPrescanBytes);
  const std::string folded = text::fold_ascii(head);
  for (std::size_t at = folded.find("<meta"); at != std::string::npos; at = folded.find("<meta", at + 1)) {
    const std::size_t close = folded.find('>', at);
    // The view starts at 0, not at `at`, so that positions in it remain valid in `head`. A tag
    // still open at the end of the prescan is read as far as it goes.
    const std::string_view tag = std::string_view(folded).substr(0, close == std::string::npos ? folded.size() : close);
    for (std::size_t name = tag.find("charset", at); name != std::string::npos; name = tag.find("charset", name + 1)) {
      if (std::optional<std::string> label = label_after(head.substr(0, tag.size()), tag, name)) return label;
    }
  }
  return std::nullopt;
}

// The header's label wins even if no converter knows it: the meta element is consulted only when
// the header yields no label.
std::optional<std::string> declared_charset(std::optional<std::string_view> content_type, std::string_view body) {
  if (content_type) {
    if (std::optional<std::string> label = charset_from_content_type(*content_type)) return label;
  }
  return charset_from_meta(body);
}

std::string body_text(std::string_view body, std::optional<std::string_view> content_type, bool reads_meta) {
  if (reads_meta) return decode_to_utf8(body, declared_charset(content_type, body));
  return decode_to_utf8(body, content_type ? charset_from_content_type(*content_type) : std::nullopt);
}

std::string decode_to_utf8(std::string_view bytes, std::optional<std::string_view> charset) {
  if (!charset) return utf8_without_bom(bytes);
  const std::string name = converter_name(*charset);
  if (is_utf8_label(name)) return utf8_without_bom(bytes);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || converter == nullptr) return utf8_without_bom(bytes);  // an unknown label
  // Undecodable input becomes U+FFFD (the converter's default substitution).
  const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 4));
  // Three output bytes per input byte plus 16, so 1000 bytes get 3016. Capping `length` at a
  // quarter of INT32_MAX keeps this product within the int32_t that ICU takes.
  std::string out(static_cast<std::size_t>(length) * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  const int32_t written = ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                             bytes.data(), length, &status);
  // On overflow ICU returns the full length needed, so a second call with that size suffices. The
  // status must be cleared first, because ICU functions do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(written));
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    ucnv_toAlgorithmic(UCNV_UTF8, converter.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(), length,
                       &status);
  }
  if (U_FAILURE(status)) return utf8_without_bom(bytes);
  // Cuts off the zero bytes left over from the generous first size.
  out.resize(static_cast<std::size_t>(written));
  // A byte-order mark in the source encoding can come through as U+FEFF, which is these three
  // bytes in UTF-8.
  if (std::string_view(out).starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

}  // namespace tarnwick::html
