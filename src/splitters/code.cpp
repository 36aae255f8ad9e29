/*
 * Cuts source text at the offsets where a per-language pattern matches and merges neighbouring
 * segments greedily up to the chunk size. split_text collects the offsets, then walks the segments
 * between them while holding one pending run. A segment over the limit flushes that run and goes
 * to the recursive splitter, as does a text with no inner cut. The compiled patterns sit in a
 * process-wide table indexed by language.
 */
#include "tarnwick/splitters/code.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "tarnwick/regex/regex.hpp"

namespace tarnwick::splitters {

namespace {

// Relies on kHtml being the last enumerator, numbered from 0: a language added after it would
// index past the tables in definition_pattern.
constexpr std::size_t kLanguageCount = static_cast<std::size_t>(Language::kHtml) + 1;

// Where a definition line begins, indentation included. Markdown and html
// have none: their text goes whole to the recursive splitter.
std::optional<std::string_view> definition_pattern_text(Language language) {
  switch (language) {
    case Language::kPython: return R"((?m)^[ \t]*(?:async[ \t]+)?(?:def|class)[ \t]+\w)";
    case Language::kRust:
      return R"((?m)^[ \t]*(?:pub(?:\([^)]*\))?[ \t]+)?(?:async[ \t]+)?(?:unsafe[ \t]+)?)"
             R"((?:fn|struct|enum|trait|impl|mod|union|type|const|static)[ \t]+\w)";
    case Language::kJavascript:
    case Language::kTypescript:
      return R"((?m)^[ \t]*(?:export[ \t]+)?(?:default[ \t]+)?(?:async[ \t]+)?(?:function[ \t]*\*?|class|const|let|var)[ \t]+\w)";
    case Language::kGo: return R"((?m)^[ \t]*(?:func|type|var|const)[ \t]+(?:\([^)]*\)[ \t]+)?\w)";
    case Language::kJava:
      // This pattern has to reach a "(" or "{", so a field such as "private int x;" begins no
      // segment; the \s in its type part lets a declaration run over several lines.
      return R"((?m)^[ \t]*(?:public|protected|private|static|final|abstract)[ \t]+[\w<>\[\],?\s]+\w[ \t]*[\(\{])";
    case Language::kCpp:
      return R"((?m)^[ \t]*(?:class|struct|namespace|template|void|int|float|double|bool|char|auto|long|short|unsigned)[ \t]+\w)";
    case Language::kRuby: return R"((?m)^[ \t]*(?:def|class|module)[ \t]+\w)";
    case Language::kPhp: return R"((?m)^[ \t]*(?:function|class|interface|trait)[ \t]+\w)";
    case Language::kMarkdown:
    case Language::kHtml: return std::nullopt;
  }
  return std::nullopt;
}

// The compiled pattern of a language, built by the first thread that needs
// it while others needing the same one wait; null for markdown and html.
const regex::Regex* definition_pattern(Language language) {
  static std::array<std::once_flag, kLanguageCount> once;
  static std::array<std::optional<regex::Regex>, kLanguageCount> compiled;
  const auto index = static_cast<std::size_t>(language);
  // Each language has its own flag, so compiling one pattern does not hold up threads that need
  // another. If the compile throws, the flag stays unset and the next caller tries again.
  std::call_once(once[index], [&] {
    if (const auto text = definition_pattern_text(language)) compiled[index] = regex::Regex::compile(*text);
  });
  // The pointer stays valid after return: the array is static and a slot is written only inside
  // its call_once.
  return compiled[index] ? &*compiled[index] : nullptr;
}

// The chunks of `text` by the language's recursive splitter, blank ones left out.
void append_recursive(const RecursiveCharacterSplitter& splitter, std::string_view text,
                      std::vector<std::string>& out) {
  for (std::string& chunk : splitter.split_recursive(text)) {
    if (!is_blank(chunk)) out.push_back(std::move(chunk));
  }
}

}  // namespace

CodeSplitter::CodeSplitter(Language language, std::uint64_t chunk_size, std::uint64_t chunk_overlap)
    : language_(language), sizes_(ChunkSizes::normalised(chunk_size, chunk_overlap)) {}

std::vector<std::string> CodeSplitter::split_text(std::string_view text) const {
  std::vector<std::string> chunks;
  if (text.empty()) return chunks;
  std::vector<std::size_t> boundaries{0};
  if (const regex::Regex* pattern = definition_pattern(language_)) {
    pattern->for_each_match(text, [&](regex::Match match) {
      // A match at 0 would repeat the boundary already held, giving an empty segment and hiding
      // from the size test below that the text has no inner cut.
      if (match.start > 0) boundaries.push_back(match.start);
    });
  }
  const RecursiveCharacterSplitter recursive =
      RecursiveCharacterSplitter::for_language(language_, sizes_.chunk_size, sizes_.chunk_overlap);
  if (boundaries.size() == 1) {
    append_recursive(recursive, text, chunks);
    return chunks;
  }
  boundaries.push_back(text.size());
  // Segments are adjacent, so the held run is one range of the text.
  std::size_t held_begin = 0;
  std::size_t held_end = 0;
  // Emits the held run but does not reset it, so inside the loop the caller must move held_begin
  // and held_end afterwards or the same text comes out twice.
  const auto flush = [&] {
    if (held_end > held_begin) {
      std::string_view held = text.substr(held_begin, held_end - held_begin);
      if (!is_blank(held)) chunks.emplace_back(held);
    }
  };
  // With chunk_size 100 and boundaries 0, 40, 90, 130, 300, the first two segments are held as [0,
  // 90). The third would make 130 bytes, so the run is flushed and [90, 130) held. The last, 170
  // bytes, flushes that and is cut recursively.
  for (std::size_t index = 0; index + 1 < boundaries.size(); ++index) {
    const std::size_t begin = boundaries[index];
    const std::size_t end = boundaries[index + 1];
    if (end - begin > sizes_.chunk_size) {
      // Flushing first keeps the chunks in text order.
      flush();
      append_recursive(recursive, text.substr(begin, end - begin), chunks);
      held_begin = held_end = end;
    } else if ((held_end - held_begin) + (end - begin) > sizes_.chunk_size) {
      flush();
      held_begin = begin;
      held_end = end;
    } else {
      if (held_end == held_begin) held_begin = begin;
      held_end = end;
    }
  }
  flush();
  return chunks;
}

}  // namespace tarnwick::splitters
