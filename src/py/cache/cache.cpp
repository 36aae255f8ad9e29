/*
 * Exposes the LLM response caches, the embedding caches and the caching embedder to Python as thin
 * wrappers around shared native objects. A class's definition() builds one ClassDef on its first
 * call; its rows tie signature text to the functions below, and a yields row offers the object's
 * native handle to takers of a role. Redis commands and the clears that use clear_blocking run
 * inside block_on with the interpreter lock released, on C++ values alone, and Python results are
 * built after the lock is back. CachedEmbeddings::create joins the parts: it finds its embedder
 * and its store by role lookup on the arguments' types, then builds the native wrapper over both.
 * Refused arguments leave as PendingError and failed Python API calls as PythonErrorSet.
 */
#include "cache/cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "binding/bind.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "bridge.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"

namespace tarnwick::py::cache {

namespace native = tarnwick::cache;

namespace {

// Empties a store without holding the interpreter lock, so other Python threads can run while it
// waits on I/O.
template <class Handle>
void clear_blocking(const std::shared_ptr<Handle>& handle) {
  // A copy owned by this frame keeps the store alive until the clear ends, whatever other threads
  // do to the wrapper while the lock is released.
  std::shared_ptr<Handle> held = handle;
  block_on([&] { held->clear(); });
}

// Takes over `value`, a new reference. PyDict_SetItemString adds a reference of its own, so `held`
// drops the one passed in on success and on failure alike. A null `value` counts as a conversion
// that failed with its Python exception set, which lets callers pass the result of to_python
// unchecked.
void set_item(PyObject* dict, const char* key, PyObject* value) {
  const Object held = Object::steal(value);
  if (held.get() == nullptr || PyDict_SetItemString(dict, key, held.get()) != 0) throw PythonErrorSet{};
}

constexpr std::string_view kRedisCacheDoc =
    "Redis-backed cache. Cross-process / multi-instance LLM-response cache\n"
    "for distributed agent fleets — pair with autoscaled / serverless\n"
    "deployments where multiple workers should share cache hits.\n"
    "\n"
    "`RedisCache.connect(url)` is the entry point; `url` accepts the\n"
    "standard `redis://[[username]:password@]host[:port][/db]` format.\n"
    "`with_ttl_seconds(...)` applies an expiry to every entry.\n"
    "\n"
    "Keys are namespaced under `tarnwick:cache:` so `clear()` only drops\n"
    "tarnwick entries (preserves checkpointer / other tenant data).\n"
    "\n"
    "```python\n"
    "from tarnwick.cache import RedisCache\n"
    "cache = RedisCache.connect(\"redis://localhost:6379/0\")\n"
    "cache = cache.with_ttl_seconds(3600)  # 1-hour TTL on entries\n"
    "```";

constexpr std::string_view kSemanticCacheDoc =
    "Semantic cache — looks up cached responses by embedding cosine similarity.\n"
    "Use a conservative `threshold` (≥ 0.95) in production. Paraphrases score\n"
    "high, but so do different questions on one topic.\n"
    "\n"
    "Not accepted by the providers' `.with_cache()`, which takes the exact\n"
    "caches (`MemoryCache`, `SqliteCache`, `RedisCache`): hand it to a chat\n"
    "model's `.with_semantic_cache(cache)` instead.";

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
  // The lookup goes by the object's exact type: a class without a row for this narrower role gives
  // nullopt and falls through to the TypeError, even if it has a row in some other embedder role.
  if (std::optional<std::shared_ptr<core::Embeddings>> embedder = yielded_in(embeddings::kPlainEmbedderRole, object)) {
    return std::move(*embedder);
  }
  // These names are written by hand, while acceptance is decided by the role's rows. A class that
  // joins or leaves kPlainEmbedderRole needs this text changed as well.
  throw PendingError(PyExc_TypeError,
                     "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                     "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings");
}

std::shared_ptr<native::EmbeddingCache> embedding_cache(PyObject* object) {
  // MemoryEmbeddingCache and SqliteEmbeddingCache below declare this role. The response caches do
  // not, so passing a MemoryCache here ends in the TypeError.
  if (std::optional<std::shared_ptr<native::EmbeddingCache>> cache = yielded_in(kEmbeddingCacheRole, object)) {
    return std::move(*cache);
  }
  throw PendingError(PyExc_TypeError, "cache must be MemoryEmbeddingCache or SqliteEmbeddingCache");
}

}  // namespace

// ---- MemoryCache, SqliteCache ---------------------------------------------------

const ClassDef& MemoryCache::definition() {
  using Bind = py::Bind<MemoryCache>;
  // A function-local static is initialized once, even when threads race to the first call, so
  // callers share one definition. The default of max_capacity is taken from the signature text:
  // "(max_capacity=10000)" parses to one parameter, none required, with an integer default. The
  // "\n--\n\n" after "clear($self)" must stay although no prose follows, since
  // signature_of_docstring returns an empty view without it.
  static const ClassDef definition = Bind::class_def(kModule, "MemoryCache", "", {
      Bind::constructor<&MemoryCache::create>("(max_capacity=10000)"),
      Bind::method<&MemoryCache::clear>("clear", "clear($self)\n--\n\n"),
      Bind::repr<&MemoryCache::repr>(),
      Bind::yields<kResponseCacheRole, &MemoryCache::native>(),
  });
  return definition;
}

MemoryCache MemoryCache::create(std::uint64_t max_capacity) {
  return MemoryCache{std::make_shared<native::MemoryCache>(max_capacity)};
}

void MemoryCache::clear() const { clear_blocking(native); }

const ClassDef& SqliteCache::definition() {
  using Bind = py::Bind<SqliteCache>;
  // "(path)" has no default, so it parses with required = 1. The static method's list leaves out
  // $self, and has_self stays false for it.
  static const ClassDef definition = Bind::class_def(kModule, "SqliteCache", "", {
      Bind::constructor<&SqliteCache::create>("(path)"),
      Bind::static_method<&SqliteCache::in_memory>("in_memory", "in_memory()\n--\n\n"),
      Bind::method<&SqliteCache::clear>("clear", "clear($self)\n--\n\n"),
      Bind::repr<&SqliteCache::repr>(),
      Bind::yields<kResponseCacheRole, &SqliteCache::native>(),
  });
  return definition;
}

SqliteCache SqliteCache::create(std::string path) { return SqliteCache{native::SqliteCache::open(path)}; }

SqliteCache SqliteCache::in_memory() { return SqliteCache{native::SqliteCache::in_memory()}; }

void SqliteCache::clear() const { clear_blocking(native); }

// ---- RedisCache -------------------------------------------------------------------

const ClassDef& RedisCache::definition() {
  using Bind = py::Bind<RedisCache>;
  // There is no constructor row: Python code gets its first RedisCache from connect, and further
  // ones from the with_ methods of an existing object.
  static const ClassDef definition = Bind::class_def(kModule, "RedisCache", kRedisCacheDoc, {
      Bind::static_method<&RedisCache::connect>(
          "connect", "connect(url)\n--\n\nConnect via Redis URL. Blocks until the connection manager is up."),
      Bind::method<&RedisCache::with_ttl_seconds>(
          "with_ttl_seconds", "with_ttl_seconds($self, ttl_seconds)\n--\n\n"
                              "Apply a default TTL to every put. Returns a NEW cache wrapper\n"
                              "(Pythonic — `cache = cache.with_ttl_seconds(3600)`)."),
      Bind::method<&RedisCache::with_timeout_seconds>(
          "with_timeout_seconds", "with_timeout_seconds($self, timeout_seconds)\n--\n\n"
                                  "Limit each Redis command to `timeout_seconds` (default 10). Returns a NEW\n"
                                  "cache wrapper over the same connection. A command that runs out of time\n"
                                  "raises RuntimeError and drops the connection; the next one reconnects."),
      Bind::method<&RedisCache::get>("get", "get($self, key)\n--\n\nGet a cached response by key. Returns `None` if missing."),
      Bind::method<&RedisCache::put>(
          "put", "put($self, key, text, model=\"\")\n--\n\n"
                 "Store an assistant reply of `text` under `key`, replacing what was there.\n"
                 "It expires after the TTL of `with_ttl_seconds` (0 or none: never)."),
      Bind::method<&RedisCache::invalidate>("invalidate", "invalidate($self, key)\n--\n\nDrop a single key."),
      Bind::method<&RedisCache::clear>(
          "clear", "clear($self)\n--\n\n"
                   "Drop all tarnwick cache entries (matches `tarnwick:cache:` prefix).\n"
                   "Does NOT FLUSHDB — preserves checkpointer + other tenants."),
      Bind::repr<&RedisCache::repr>(),
  });
  return definition;
}

RedisCache RedisCache::connect(std::string url) {
  // The work reads `url`, a C++ string owned by this call, so it needs no Python memory while the
  // lock is released. The nullopt means that puts through this wrapper carry no expiry until
  // with_ttl_seconds makes another one.
  return RedisCache{block_on([&] { return native::RedisCache::connect(url); }), std::nullopt};
}

// The new wrapper shares the native cache, and with it the entries and the command timeout. The
// TTL belongs to the wrapper and is sent with each put: after b = a.with_ttl_seconds(3600), puts
// through b expire after an hour, while a keeps its own setting and entries already stored are
// left as they are.
RedisCache RedisCache::with_ttl_seconds(std::uint64_t seconds) const { return RedisCache{native, seconds}; }

RedisCache RedisCache::with_timeout_seconds(double seconds) const {
  // Whole milliseconds, at least one; beyond a year is as good as none.
  constexpr double kLongestSeconds = 365.0 * 24 * 3600;
  // The negated comparison also refuses NaN, for which every ordered comparison is false; a plain
  // `seconds <= 0.0` would let it past. Infinity is caught by the isfinite test.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    throw PendingError(PyExc_ValueError, "timeout_seconds must be a positive number");
  }
  // Capping before the multiplication keeps the cast in range: 1e300 becomes 31536000 s, or
  // 31536000000 ms, which fits an int64. Rounding up keeps a tiny timeout from turning into zero:
  // 0.0001 s is 0.1 ms and becomes 1 ms.
  const double milliseconds = std::ceil(std::min(seconds, kLongestSeconds) * 1000.0);
  // Passing this wrapper's ttl_seconds on lets the two with_ methods be chained in either order
  // without losing a setting.
  return RedisCache{native->with_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))),
                    ttl_seconds};
}

