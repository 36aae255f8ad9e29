/*
 * Implements three Python splitter classes as thin shells: `create` turns constructor arguments
 * into a native splitter, the split methods hand it text or documents, and `definition` lists what
 * Python sees. The HTML and JSON splitters only work on text, so their `split_text` is bound to
 * run with the interpreter lock released. The semantic chunker waits on an embedder, so its
 * methods convert arguments with the lock held, release it inside `block_on` and convert results
 * afterwards. It also records the Python embedder object it was built from, beside the native
 * chunker that uses it.
 */
#include "splitters/structured.hpp"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "embeddings/extract.hpp"
#include "splitters/split_documents.hpp"
#include "splitters/splitters.hpp"

namespace tarnwick::py::splitters {

namespace {

// The names are spelled out by hand, while the role lookup in `SemanticChunker::create` does the
// actual test; a change to the accepted embedders has to be made in both.
constexpr const char kNotAnAcceptedEmbedder[] =
    "embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
    "GeminiEmbeddings, or BedrockEmbeddings";

// The shortest decimal that reads back as the same double, never with an
// exponent: 95.0 is "95", 92.5 is "92.5".
std::string shortest_decimal(double value) {
  // Room for the longest fixed form of a finite double: about 310 characters for the largest
  // values and about 330 for the smallest, such as 5e-324 with its 323 zeros after the point.
  char buffer[400];
  // The overload without a precision picks the fewest digits that still round-trip; a precision
  // argument would pad or round instead. With `fixed`, 1e-7 comes out as 0.0000001.
  const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (written.ec != std::errc{}) return fmt::format("{}", value);
  // to_chars writes no terminating zero, so the end of the text has to come from `written.ptr`.
  return std::string(buffer, written.ptr);
}

}  // namespace

// ---- HtmlHeaderSplitter ----------------------------------------------------

HtmlHeaderSplitter HtmlHeaderSplitter::create(std::uint8_t max_depth, bool strip_headers) {
  // A default-made object holds a null `splitter_`, which the other methods dereference unchecked,
  // so it must be filled before the object leaves this function. The pointee is const, so copies
  // of the object and holders of the child splitter role can share one instance.
  HtmlHeaderSplitter object;
  object.splitter_ = std::make_shared<const native::HtmlHeaderSplitter>(max_depth, strip_headers);
  return object;
}

// Must stay free of Python calls, because `definition` binds it with `kReleaseGil`.
std::vector<std::string> HtmlHeaderSplitter::split_text(std::string_view text) const {
  return splitter_->split_text(text);
}

// The lambda runs on pool threads without the interpreter lock, so it may use only the converted
// parent and the const native splitter. If the first parent has two sections and the second has
// one, the result is three dicts: both of the first parent's, then the second's.
Object HtmlHeaderSplitter::split_documents(const List& docs) const {
  return split_documents_in_parallel(docs, [&](const core::Document& parent) {
    return splitter_->split_documents(parent);
  });
}

std::string HtmlHeaderSplitter::repr() const {
  return fmt::format("HtmlHeaderSplitter(max_depth={}, strip_headers={})", splitter_->max_depth(),
                     splitter_->strip_headers());
}

// The definition is built on the first call and shared by later ones. `split_documents` is bound
// without `kReleaseGil` because it takes and returns Python objects. The `yields` entry lets this
// object serve as a child splitter: it hands out `splitter_` itself.
const ClassDef& HtmlHeaderSplitter::definition() {
  using Bind = py::Bind<HtmlHeaderSplitter>;
  static const ClassDef definition = Bind::class_def(
      kModule, "HtmlHeaderSplitter",
      "HTML header-aware splitter: emits one chunk per `<h1..h6>` section, down\n"
      "to `max_depth`, each chunk carrying its heading breadcrumb in metadata\n"
      "(`h1`, `h2`, ...). The HTML counterpart of MarkdownHeaderSplitter.",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&HtmlHeaderSplitter::create>("(max_depth=3, strip_headers=False)",
              "(max_depth: int, strip_headers: bool)"),
          Bind::method<&HtmlHeaderSplitter::split_text, kReleaseGil>(
              "split_text", "split_text($self, text)\n--\n\n"
                            "Cuts HTML into one section per heading element of level `max_depth` or less\n"
                            "and returns each section's plain text as a list of str (without the heading\n"
                            "when `strip_headers` is set).",
              "(text: str) -> list[str]"),
          Bind::method<&HtmlHeaderSplitter::split_documents>(
              "split_documents", "split_documents($self, docs)\n--\n\n"
                                 "Splits each document dict's HTML into sections as `split_text` does and\n"
                                 "returns them as document dicts whose metadata add the enclosing headings'\n"
                                 "texts under \"h1\" to \"h6\". Raises ValueError or TypeError for a malformed\n"
                                 "document dict.",
              "(docs: _Documents) -> list[Document]"),
          Bind::repr<&HtmlHeaderSplitter::repr>(),
          Bind::yields<kChildSplitterRole, &HtmlHeaderSplitter::splitter>(),
      });
  return definition;
}

