/*
 * Cuts text into chunks by trying separators in list order, with a cut into byte windows as the
 * last resort. split_recursive picks the first separator that the text holds, and merge_pieces
 * cuts there and joins neighbouring pieces while they fit. A piece too long on its own goes
 * through split_nested to a later level, which may lead back to merge_pieces. These inner steps
 * pass views into the text and add no overlap; split_recursive then puts the tail of the previous
 * piece before each later one, so such a chunk can exceed chunk_size by up to the overlap.
 */
#include "tarnwick/splitters/recursive.hpp"

#include <algorithm>
#include <utility>

#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::splitters {

namespace {

using namespace std::string_view_literals;

// The order is the order of trial, so the coarsest cut stands first. The empty separator that ends
// this list and the language lists below selects the window cut.
constexpr std::string_view kDefaultSeparators[] = {"\n\n"sv, "\n"sv, " "sv, ""sv};

// The leading newline ties a keyword to the start of a line and goes with the piece it opens. A
// keyword at the very start of the text has no newline before it and so causes no cut.
constexpr std::string_view kPythonSeparators[] = {"\nclass "sv, "\ndef "sv, "\n\tdef "sv, "\n\n"sv, "\n"sv, " "sv, ""sv};
constexpr std::string_view kRustSeparators[] = {"\nfn "sv,     "\nimpl "sv, "\nstruct "sv, "\nenum "sv, "\ntrait "sv,
                                                "\nmod "sv,    "\n\n"sv,    "\n"sv,        " "sv,       ""sv};
constexpr std::string_view kScriptSeparators[] = {"\nfunction "sv, "\nclass "sv, "\nconst "sv, "\nlet "sv,
                                                  "\nvar "sv,      "\nexport "sv, "\nimport "sv, "\n\n"sv,
                                                  "\n"sv,          " "sv,         ""sv};
constexpr std::string_view kGoSeparators[] = {"\nfunc "sv, "\ntype "sv, "\nvar "sv, "\nconst "sv, "\npackage "sv,
                                              "\n\n"sv,    "\n"sv,      " "sv,      ""sv};
constexpr std::string_view kJavaSeparators[] = {"\nclass "sv,   "\ninterface "sv, "\nenum "sv, "\npublic "sv,
                                                "\nprotected "sv, "\nprivate "sv, "\nstatic "sv, "\n\n"sv,
                                                "\n"sv,         " "sv,            ""sv};
constexpr std::string_view kCppSeparators[] = {"\nclass "sv, "\nstruct "sv, "\nnamespace "sv, "\ntemplate "sv,
                                               "\nvoid "sv,  "\nint "sv,    "\nfloat "sv,     "\ndouble "sv,
                                               "\nbool "sv,  "\n\n"sv,      "\n"sv,           " "sv,
                                               ""sv};
constexpr std::string_view kRubySeparators[] = {"\ndef "sv, "\nclass "sv, "\nmodule "sv, "\n\n"sv, "\n"sv, " "sv, ""sv};
constexpr std::string_view kPhpSeparators[] = {"\nfunction "sv, "\nclass "sv, "\ninterface "sv, "\ntrait "sv,
                                               "\n\n"sv,        "\n"sv,       " "sv,            ""sv};
// The space after the marks keeps the levels apart: "\n# " does not match "\n## ", so level 1
// headers are tried alone before level 2.
constexpr std::string_view kMarkdownSeparators[] = {"\n# "sv,     "\n## "sv,     "\n### "sv, "\n#### "sv,
                                                    "\n##### "sv, "\n###### "sv, "\n```\n"sv, "\n\n"sv,
                                                    "\n"sv,       " "sv,         ""sv};
// A tag without its closing bracket also matches when attributes follow, as in "<div class=",
// while "<p>" matches the bare tag alone and so leaves "<pre>" whole.
constexpr std::string_view kHtmlSeparators[] = {"<body"sv,  "<div"sv, "<section"sv, "<article"sv, "<header"sv,
                                                "<footer"sv, "<nav"sv, "<aside"sv,   "<table"sv,   "<ul"sv,
                                                "<ol"sv,     "<p>"sv,  "<br"sv,      "\n\n"sv,     "\n"sv,
                                                " "sv,       ""sv};

// The tail of `chunk` that the next chunk repeats: its last `overlap` bytes
// (all of it when shorter), from a character boundary on.
std::string_view overlap_tail(std::string_view chunk, std::size_t overlap) noexcept {
  // This test also keeps the subtraction below from wrapping. For 10 bytes and an overlap of 4 the
  // tail starts at byte 6, or later if byte 6 lies inside a character, so it is never longer than
  // the overlap.
  if (chunk.size() <= overlap) return chunk;
  return chunk.substr(text::boundary_at_or_after(chunk, chunk.size() - overlap));
}

// Calls emit(begin, end) for each window of the cut described at split_windows.
template <class Emit>
void for_each_window(std::string_view text, std::size_t chunk_size, std::size_t chunk_overlap, Emit&& emit) {
  if (text.empty()) return;
  // A step of at least 1 keeps the windows moving when the overlap is as large as the window. For
  // 20 single-byte characters, size 10 and overlap 3, the step is 7 and the windows are 0-10, 7-17
  // and 14-20.
  const std::size_t step = chunk_size > chunk_overlap ? chunk_size - chunk_overlap : 1;
  std::size_t start = 0;
  while (true) {
    // Comparing the size with what is left, before any addition, keeps a huge chunk_size from
    // overflowing start + chunk_size.
    std::size_t end = chunk_size >= text.size() - start
                          ? text.size()
                          : text::boundary_at_or_before(text, start + chunk_size);
    // A window too short for its first character holds that character whole.
    if (end <= start) end = text::next_boundary(text, start);
    emit(start, end);
    // The window that reaches the end must be the last, or more windows would follow that hold
    // nothing but parts of its own tail.
    if (end == text.size()) return;
    // The next window starts no later than this one ends: no text is left out.
    start = std::min(text::boundary_at_or_after(text, std::min(start + step, text.size())), end);
    if (start >= text.size()) return;
  }
}

}  // namespace

