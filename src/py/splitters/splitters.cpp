/*
 * Binds four native text splitters to Python as classes that cut one string into chunks, or a list
 * of document dicts into chunk dicts. A create or factory function builds the native splitter, and
 * the const methods then only read it. A single text is split on the calling thread with the
 * interpreter lock released. Document lists go through split_documents_in_parallel, which calls
 * the same splitter from several threads and touches dicts only while the lock is held. Each
 * definition() ties these functions to their Python names, signatures and docs.
 */
#include "splitters/splitters.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "binding/bind.hpp"
#include "splitters/split_documents.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::py::splitters {

namespace {

// One accepted spelling and the language it selects. Several entries may name the same language,
// so an alias is just another row.
struct LanguageName {
  // Must be lower-case, because parse_language folds only the caller's name: a row spelt "Python"
  // would never match. The view points at a string literal, which lives as long as the program.
  std::string_view name;
  native::Language language;
};

// Twenty spellings for eleven languages; java and php have one each, the others two. The array
// size must equal the number of rows: too small does not compile, and too large adds rows with an
// empty name, which would make an empty language name match. A new language also has to be added
// to the error text in parse_language and to the lists in the Python docs below.
constexpr std::array<LanguageName, 20> kLanguageNames{{
    {"python", native::Language::kPython},         {"py", native::Language::kPython},
    {"rust", native::Language::kRust},             {"rs", native::Language::kRust},
    {"javascript", native::Language::kJavascript}, {"js", native::Language::kJavascript},
    {"typescript", native::Language::kTypescript}, {"ts", native::Language::kTypescript},
    {"go", native::Language::kGo},                 {"golang", native::Language::kGo},
    {"java", native::Language::kJava},             {"cpp", native::Language::kCpp},
    {"c++", native::Language::kCpp},               {"ruby", native::Language::kRuby},
    {"rb", native::Language::kRuby},               {"php", native::Language::kPhp},
    {"markdown", native::Language::kMarkdown},     {"md", native::Language::kMarkdown},
    {"html", native::Language::kHtml},             {"htm", native::Language::kHtml},
}};

// Chunks of the recursive splitter as callers see them: blank ones left out.
std::vector<std::string> without_blank(std::vector<std::string> chunks) {
  // Removes blank chunks in place and keeps the order of the rest, so a blank chunk between "a"
  // and "b" leaves "a", "b". Text made only of blank chunks gives an empty list. The argument is
  // taken by value, so a temporary result is moved in and out without copying the strings.
  std::erase_if(chunks, [](const std::string& chunk) { return native::is_blank(chunk); });
  return chunks;
}

}  // namespace

// Finds a language by a linear scan for an exact match on the folded name. "RS" becomes "rs",
// passes the python, py and rust rows and returns kRust from the fourth. An empty name matches no
// row and raises ValueError like other unknown ones.
native::Language parse_language(std::string_view name) {
  const std::string folded = text::fold_ascii(name);
  for (const LanguageName& entry : kLanguageNames) {
    if (entry.name == folded) return entry.language;
  }
  // The message quotes the folded name, so "COBOL" is reported as 'cobol'. It lists one name per
  // language; aliases such as "py" or "c++" are accepted though not listed.
  throw PendingError(PyExc_ValueError,
                     fmt::format("unknown language: '{}' (supported: python, rust, javascript, typescript, go, java, "
                                 "cpp, ruby, php, markdown, html)",
                                 folded));
}

// ---- RecursiveCharacterSplitter -------------------------------------------

RecursiveCharacterSplitter RecursiveCharacterSplitter::create(std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  RecursiveCharacterSplitter object;
  // Built only to read the default separators, so that the list is kept in the native class and
  // not repeated here. The splitter that is kept is a second one, with those separators and the
  // caller's sizes.
  const native::RecursiveCharacterSplitter defaults;
  // The splitter is const and held by shared pointer: it cannot be changed after this point, so
  // worker threads and other holders of the pointer see the same settings.
  object.splitter_ = std::make_shared<const native::RecursiveCharacterSplitter>(defaults.separators(), chunk_size,
                                                                                chunk_overlap);
  return object;
}

// Differs from create only in where the separators come from: the native factory picks them for
// the parsed language. An unknown name raises ValueError in parse_language before a native
// splitter is built.
RecursiveCharacterSplitter RecursiveCharacterSplitter::for_language(std::string_view language,
                                                                    std::uint64_t chunk_size,
                                                                    std::uint64_t chunk_overlap) {
  RecursiveCharacterSplitter object;
  object.splitter_ = std::make_shared<const native::RecursiveCharacterSplitter>(
      native::RecursiveCharacterSplitter::for_language(parse_language(language), chunk_size, chunk_overlap));
  return object;
}