// ---- JsonSplitter ----------------------------------------------------------

JsonSplitter JsonSplitter::create(std::uint64_t max_chunk_size) {
  // Held by value rather than through a shared pointer, since this class yields no role and nobody
  // else takes a share of its splitter.
  return JsonSplitter(native::JsonSplitter(max_chunk_size));
}

std::vector<std::string> JsonSplitter::split_text(std::string_view text) const {
  return splitter_.split_text(text);
}

std::string JsonSplitter::repr() const { return fmt::format("JsonSplitter(max_chunk_size={})", splitter_.max_chunk_size()); }

// Binds text splitting only: the class has no `split_documents` and no child splitter role.
// `split_text` runs with the lock released, so it must not touch Python objects.
const ClassDef& JsonSplitter::definition() {
  using Bind = py::Bind<JsonSplitter>;
  static const ClassDef definition = Bind::class_def(
      kModule, "JsonSplitter",
      "Recursive JSON splitter: keeps each chunk under `max_chunk_size` while\n"
      "every chunk stays parseable JSON and carries a `_path` field pointing\n"
      "back to the subtree it came from.",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&JsonSplitter::create>("(max_chunk_size=2000)",
              "(max_chunk_size: int)"),
          Bind::method<&JsonSplitter::split_text, kReleaseGil>(
              "split_text",
              "split_text($self, text)\n--\n\n"
              "Split a JSON-serialised string into a list of valid JSON-serialised\n"
              "chunks. Invalid JSON input is returned unchanged as a single chunk.",
              "(text: str) -> list[str]"),
          Bind::repr<&JsonSplitter::repr>(),
      });
  return definition;
}

// ---- SemanticChunker -------------------------------------------------------

SemanticChunker SemanticChunker::create(const Object& embeddings, std::uint64_t buffer_size,
                                        double breakpoint_percentile, std::uint64_t min_sentences_per_chunk) {
  // An empty optional means the object does not play the chunking embedder role; the TypeError
  // then comes before any native chunker is built.
  std::optional<std::shared_ptr<core::Embeddings>> embedder =
      yielded_in(embeddings::kChunkingEmbedderRole, embeddings.get());
  if (!embedder) throw PendingError(PyExc_TypeError, kNotAnAcceptedEmbedder);
  SemanticChunker object;
  // Has to come before the chunker is made, because that step moves the embedder pointer away and
  // would leave an empty one to record here. `traverse` and `clear` work on what is added here,
  // which is how the garbage collector reaches the Python embedder.
  object.sources_.add(PyRef::borrow(embeddings.get()), *embedder);
  // The braces fill the options by position, so the order must match the struct's fields; swapping
  // the two integer values would still compile.
  object.chunker_ = std::make_shared<const native::SemanticChunker>(
      std::move(*embedder),
      native::SemanticChunkerOptions{buffer_size, breakpoint_percentile, min_sentences_per_chunk});
  // Needs the finished chunker, hence the last step before returning.
  object.sources_.bind(object.chunker_);
  return object;
}