Object RedisCache::get(std::string key) const {
  std::shared_ptr<native::RedisCache> held = native;
  // The reply comes back as a C++ value. The dict is built after block_on returns, because
  // creating Python objects needs the lock.
  const std::optional<core::ChatResponse> response = block_on([&] { return held->get(key); });
  // A miss is not an error. Object gives up a reference when it is destroyed, so None has to be
  // borrowed, which adds one, and not stolen.
  if (!response) return Object::borrow(Py_None);
  Object dict = Object::steal(PyDict_New());
  if (dict.get() == nullptr) throw PythonErrorSet{};
  // If either set_item throws, `dict` releases the half-filled dictionary on the way out. Nothing
  // but the text and the model name of the stored response reaches Python.
  set_item(dict.get(), "text", to_python(response->message.text()));
  set_item(dict.get(), "model", to_python(response->model));
  return dict;
}

void RedisCache::put(std::string key, std::string text, std::string model) const {
  core::ChatResponse response;
  // The text is wrapped as an assistant message because the store keeps whole chat responses; get
  // reads it back through message.text().
  response.message = core::Message::from_text(core::Role::kAssistant, std::move(text));
  response.model = std::move(model);
  std::shared_ptr<native::RedisCache> held = native;
  // The TTL sent is this wrapper's own; a nullopt goes through unchanged.
  block_on([&] { held->put(key, response, ttl_seconds); });
}