// The spans point at static arrays, so they stay valid for the whole run. A value without a case
// gets the default list.
std::span<const std::string_view> language_separators(Language language) noexcept {
  switch (language) {
    case Language::kPython: return kPythonSeparators;
    case Language::kRust: return kRustSeparators;
    case Language::kJavascript:
    case Language::kTypescript: return kScriptSeparators;
    case Language::kGo: return kGoSeparators;
    case Language::kJava: return kJavaSeparators;
    case Language::kCpp: return kCppSeparators;
    case Language::kRuby: return kRubySeparators;
    case Language::kPhp: return kPhpSeparators;
    case Language::kMarkdown: return kMarkdownSeparators;
    case Language::kHtml: return kHtmlSeparators;
  }
  return kDefaultSeparators;
}

// Raises the size to at least 1 and limits the overlap to one less than the size. The size has to
// be settled first, because 0 - 1 would wrap. For example, 0 and 5 become 1 and 0, and 100 and 300
// become 100 and 99.
ChunkSizes ChunkSizes::normalised(std::uint64_t chunk_size, std::uint64_t chunk_overlap) noexcept {
  ChunkSizes sizes;
  sizes.chunk_size = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_size, 1));
  sizes.chunk_overlap = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_overlap, sizes.chunk_size - 1));
  return sizes;
}

RecursiveCharacterSplitter::RecursiveCharacterSplitter()
    : separators_(std::begin(kDefaultSeparators), std::end(kDefaultSeparators)), sizes_{1000, 200} {}

RecursiveCharacterSplitter::RecursiveCharacterSplitter(std::vector<std::string> separators, std::uint64_t chunk_size,
                                                       std::uint64_t chunk_overlap)
    : separators_(std::move(separators)), sizes_(ChunkSizes::normalised(chunk_size, chunk_overlap)) {}

RecursiveCharacterSplitter RecursiveCharacterSplitter::for_language(Language language, std::uint64_t chunk_size,
                                                                    std::uint64_t chunk_overlap) {
  const std::span<const std::string_view> separators = language_separators(language);
  return RecursiveCharacterSplitter(std::vector<std::string>(separators.begin(), separators.end()), chunk_size,
                                    chunk_overlap);
}

// Text that fits comes back as a single chunk, and this includes empty text, which gives one empty
// chunk rather than none.
std::vector<std::string> RecursiveCharacterSplitter::split_recursive(std::string_view text, std::size_t level) const {
  if (text.size() <= sizes_.chunk_size) return {std::string(text)};
  // A separator the text does not hold hands the same text to the next
  // level: still this, the outermost, call.
  level = level_that_cuts(text, level);
  if (level >= separators_.size() || separators_[level].empty()) {
    // These windows already overlap each other, so this path returns before the loop below would
    // add tails a second time.
    return split_windows(text, sizes_.chunk_size, sizes_.chunk_overlap);
  }
  std::vector<std::string_view> pieces;
  merge_pieces(text, separators_[level], level, pieces);
  std::vector<std::string> chunks;
  chunks.reserve(pieces.size());
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (index == 0 || sizes_.chunk_overlap == 0) {
      chunks.emplace_back(pieces[index]);
      continue;
    }
    // The tail comes from the previous piece, not from the finished chunk, so a piece shorter than
    // the overlap is repeated whole and nothing from further back comes with it. With an overlap
    // of 3, the pieces "abcd", "efgh" and "ij" give "abcd", "bcdefgh" and "fghij".
    const std::string_view tail = overlap_tail(pieces[index - 1], sizes_.chunk_overlap);
    std::string& chunk = chunks.emplace_back();
    chunk.reserve(tail.size() + pieces[index].size());
    chunk.append(tail).append(pieces[index]);
  }
  return chunks;
}