// Bound with kReleaseGil, so this function and what it calls must touch no Python object. Blank
// chunks are dropped after the split, which means the list can be shorter than the native result.
std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
  return without_blank(splitter_->split_recursive(text));
}

Object RecursiveCharacterSplitter::split_documents(const List& docs) const {
  // The lambda runs on pool threads and reaches the splitter through this object; that holds
  // because the call waits for all tasks before it returns. The native splitter makes the child
  // documents itself, so without_blank has no part in this path. Parents that give 3, 0 and 2
  // children yield one list of 5, in the order of the parents.
  return split_documents_in_parallel(docs, [&](const core::Document& parent) {
    return splitter_->split_documents(parent);
  });
}

// Reads the sizes back from the native splitter. The separators are not shown, so an object from
// for_language prints the same as a plain one of equal sizes.
std::string RecursiveCharacterSplitter::repr() const {
  return fmt::format("RecursiveCharacterSplitter(chunk_size={}, chunk_overlap={})", splitter_->chunk_size(),
                     splitter_->chunk_overlap());
}

// Defaults such as chunk_size=1000 are written in the signature texts, since the C++ functions
// take every argument. The constructor and for_language each carry their own copy, so a changed
// default has to be changed in both. The yields row offers the shared native splitter under
// kChildSplitterRole.
const ClassDef& RecursiveCharacterSplitter::definition() {
  using Bind = py::Bind<RecursiveCharacterSplitter>;
  static const ClassDef definition = Bind::class_def(kModule, "RecursiveCharacterSplitter", "", {
      Bind::stub_doc(
          "Splits text into chunks of at most `chunk_size` bytes of UTF-8 at the coarsest separator that helps "
          "(paragraphs, then lines, then spaces), neighbouring chunks sharing up to `chunk_overlap` bytes; every "
          "cut falls on a character boundary. `for_language` tunes the separators for a programming language."),
      Bind::pickles_as_made(),
      Bind::constructor<&RecursiveCharacterSplitter::create>("(chunk_size=1000, chunk_overlap=200)",
          "(chunk_size: int, chunk_overlap: int)"),
      Bind::static_method<&RecursiveCharacterSplitter::for_language>(
          "for_language",
          "for_language(language, chunk_size=1000, chunk_overlap=200)\n--\n\n"
          "Construct a splitter with separator priorities tuned for a programming\n"
          "language. The name is a string, accepted case-insensitively: python, rust,\n"
          "javascript, typescript, go, java, cpp, ruby, php, markdown, html.",
          "(language: str, chunk_size: int, chunk_overlap: int) -> RecursiveCharacterSplitter"),
      Bind::method<&RecursiveCharacterSplitter::split_text, kReleaseGil>(
          "split_text", "split_text($self, text)\n--\n\nSplit a single string into chunks.",
          "(text: str) -> list[str]"),
      Bind::method<&RecursiveCharacterSplitter::split_documents>(
          "split_documents",
          "split_documents($self, docs)\n--\n\n"
          "Split a list of doc dicts, returning a list of chunk dicts (metadata carried).",
          "(docs: _Documents) -> list[Document]"),
      Bind::repr<&RecursiveCharacterSplitter::repr>(),
      Bind::yields<kChildSplitterRole, &RecursiveCharacterSplitter::splitter>(),
  });
  return definition;
}

// ---- CodeSplitter ----------------------------------------------------------

CodeSplitter CodeSplitter::create(std::string_view language, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  // The native splitter is held by value here, unlike the shared pointer of
  // RecursiveCharacterSplitter, and definition() has no yields row to hand it out.
  return CodeSplitter(native::CodeSplitter(parse_language(language), chunk_size, chunk_overlap));
}

std::vector<std::string> CodeSplitter::split_text(std::string_view text) const {
  return splitter_.split_text(text);
}

Object CodeSplitter::split_documents(const List& docs) const {
  // Cuts the content with the same call as split_text, then children_of_chunks turns the chunks
  // into children of the parent. Both methods therefore cut a given content at the same places.
  return split_documents_in_parallel(docs, [&](const core::Document& parent) {
    return native::children_of_chunks(parent, splitter_.split_text(parent.content));
  });
}

// The language is left out, so splitters for "python" and "go" with equal sizes print alike.
std::string CodeSplitter::repr() const {
  return fmt::format("CodeSplitter(chunk_size={}, chunk_overlap={})", splitter_.chunk_size(),
                     splitter_.chunk_overlap());
}