void RedisCache::invalidate(std::string key) const {
  // Held for the length of the command, as in get and put.
  std::shared_ptr<native::RedisCache> held = native;
  block_on([&] { held->invalidate(key); });
}

void RedisCache::clear() const { clear_blocking(native); }

// ---- SemanticCache ------------------------------------------------------------------

const ClassDef& SemanticCache::definition() {
  using Bind = py::Bind<SemanticCache>;
  // Parameters are split at a comma and one blank, so "threshold=0.95,max_entries=10000" would be
  // refused at compile time. As written the list gives three parameters, one required, with a
  // float and an integer default. There is no yields row, so a taker of kResponseCacheRole finds
  // nothing in a SemanticCache. The Python name "clear" is bound to clear_entries.
  static const ClassDef definition = Bind::class_def(kModule, "SemanticCache", kSemanticCacheDoc, {
      Bind::constructor<&SemanticCache::create>("(embeddings, threshold=0.95, max_entries=10000)"),
      Bind::len<&SemanticCache::len>(),
      Bind::method<&SemanticCache::clear_entries>("clear", "clear($self)\n--\n\n"),
      Bind::repr<&SemanticCache::repr>(),
  });
  return definition;
}

// Builds the store over the native embedder inside the Python FunctionEmbeddings, and records that
// Python object next to the embedder in `sources`. PyRef::borrow adds a reference, so this must
// run with the interpreter lock held.
SemanticCache SemanticCache::create(const Shared<embeddings::FunctionEmbeddings>& embeddings, double threshold,
                                    std::uint64_t max_entries) {
  auto store = std::make_shared<native::SemanticCache>(embeddings->embedder, narrow_to_float(threshold), max_entries);
  SourceObjects sources;
  sources.add(PyRef::borrow(embeddings.object()), embeddings->embedder);
  // Must come before the return, which moves `store` away and would leave a null pointer to bind.
  sources.bind(store);
  return SemanticCache{std::move(store), std::move(sources)};
}