std::vector<std::string> SemanticChunker::split_text(std::string_view text) const {
  // A second owner for the length of the call, since other Python threads may run while `block_on`
  // has the lock released.
  const std::shared_ptr<const native::SemanticChunker> chunker = chunker_;
  return block_on([&] { return chunker->chunk(text); });
}

Object SemanticChunker::split_documents(const List& docs) const {
  // Converted first, with the lock held: a malformed dict raises here, before any embedding call
  // is made, and the blocking part then reads only C++ values.
  std::vector<core::Document> parents = documents::docs_from_py(docs);
  const std::shared_ptr<const native::SemanticChunker> chunker = chunker_;
  // The order is inside out: the chunks are computed without the lock, then `docs_to_py` runs
  // after `block_on` has returned. Moving it into the lambda would create Python objects without
  // the lock.
  return documents::docs_to_py(block_on([&] { return chunker->split_documents(parents); }));
}

std::string SemanticChunker::repr() const {
  const native::SemanticChunkerOptions& options = chunker_->options();
  // With the constructor's defaults this gives `SemanticChunker(buffer_size=1,
  // breakpoint_percentile=95, min_sentences_per_chunk=1)`.
  return fmt::format("SemanticChunker(buffer_size={}, breakpoint_percentile={}, min_sentences_per_chunk={})",
                     options.buffer_size, shortest_decimal(options.breakpoint_percentile),
                     options.min_sentences_per_chunk);
}

// Neither split method is bound with `kReleaseGil`: both need the lock for their conversions or
// hand the release to `block_on` themselves.
const ClassDef& SemanticChunker::definition() {
  using Bind = py::Bind<SemanticChunker>;
  static const ClassDef definition = Bind::class_def(
      kModule, "SemanticChunker",
      "Embedding-based semantic chunker: splits at sentences whose cosine\n"
      "distance to the next sentence exceeds the `breakpoint_percentile`-th\n"
      "percentile of all consecutive distances. Adaptive per document: there is\n"
      "no global threshold to tune.\n\n"
      "Accepts the embedders FunctionEmbeddings, OpenAIEmbeddings,\n"
      "CohereEmbeddings, VoyageEmbeddings, GeminiEmbeddings and BedrockEmbeddings.",
      {
          Bind::pickles_as_made(),
          Bind::constructor<&SemanticChunker::create>(
              "(embeddings, buffer_size=1, breakpoint_percentile=95.0, min_sentences_per_chunk=1)",
              "(embeddings: ChunkingEmbedder, buffer_size: int, breakpoint_percentile: float, "
              "min_sentences_per_chunk: int)"),
          Bind::method<&SemanticChunker::split_text>(
              "split_text", "split_text($self, text)\n--\n\n"
                            "Cuts the text into chunks of whole sentences where its meaning shifts, with one\n"
                            "embedding call for all the sentence windows; returns the chunks as a list of str.\n"
                            "Raises RuntimeError when the embedder fails.",
              "(text: str) -> list[str]"),
          Bind::method<&SemanticChunker::split_documents>(
              "split_documents", "split_documents($self, docs)\n--\n\n"
                                 "Chunks each document dict's content as `split_text` does (one embedding call\n"
                                 "per document) and returns the chunks as document dicts that carry their\n"
                                 "parent's metadata. Raises RuntimeError when the embedder fails, ValueError or\n"
                                 "TypeError for a malformed document dict.",
              "(docs: _Documents) -> list[Document]"),
          Bind::repr<&SemanticChunker::repr>(),
      });
  return definition;
}

}  // namespace tarnwick::py::splitters
