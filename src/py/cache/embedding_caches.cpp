/*
 * Binds the two embedding-vector stores to Python, and the wrapper that puts one of them in front
 * of an embedder. Both stores keep their native object behind the same base pointer and yield it
 * under one role. CachedEmbeddings::create looks that role up on its cache argument and another
 * role on its embedder, then joins the two native objects. Embedding calls then go to the joined
 * object and no longer need the Python cache object. Clearing a store through its own handle also
 * empties what the wrappers built on it read.
 */
#include "cache/cache.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "bridge.hpp"
#include "cache/blocking_clear.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"

namespace tarnwick::py::cache {

namespace native = tarnwick::cache;

namespace {

constexpr std::string_view kMemoryEmbeddingCacheDoc =
    "In-memory LRU cache for embedding vectors. TTL optional. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider with read-through\n"
    "caching keyed on `(model, query or document, dimensions, text)`.";

constexpr std::string_view kSqliteEmbeddingCacheDoc =
    "SQLite-backed embedding cache. Durable across process restarts — indexing\n"
    "jobs that span multiple runs get the full cost savings. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider.\n"
    "\n"
    "`path` = file path (creates+opens with WAL journal); use `in_memory()`\n"
    "staticmethod for ephemeral testing. Same `EmbeddingCache` trait as\n"
    "`MemoryEmbeddingCache`, so they're interchangeable behind `CachedEmbeddings`.";

constexpr std::string_view kCachedEmbeddingsDoc =
    "Wraps any embeddings provider with read-through caching. Cache is keyed\n"
    "on `(provider.name, query or document, dimensions, text)` so swapping\n"
    "providers or widths cleanly invalidates, and a query never gets the\n"
    "vector cached for a document of the same text.\n"
    "`embed_documents` only sends MISSES to the inner provider — agents and\n"
    "indexing pipelines reliably re-embed corpora that mostly didn't change.";

// The embedders CachedEmbeddings wraps: the plain ones, no decorator and no
// other cache.
std::shared_ptr<core::Embeddings> cacheable_embedder(PyObject* object) {
  // An object that does not offer the role gives an empty optional and falls through to the
  // TypeError. CachedEmbeddings has no yields entry in its definition, so wrapping one in another
  // ends there too. The message lists its classes by hand: a class that gains or loses this role
  // needs the text changed as well.
  if (std::optional<std::shared_ptr<core::Embeddings>> embedder = yielded_in(embeddings::kPlainEmbedderRole, object)) {
    return std::move(*embedder);
  }
  throw PendingError(PyExc_TypeError,
                     "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                     "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings");
}

std::shared_ptr<native::EmbeddingCache> embedding_cache(PyObject* object) {
  // Both cache classes yield this role, so the result does not tell which one was passed.
  if (std::optional<std::shared_ptr<native::EmbeddingCache>> cache = yielded_in(kEmbeddingCacheRole, object)) {
    return std::move(*cache);
  }
  throw PendingError(PyExc_TypeError, "cache must be MemoryEmbeddingCache or SqliteEmbeddingCache");
}

}  // namespace

// ---- the embedding caches -------------------------------------------------------------

const ClassDef& MemoryEmbeddingCache::definition() {
  using Bind = py::Bind<MemoryEmbeddingCache>;
  // A function-local static is built on the first call, and later calls return the same object.
  // The defaults 100000 and None stand only in the signature text: create has no C++ defaults, so
  // a C++ caller must pass both.
  static const ClassDef definition = Bind::class_def(kModule, "MemoryEmbeddingCache", kMemoryEmbeddingCacheDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&MemoryEmbeddingCache::create, kPreconditionValueErrors>("(max_capacity=100000, ttl_s=None)",
          "(max_capacity: int, ttl_s: int | None)"),
      Bind::method<&MemoryEmbeddingCache::clear>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Drops every cached vector; returns None."),
      Bind::repr<&MemoryEmbeddingCache::repr>(),
      Bind::yields<kEmbeddingCacheRole, &MemoryEmbeddingCache::native>(),
  });
  return definition;
}

MemoryEmbeddingCache MemoryEmbeddingCache::create(std::uint64_t max_capacity, std::optional<std::uint64_t> ttl_s) {
  // An absent ttl_s goes on as an empty optional, not as 0, so the native cache can tell the two
  // apart.
  return MemoryEmbeddingCache{std::make_shared<native::MemoryEmbeddingCache>(max_capacity, ttl_s)};
}

void MemoryEmbeddingCache::clear() const { clear_blocking(native); }

const ClassDef& SqliteEmbeddingCache::definition() {
  using Bind = py::Bind<SqliteEmbeddingCache>;
  static const ClassDef definition = Bind::class_def(kModule, "SqliteEmbeddingCache", kSqliteEmbeddingCacheDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&SqliteEmbeddingCache::create>("(path)",
          "(path: str)"),
      Bind::static_method<&SqliteEmbeddingCache::in_memory>(
          "in_memory", "in_memory()\n--\n\nOpen an in-memory SQLite cache — for tests. Not durable.",
          "() -> SqliteEmbeddingCache"),
      Bind::method<&SqliteEmbeddingCache::clear>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Deletes every cached vector from the database; returns None. Raises RuntimeError when the database "
          "fails."),
      Bind::repr<&SqliteEmbeddingCache::repr>(),
      Bind::yields<kEmbeddingCacheRole, &SqliteEmbeddingCache::native>(),
  });
  return definition;
}