std::size_t SemanticCache::len() const { return static_cast<std::size_t>(native->len()); }

// Calls the store directly, not through clear_blocking, so this function does not itself release
// the interpreter lock.
void SemanticCache::clear_entries() const { native->clear(); }

std::string SemanticCache::repr() const { return fmt::format("SemanticCache(entries={})", native->len()); }

// ---- the embedding caches -------------------------------------------------------------

const ClassDef& MemoryEmbeddingCache::definition() {
  using Bind = py::Bind<MemoryEmbeddingCache>;
  // ttl_s=None arrives in create as an empty optional, meaning no TTL. The yields row is what
  // makes CachedEmbeddings accept this class.
  static const ClassDef definition = Bind::class_def(kModule, "MemoryEmbeddingCache", kMemoryEmbeddingCacheDoc, {
      Bind::constructor<&MemoryEmbeddingCache::create>("(max_capacity=100000, ttl_s=None)"),
      Bind::method<&MemoryEmbeddingCache::clear>("clear", "clear($self)\n--\n\n"),
      Bind::repr<&MemoryEmbeddingCache::repr>(),
      Bind::yields<kEmbeddingCacheRole, &MemoryEmbeddingCache::native>(),
  });
  return definition;
}

MemoryEmbeddingCache MemoryEmbeddingCache::create(std::uint64_t max_capacity, std::optional<std::uint64_t> ttl_s) {
  try {
    return MemoryEmbeddingCache{std::make_shared<native::MemoryEmbeddingCache>(max_capacity, ttl_s)};
  } catch (const std::invalid_argument& error) {
    // Settings that the native constructor refuses become a ValueError with its message. Other
    // exceptions pass through unchanged.
    throw PendingError(PyExc_ValueError, error.what());
  }
}

void MemoryEmbeddingCache::clear() const { clear_blocking(native); }

