// Bm25Index: the keyword index, searched on the calling thread with the
// interpreter lock released (not through the runtime: its work never waits).
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "documents/documents.hpp"
#include "retrieval/contents.hpp"
#include "retrieval/retrieval.hpp"
#include "tarnwick/retrieval/bm25.hpp"

namespace tarnwick::py::retrieval {
namespace {

// The figures for k1 and b are text only. Nothing in this binding passes them on, so they have to
// be kept in step with the native index by hand.
constexpr std::string_view kBm25Doc =
    "Native BM25 keyword index (k1 = 1.5, b = 0.75) with data-parallel tokenising and\n"
    "scoring; `search` releases the interpreter lock while it scores.";

}  // namespace

// The definition is a function-local static: it is built on the first call, and the returned
// reference stays good until the program ends.
const ClassDef& Bm25Index::definition() {
  using Bind = py::Bind<Bm25Index>;
  // Pickling goes through bm25_content and restore_bm25 because the constructor takes no arguments
  // from which the documents could be rebuilt. The yields entries offer the same native index
  // under several roles; kCompressionBaseRole is the one create_compression_retriever asks for.
  static const ClassDef definition = Bind::class_def(kModule, "Bm25Index", kBm25Doc, {
      Bind::constructor<&Bm25Index::create>("()",
          "()"),
      Bind::pickles_with_content<&bm25_content, &restore_bm25>(),
      Bind::method<&Bm25Index::add>(
          "add",
          "add($self, docs)\n--\n\n"
          "Add documents. `docs` is a list of dicts with `content` (required) and\n"
          "optional `id` plus arbitrary metadata.",
          "(docs: _Documents) -> None"),
      Bind::method<&Bm25Index::search>(
          "search",
          "search($self, query, k)\n--\n\n"
          "Search \u2014 returns list of dicts with `content`, `id`, `metadata`, `score`.",
          "(query: str, k: int) -> list[Document]"),
      Bind::len<&Bm25Index::len>(),
      Bind::repr<&Bm25Index::repr>(),
      Bind::yields<kRetrieverRole, &Bm25Index::native>(),
      Bind::yields<kCompressionBaseRole, &Bm25Index::native>(),
      Bind::yields<kHydeBaseRole, &Bm25Index::native>(),
      Bind::yields<kHybridChildRole, &Bm25Index::native>(),
      Bind::yields<kEnsembleChildRole, &Bm25Index::native>(),
  });
  return definition;
}

Bm25Index Bm25Index::create() { return Bm25Index{std::make_shared<tarnwick::retrieval::Bm25Index>()}; }

void Bm25Index::add(const List& docs) const {
  // Reads Python objects, so it comes before the lock is released. If it throws, the index has not
  // been touched.
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  // Capturing documents by reference works only because block_on returns after the lambda has run.
  block_on([index = native, &documents] { index->add(std::move(documents)); });
}

// The lambda copies the view of the query and not its characters, which the blocked caller keeps
// alive. The hits become Python objects after block_on has returned.
Object Bm25Index::search(std::string_view query, std::uint64_t k) const {
  return documents::docs_to_py(
      block_on([index = native, query, k] { return index->search(query, static_cast<std::size_t>(k)); }));
}

std::size_t Bm25Index::len() const { return native->len(); }

// An index with three documents gives "Bm25Index(docs=3)".
std::string Bm25Index::repr() const { return fmt::format("Bm25Index(docs={})", native->len()); }

}  // namespace tarnwick::py::retrieval