SqliteEmbeddingCache SqliteEmbeddingCache::create(std::string path) {
  // The result is kept as a pointer to the EmbeddingCache base, as in in_memory, so clear and
  // yields work alike for both.
  return SqliteEmbeddingCache{native::SqliteEmbeddingCache::open(path)};
}

SqliteEmbeddingCache SqliteEmbeddingCache::in_memory() {
  return SqliteEmbeddingCache{native::SqliteEmbeddingCache::in_memory()};
}

void SqliteEmbeddingCache::clear() const { clear_blocking(native); }

// ---- CachedEmbeddings -------------------------------------------------------------------

const ClassDef& CachedEmbeddings::definition() {
  using Bind = py::Bind<CachedEmbeddings>;
  static const ClassDef definition = Bind::class_def(kModule, "CachedEmbeddings", kCachedEmbeddingsDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&CachedEmbeddings::create>("(embeddings, cache)",
          "(embeddings: Embedder, cache: EmbeddingCache)"),
      Bind::getter<&CachedEmbeddings::name>("name",
          "str",
          "The wrapped embedder's model name."),
      Bind::getter<&CachedEmbeddings::dimensions>("dimensions",
          "int",
          "How many numbers each vector holds."),
      Bind::method<&CachedEmbeddings::embed_query>("embed_query", "embed_query($self, text)\n--\n\n",
          "(text: str) -> list[float]",
          "Returns the cached query vector of `text`, or embeds it with the wrapped embedder and caches it. Raises "
          "RuntimeError when the cache or the embedder fails."),
      Bind::method<&CachedEmbeddings::embed_documents>("embed_documents", "embed_documents($self, texts)\n--\n\n",
          "(texts: Sequence[str]) -> list[list[float]]",
          "Returns one vector per text, in order: the cached document vectors, and the misses embedded in one "
          "call of the wrapped embedder and cached. Raises RuntimeError when the cache or the embedder fails."),
      Bind::repr<&CachedEmbeddings::repr>(),
  });
  return definition;
}

CachedEmbeddings CachedEmbeddings::create(const Object& embeddings, const Object& cache) {
  // The cache is looked up first, so when both arguments are of the wrong kind the error names the
  // cache. Nothing has been built yet when either lookup throws.
  std::shared_ptr<native::EmbeddingCache> store = embedding_cache(cache.get());
  std::shared_ptr<core::Embeddings> inner = cacheable_embedder(embeddings.get());
  // Name and width are read while inner still holds the embedder; the move into make_shared below
  // empties it. The name, dimensions and repr methods answer from these copies without asking the
  // embedder again.
  std::string model(inner->name());
  const std::uint64_t width = inner->dimensions();
  SourceObjects sources;
  // Records the Python embedder object with its native embedder, so that traverse can report it to
  // Python's garbage collector. After the move below, inner would be null here. The cache object
  // is not added, since only its native store is kept.
  sources.add(PyRef::borrow(embeddings.get()), inner);
  auto cached = std::make_shared<native::CachedEmbeddings>(std::move(inner), std::move(store));
  // This needs the finished wrapper, so it stands after make_shared and before the return moves
  // cached away.
  sources.bind(cached);
  return CachedEmbeddings{std::move(model), std::move(cached), width, std::move(sources)};
}

core::Embedding CachedEmbeddings::embed_query(std::string_view text) const {
  // Here native is the caching embedder, not the wrapped one, so the lookup comes with the call.
  return embeddings::embed_query_blocking(native, text);
}

std::vector<core::Embedding> CachedEmbeddings::embed_documents(const TextViews& texts) const {
  // The lambda captures by reference, so texts must outlive the work; it does, because block_on
  // waits for the result.
  return block_on([&] { return native->embed_document_views(texts.views); });
}

std::string CachedEmbeddings::repr() const {
  // With model m and width 3 this gives CachedEmbeddings(model='m', dimensions=3).
  return fmt::format("CachedEmbeddings(model='{}', dimensions={})", model, width);
}

}  // namespace tarnwick::py::cache