const ClassDef& SqliteEmbeddingCache::definition() {
  using Bind = py::Bind<SqliteEmbeddingCache>;
  // Declares the same role as MemoryEmbeddingCache, so CachedEmbeddings takes either without
  // knowing which store it has.
  static const ClassDef definition = Bind::class_def(kModule, "SqliteEmbeddingCache", kSqliteEmbeddingCacheDoc, {
      Bind::constructor<&SqliteEmbeddingCache::create>("(path)"),
      Bind::static_method<&SqliteEmbeddingCache::in_memory>(
          "in_memory", "in_memory()\n--\n\nOpen an in-memory SQLite cache — for tests. Not durable."),
      Bind::method<&SqliteEmbeddingCache::clear>("clear", "clear($self)\n--\n\n"),
      Bind::repr<&SqliteEmbeddingCache::repr>(),
      Bind::yields<kEmbeddingCacheRole, &SqliteEmbeddingCache::native>(),
  });
  return definition;
}

SqliteEmbeddingCache SqliteEmbeddingCache::create(std::string path) {
  return SqliteEmbeddingCache{native::SqliteEmbeddingCache::open(path)};
}

SqliteEmbeddingCache SqliteEmbeddingCache::in_memory() {
  return SqliteEmbeddingCache{native::SqliteEmbeddingCache::in_memory()};
}

void SqliteEmbeddingCache::clear() const { clear_blocking(native); }

// ---- CachedEmbeddings -------------------------------------------------------------------

const ClassDef& CachedEmbeddings::definition() {
  using Bind = py::Bind<CachedEmbeddings>;
  // With no row for kPlainEmbedderRole, a CachedEmbeddings cannot be wrapped in another one:
  // create raises TypeError for it.
  static const ClassDef definition = Bind::class_def(kModule, "CachedEmbeddings", kCachedEmbeddingsDoc, {
      Bind::constructor<&CachedEmbeddings::create>("(embeddings, cache)"),
      Bind::getter<&CachedEmbeddings::name>("name"),
      Bind::getter<&CachedEmbeddings::dimensions>("dimensions"),
      Bind::method<&CachedEmbeddings::embed_query>("embed_query", "embed_query($self, text)\n--\n\n"),
      Bind::method<&CachedEmbeddings::embed_documents>("embed_documents", "embed_documents($self, texts)\n--\n\n"),
      Bind::repr<&CachedEmbeddings::repr>(),
  });
  return definition;
}

CachedEmbeddings CachedEmbeddings::create(const Object& embeddings, const Object& cache) {
  // The cache is checked first, so when both arguments are wrong the error names the cache.
  std::shared_ptr<native::EmbeddingCache> store = embedding_cache(cache.get());
  std::shared_ptr<core::Embeddings> inner = cacheable_embedder(embeddings.get());
  // Name and width are read here because `inner` is moved into the native wrapper below and is
  // null afterwards. They are kept as a snapshot, which lets repr answer without calling the
  // provider.
  std::string model(inner->name());
  const std::uint64_t width = inner->dimensions();
  SourceObjects sources;
  // Pairs the Python embedder with its native handle, and so also has to come before `inner` is
  // moved.
  sources.add(PyRef::borrow(embeddings.get()), inner);
  auto cached = std::make_shared<native::CachedEmbeddings>(std::move(inner), std::move(store));
  // Binds while `cached` still owns the wrapper; the return moves it out.
  sources.bind(cached);
  return CachedEmbeddings{std::move(model), std::move(cached), width, std::move(sources)};
}

core::Embedding CachedEmbeddings::embed_query(std::string text) const {
  return embeddings::embed_query_blocking(native, text);
}

std::vector<core::Embedding> CachedEmbeddings::embed_documents(std::vector<std::string> texts) const {
  // `texts` is already this call's own copy, so moving it on spares a second copy of what may be a
  // large corpus.
  return embeddings::embed_documents_blocking(native, std::move(texts));
}

std::string CachedEmbeddings::repr() const {
  // A model named m of width 1536 shows as CachedEmbeddings(model='m', dimensions=1536). The name
  // is inserted as it stands, with no escaping of quotes.
  return fmt::format("CachedEmbeddings(model='{}', dimensions={})", model, width);
}

}  // namespace tarnwick::py::cache
