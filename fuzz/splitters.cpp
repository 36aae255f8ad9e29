// The text splitters on arbitrary bytes: no crash, leak or hang. The first
// byte picks sizes; every splitter gets the rest. Checked on the way: the
// recursive chunks without overlap give the text back, JSON chunks are
// JSON objects with a "_path", HTML headings lie inside the page in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/splitters/code.hpp"
#include "tarnwick/splitters/html_header.hpp"
#include "tarnwick/splitters/json_splitter.hpp"
#include "tarnwick/splitters/markdown.hpp"
#include "tarnwick/splitters/recursive.hpp"
#include "tarnwick/splitters/token.hpp"

namespace splitters = tarnwick::splitters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk_size = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string joined;
  for (const std::string& chunk : splitters::RecursiveCharacterSplitter({"\n\n", "\n", " ", ""}, chunk_size, 0)
                                      .split_recursive(text)) {
    joined += chunk;
  }
  if (joined != text) std::abort();
  splitters::RecursiveCharacterSplitter({"\n\n", "\n", " ", ""}, chunk_size, chunk_size / 2).split_recursive(text);
  splitters::CodeSplitter(static_cast<splitters::Language>(data[0] % 11), chunk_size, 0).split_text(text);
  splitters::TokenTextSplitter(data[0] % 2 ? "gpt-4o" : "unknown", chunk_size, chunk_size / 3).split_text(text);
  splitters::MarkdownHeaderSplitter(data[0] % 7, data[0] % 2).split_text(text);

  std::size_t previous_end = 0;
  for (const splitters::HtmlHeading& heading : splitters::find_headings(text)) {
    if (heading.start < previous_end || heading.end > text.size() || heading.start >= heading.end) std::abort();
    previous_end = heading.end;
  }
  splitters::HtmlHeaderSplitter(data[0] % 7, data[0] % 2).split_text(text);

  for (const std::string& chunk : splitters::JsonSplitter(chunk_size).split_text(text)) {
    if (chunk == text) continue;
    const tarnwick::core::Json parsed = tarnwick::core::parse_json(chunk);
    if (!parsed.is_object() || !parsed.contains("_path")) std::abort();
  }
  return 0;
}
