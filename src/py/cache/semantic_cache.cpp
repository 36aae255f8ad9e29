/*
 * Binds a cache that finds replies by the likeness of their embeddings. The constructor joins a
 * FunctionEmbeddings object's native embedder, a threshold and an entry limit into one native
 * store, which then answers len, clear and repr directly. Lookups and inserts are not offered to
 * Python here.
 */
#include "cache/cache.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "binding/convert.hpp"
#include "embeddings/embeddings.hpp"

namespace tarnwick::py::cache {

namespace native = tarnwick::cache;

namespace {

constexpr std::string_view kSemanticCacheDoc =
    "Semantic cache — looks up cached responses by embedding cosine similarity.\n"
    "Use a conservative `threshold` (≥ 0.95) in production. Paraphrases score\n"
    "high, but so do different questions on one topic.\n"
    "\n"
    "Not accepted by the providers' `.with_cache()`, which takes the exact\n"
    "caches (`MemoryCache`, `SqliteCache`, `RedisCache`): hand it to a chat\n"
    "model's `.with_semantic_cache(cache)` instead.";

}  // namespace

// ---- SemanticCache ------------------------------------------------------------------

const ClassDef& SemanticCache::definition() {
  using Bind = py::Bind<SemanticCache>;
  // Python's clear must stay bound to clear_entries. The struct's own clear is the garbage
  // collector's hook: it drops the recorded embedder object and leaves the entries in place.
  static const ClassDef definition = Bind::class_def(kModule, "SemanticCache", kSemanticCacheDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&SemanticCache::create>("(embeddings, threshold=0.95, max_entries=10000)",
          "(embeddings: FunctionEmbeddings, threshold: float, max_entries: int)"),
      Bind::len<&SemanticCache::len>(),
      Bind::method<&SemanticCache::clear_entries>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Drops every cached entry; returns None."),
      Bind::repr<&SemanticCache::repr>(),
  });
  return definition;
}

SemanticCache SemanticCache::create(const Shared<embeddings::FunctionEmbeddings>& embeddings, double threshold,
                                    std::uint64_t max_entries) {
  // Python passes the threshold as a double and the store gets a float: 0.95 becomes about
  // 0.949999988.
  auto store = std::make_shared<native::SemanticCache>(embeddings->embedder, core::nearest_float(threshold), max_entries);
  SourceObjects sources;
  // Records the Python embedder for traverse, so the collector can see a cycle that runs from the
  // embedder back to this cache. The bind below must come before store is moved into the result.
  sources.add(PyRef::borrow(embeddings.object()), embeddings->embedder);
  sources.bind(store);
  return SemanticCache{std::move(store), std::move(sources)};
}

std::size_t SemanticCache::len() const { return static_cast<std::size_t>(native->len()); }

void SemanticCache::clear_entries() const { native->clear(); }

std::string SemanticCache::repr() const { return fmt::format("SemanticCache(entries={})", native->len()); }

}  // namespace tarnwick::py::cache