// The defaults differ from those of RecursiveCharacterSplitter: 1500 and no overlap, against 1000
// and 200. split_text releases the lock through kReleaseGil, whereas split_documents is bound
// without it because it must read the dicts first and has the lock released inside.
const ClassDef& CodeSplitter::definition() {
  using Bind = py::Bind<CodeSplitter>;
  static const ClassDef definition = Bind::class_def(
      kModule, "CodeSplitter",
      "Definition-boundary code splitter: splits at function, class and impl\n"
      "boundaries for the chosen language, keeps whole definitions together when\n"
      "they fit in `chunk_size`, and lets oversize definitions fall back to\n"
      "recursive character splitting.\n\n"
      "Languages (case-insensitive): python, rust, javascript, typescript, go,\n"
      "java, cpp, ruby, php. markdown and html are accepted but fall through to\n"
      "recursive character splitting; use MarkdownHeaderSplitter or\n"
      "HtmlHeaderSplitter for those.\n\n"
      "Example:\n\n"
      "    from tarnwick.splitters import CodeSplitter\n\n"
      "    splitter = CodeSplitter(language=\"python\", chunk_size=1500, chunk_overlap=0)\n"
      "    chunks = splitter.split_text(open(\"module.py\").read())",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&CodeSplitter::create>("(language, chunk_size=1500, chunk_overlap=0)",
              "(language: str, chunk_size: int, chunk_overlap: int)"),
          Bind::method<&CodeSplitter::split_text, kReleaseGil>(
              "split_text", "split_text($self, text)\n--\n\n"
                            "Cuts source code where definitions begin, merging consecutive ones while they\n"
                            "fit in `chunk_size` bytes and cutting longer ones further; returns the chunks\n"
                            "as a list of str.",
              "(text: str) -> list[str]"),
          Bind::method<&CodeSplitter::split_documents>(
              "split_documents", "split_documents($self, docs)\n--\n\n"
                                 "Splits each document dict's content as `split_text` does and returns the\n"
                                 "chunks as document dicts that carry their parent's metadata, in order.\n"
                                 "Raises ValueError or TypeError for a malformed document dict.",
              "(docs: _Documents) -> list[Document]"),
          Bind::repr<&CodeSplitter::repr>(),
      });
  return definition;
}

// ---- TokenTextSplitter -----------------------------------------------------

TokenTextSplitter TokenTextSplitter::create(std::uint64_t chunk_size, std::uint64_t chunk_overlap,
                                            std::string model) {
  // The native constructor takes the model first, while Python callers give it last; the two sizes
  // keep their order and count tokens.
  return TokenTextSplitter(native::TokenTextSplitter(std::move(model), chunk_size, chunk_overlap));
}

// With the defaults and the rule in the method's doc, a full first chunk covers tokens 0 to 511
// and the next starts at 512 - 50 = 462, so each further chunk advances by 462 tokens.
std::vector<std::string> TokenTextSplitter::split_text(std::string_view text) const {
  return splitter_.split_text(text);
}

Object TokenTextSplitter::split_documents(const List& docs) const {
  // The tokenizing is the costly part and runs on the pool, one parent per task at the finest; a
  // single long document is not divided between threads.
  return split_documents_in_parallel(docs, [&](const core::Document& parent) {
    return native::children_of_chunks(parent, splitter_.split_text(parent.content));
  });
}

// Shows all three constructor arguments. The model is free text, so it goes through text::quoted,
// while the sizes are printed as they are.
std::string TokenTextSplitter::repr() const {
  return fmt::format("TokenTextSplitter(chunk_size={}, chunk_overlap={}, model={})", splitter_.chunk_size(),
                     splitter_.chunk_overlap(), text::quoted(splitter_.model()));
}