// The first level from `level` on whose separator occurs in `text`, or the
// level of the window cut (an empty separator, or past the last).
std::size_t RecursiveCharacterSplitter::level_that_cuts(std::string_view text, std::size_t level) const {
  // The walk stops at an empty separator even if others follow it, so those are not tried. The
  // result can equal separators_.size(), which is why callers check the range before they index.
  while (level < separators_.size() && !separators_[level].empty() &&
         text.find(separators_[level]) == std::string_view::npos) {
    ++level;
  }
  return level;
}

// The chunks of a piece too long for one, without overlap of their own: the
// outermost call gives every chunk its tail once.
void RecursiveCharacterSplitter::split_nested(std::string_view text, std::size_t level,
                                              std::vector<std::string_view>& out) const {
  if (text.size() <= sizes_.chunk_size) {
    out.push_back(text);
    return;
  }
  level = level_that_cuts(text, level);
  if (level >= separators_.size() || separators_[level].empty()) {
    // With no overlap each window starts where the last one ended, so the views stay adjacent.
    for_each_window(text, sizes_.chunk_size, 0,
                    [&](std::size_t begin, std::size_t end) { out.push_back(text.substr(begin, end - begin)); });
    return;
  }
  // The recursion ends because merge_pieces passes level + 1 back to split_nested, so the level
  // rises on each round until a piece fits or the window cut takes over.
  merge_pieces(text, separators_[level], level, out);
}

// Cuts `text` before every occurrence of `separator` (the separator opens
// the piece after it, so the pieces are adjacent and give the text back) and
// merges them greedily into chunks of at most chunk_size bytes; a piece too
// long on its own is split at the next level.
void RecursiveCharacterSplitter::merge_pieces(std::string_view text, std::string_view separator, std::size_t level,
                                              std::vector<std::string_view>& out) const {
  // The range from held_begin to held_end is the chunk being gathered, and equal ends mean that
  // nothing is held. A held range ends where the current piece begins, so joining a piece only
  // moves held_end. With chunk_size 10 and separator " ", "aaaa bbbb cccc" has pieces of 4, 5 and
  // 5 bytes: the first two make 9, the third would make 14, so the chunks are "aaaa bbbb" and "
  // cccc".
  const std::size_t chunk_size = sizes_.chunk_size;
  std::size_t held_begin = 0;
  std::size_t held_end = 0;
  std::size_t piece_begin = 0;
  std::size_t search_from = 0;
  while (true) {
    const std::size_t found = text.find(separator, search_from);
    const std::size_t piece_end = found == std::string_view::npos ? text.size() : found;
    const std::size_t piece_size = piece_end - piece_begin;
    const std::size_t held_size = held_end - held_begin;
    // An oversized piece always triggers this when something is held, so the held text goes out
    // before the parts of that piece and the order of the text is kept.
    if (held_size > 0 && held_size + piece_size > chunk_size) {
      out.push_back(text.substr(held_begin, held_size));
      held_begin = held_end = piece_begin;
    }
    if (piece_size > chunk_size) {
      split_nested(text.substr(piece_begin, piece_size), level + 1, out);
      // Gathering starts afresh after the oversized piece, so its last part is not merged with
      // what follows, even if both would fit.
      held_begin = held_end = piece_end;
    } else {
      if (held_end == held_begin) held_begin = piece_begin;
      held_end = piece_end;
    }
    if (found == std::string_view::npos) break;
    piece_begin = found;
    // The piece keeps its separator, but the search must go on behind it, or find would return the
    // same place forever.
    search_from = found + separator.size();
  }
  if (held_end > held_begin) out.push_back(text.substr(held_begin, held_end - held_begin));
}

std::vector<core::Document> RecursiveCharacterSplitter::split_documents(const core::Document& parent) const {
  std::vector<core::Document> children;
  for (std::string& chunk : split_recursive(parent.content)) {
    // The index is the number of children so far, so skipped blank chunks leave no gap in the
    // numbering.
    if (!is_blank(chunk)) children.push_back(make_child(parent, std::move(chunk), children.size()));
  }
  return children;
}

std::vector<std::string> split_windows(std::string_view text, std::size_t chunk_size, std::size_t chunk_overlap) {
  std::vector<std::string> windows;
  // A size of 0 is raised to 1 here, while a too large overlap is left to the minimum step in
  // for_each_window.
  for_each_window(text, std::max<std::size_t>(chunk_size, 1), chunk_overlap,
                  [&](std::size_t begin, std::size_t end) { windows.emplace_back(text.substr(begin, end - begin)); });
  return windows;
}

// Tails are read from the untouched input and written to a second vector. Extending the chunks in
// place would let a short chunk pass on text that it had itself received as overlap.
std::vector<std::string> apply_overlap(std::vector<std::string> chunks, std::size_t chunk_overlap) {
  if (chunk_overlap == 0 || chunks.size() < 2) return chunks;
  std::vector<std::string> overlapped;
  overlapped.reserve(chunks.size());
  overlapped.push_back(chunks[0]);
  for (std::size_t index = 1; index < chunks.size(); ++index) {
    std::string chunk(overlap_tail(chunks[index - 1], chunk_overlap));
    chunk += chunks[index];
    overlapped.push_back(std::move(chunk));
  }
  return overlapped;
}

}  // namespace tarnwick::splitters