const ClassDef& TokenTextSplitter::definition() {
  using Bind = py::Bind<TokenTextSplitter>;
  static const ClassDef definition = Bind::class_def(
      kModule, "TokenTextSplitter",
      "Token-aware splitter: counts tokens with the module's tokenizers, so\n"
      "`chunk_size` is in tokens, not characters. Meant to follow a structural\n"
      "split (markdown or HTML headers) to enforce a hard token budget per chunk.\n"
      "`model` is the tokenizer key, for example \"gpt-4o\" or\n"
      "\"text-embedding-3-small\".\n\n"
      "Example:\n\n"
      "    from tarnwick.splitters import TokenTextSplitter\n\n"
      "    splitter = TokenTextSplitter(chunk_size=512, chunk_overlap=50, model=\"gpt-4o\")\n"
      "    chunks = splitter.split_text(open(\"README.md\").read())\n"
      "    # each chunk holds at most 512 tokens of gpt-4o",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&TokenTextSplitter::create>("(chunk_size=512, chunk_overlap=50, model=\"gpt-4o\")",
              "(chunk_size: int, chunk_overlap: int, model: str)"),
          Bind::method<&TokenTextSplitter::split_text, kReleaseGil>(
              "split_text", "split_text($self, text)\n--\n\n"
                            "Cuts the text into chunks of at most `chunk_size` tokens of `model`'s\n"
                            "tokenizer, each starting `chunk_overlap` tokens before the previous one ends;\n"
                            "returns them as a list of str.",
              "(text: str) -> list[str]"),
          Bind::method<&TokenTextSplitter::split_documents>(
              "split_documents", "split_documents($self, docs)\n--\n\n"
                                 "Splits each document dict's content as `split_text` does and returns the\n"
                                 "chunks as document dicts that carry their parent's metadata, in order.\n"
                                 "Raises ValueError or TypeError for a malformed document dict.",
              "(docs: _Documents) -> list[Document]"),
          Bind::repr<&TokenTextSplitter::repr>(),
      });
  return definition;
}

// ---- MarkdownHeaderSplitter ------------------------------------------------

MarkdownHeaderSplitter MarkdownHeaderSplitter::create(std::uint8_t max_depth, bool strip_headers) {
  // Both settings are fixed here for the life of the object, and the const splitter is shared by
  // pointer because definition() offers it to other classes through its yields row.
  MarkdownHeaderSplitter object;
  object.splitter_ = std::make_shared<const native::MarkdownHeaderSplitter>(max_depth, strip_headers);
  return object;
}

// Returns bare strings, which have no place for the enclosing headers. With strip_headers set, a
// caller who needs the header texts has to use split_documents, where they are in the metadata.
std::vector<std::string> MarkdownHeaderSplitter::split_text(std::string_view text) const {
  return splitter_->split_text(text);
}

Object MarkdownHeaderSplitter::split_documents(const List& docs) const {
  // Uses the native split_documents and not children_of_chunks over split_text, as the code and
  // token splitters do: each section needs its own header metadata, and a list of strings could
  // not carry it.
  return split_documents_in_parallel(docs, [&](const core::Document& parent) {
    return splitter_->split_documents(parent);
  });
}

std::string MarkdownHeaderSplitter::repr() const {
  return fmt::format("MarkdownHeaderSplitter(max_depth={}, strip_headers={})", splitter_->max_depth(),
                     splitter_->strip_headers());
}

// Like RecursiveCharacterSplitter, this class has a yields row for kChildSplitterRole, so its
// native splitter can be used where a child splitter is wanted. The row relies on splitter_ being
// a shared pointer, which keeps the native object alive apart from the Python one.
const ClassDef& MarkdownHeaderSplitter::definition() {
  using Bind = py::Bind<MarkdownHeaderSplitter>;
  static const ClassDef definition = Bind::class_def(kModule, "MarkdownHeaderSplitter", "", {
      Bind::stub_doc(
          "Splits Markdown into sections at its header lines (\"#\" to \"######\") down to `max_depth`; "
          "`split_documents` gives each section the headers above it in its metadata (\"h1\" to \"h6\"), and "
          "`strip_headers` leaves the header lines out of the sections' text."),
      Bind::pickles_as_made(),
      Bind::constructor<&MarkdownHeaderSplitter::create>("(max_depth=3, strip_headers=False)",
          "(max_depth: int, strip_headers: bool)"),
      Bind::method<&MarkdownHeaderSplitter::split_text, kReleaseGil>(
          "split_text", "split_text($self, text)\n--\n\n"
                        "Cuts markdown into sections that begin at header lines of level `max_depth` or\n"
                        "less; returns the section texts as a list of str (without those header lines\n"
                        "when `strip_headers` is set).",
          "(text: str) -> list[str]"),
      Bind::method<&MarkdownHeaderSplitter::split_documents>(
          "split_documents", "split_documents($self, docs)\n--\n\n"
                             "Splits each document dict's content into sections as `split_text` does and\n"
                             "returns them as document dicts whose metadata add the enclosing headers'\n"
                             "texts under \"h1\" to \"h6\". Raises ValueError or TypeError for a malformed\n"
                             "document dict.",
          "(docs: _Documents) -> list[Document]"),
      Bind::repr<&MarkdownHeaderSplitter::repr>(),
      Bind::yields<kChildSplitterRole, &MarkdownHeaderSplitter::splitter>(),
  });
  return definition;
}

}  // namespace tarnwick::py::splitters
