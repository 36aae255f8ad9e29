/*
 * Binds three stores of chat replies to Python. MemoryCache and SqliteCache are thin: they create
 * a native cache, empty it, and yield it under a role for a chat model to use, with no get or put
 * for Python. RedisCache can also be read and written from Python, and its settings change by
 * making new handles: the expiry lives in the handle and goes along with each put, while the
 * timeout belongs to the native object. Redis reads and writes run in block_on on native data, and
 * Python objects are built only after it returns.
 */
#include "cache/cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "binding/errors.hpp"
#include "bridge.hpp"
#include "cache/blocking_clear.hpp"

namespace tarnwick::py::cache {

namespace native = tarnwick::cache;

namespace {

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

}  // namespace

// ---- MemoryCache, SqliteCache ---------------------------------------------------

const ClassDef& MemoryCache::definition() {
  using Bind = py::Bind<MemoryCache>;
  // Built once, on the first call, and shared by later ones. The yields entry is what lets other
  // bindings take the native pointer out of the Python object; without it a lookup by this role
  // would not find the class.
  static const ClassDef definition = Bind::class_def(kModule, "MemoryCache", "", {
      Bind::stub_doc(
          "Chat replies kept in memory, the least recently used dropped beyond `max_capacity`. Hand it to a chat "
          "model's `with_cache`; `clear` empties it."),
      Bind::pickles_as_made(),
      Bind::constructor<&MemoryCache::create>("(max_capacity=10000)",
          "(max_capacity: int)"),
      Bind::method<&MemoryCache::clear>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Drops every cached reply; returns None."),
      Bind::repr<&MemoryCache::repr>(),
      Bind::yields<kResponseCacheRole, &MemoryCache::native>(),
  });
  return definition;
}

MemoryCache MemoryCache::create(std::uint64_t max_capacity) {
  // The concrete cache is kept as a pointer to the Cache base, because that is the type
  // kResponseCacheRole hands out.
  return MemoryCache{std::make_shared<native::MemoryCache>(max_capacity)};
}

void MemoryCache::clear() const { clear_blocking(native); }

const ClassDef& SqliteCache::definition() {
  using Bind = py::Bind<SqliteCache>;
  static const ClassDef definition = Bind::class_def(kModule, "SqliteCache", "", {
      Bind::stub_doc(
          "Chat replies kept in a SQLite database at `path` (or in memory: `SqliteCache.in_memory()`), so that "
          "they outlive the process. Hand it to a chat model's `with_cache`; `clear` empties it."),
      Bind::pickles_as_made(),
      Bind::constructor<&SqliteCache::create>("(path)",
          "(path: str)"),
      Bind::static_method<&SqliteCache::in_memory>("in_memory", "in_memory()\n--\n\n",
          "() -> SqliteCache",
          "A new cache over an SQLite database in memory, which ends with the object: for tests."),
      Bind::method<&SqliteCache::clear>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Deletes every cached reply from the database; returns None. Raises RuntimeError when the database "
          "fails."),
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
  // No constructor is bound, so Python starts from connect and derives further handles with the
  // two with_ methods. The empty default of put's model stands only in the signature text; the C++
  // method takes all three strings.
  static const ClassDef definition = Bind::class_def(kModule, "RedisCache", kRedisCacheDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::static_method<&RedisCache::connect>(
          "connect", "connect(url)\n--\n\nConnect via Redis URL. Blocks until the connection manager is up.",
          "(url: str) -> RedisCache"),
      Bind::method<&RedisCache::with_ttl_seconds>(
          "with_ttl_seconds", "with_ttl_seconds($self, ttl_seconds)\n--\n\n"
                              "Apply a default TTL to every put. Returns a NEW cache wrapper\n"
                              "(Pythonic — `cache = cache.with_ttl_seconds(3600)`).",
          "(ttl_seconds: int) -> RedisCache"),
      Bind::method<&RedisCache::with_timeout_seconds>(
          "with_timeout_seconds", "with_timeout_seconds($self, timeout_seconds)\n--\n\n"
                                  "Limit each Redis command to `timeout_seconds` (default 10). Returns a NEW\n"
                                  "cache wrapper over the same connection. A command that runs out of time\n"
                                  "raises RuntimeError and drops the connection; the next one reconnects.",
          "(timeout_seconds: float) -> RedisCache"),
      Bind::method<&RedisCache::get>("get", "get($self, key)\n--\n\nGet a cached response by key. Returns `None` if missing.",
          "(key: str) -> CachedReply | None"),
      Bind::method<&RedisCache::put>(
          "put", "put($self, key, text, model=\"\")\n--\n\n"
                 "Store an assistant reply of `text` under `key`, replacing what was there.\n"
                 "It expires after the TTL of `with_ttl_seconds` (0 or none: never).",
          "(key: str, text: str, model: str) -> None"),
      Bind::method<&RedisCache::invalidate>("invalidate", "invalidate($self, key)\n--\n\nDrop a single key.",
          "(key: str) -> None"),
      Bind::method<&RedisCache::clear>(
          "clear", "clear($self)\n--\n\n"
                   "Drop all tarnwick cache entries (matches `tarnwick:cache:` prefix).\n"
                   "Does NOT FLUSHDB — preserves checkpointer + other tenants.",
          "() -> None"),
      Bind::repr<&RedisCache::repr>(),
  });
  return definition;
}

RedisCache RedisCache::connect(std::string url) {
  // A new handle starts with no expiry: nullopt is what put passes on until with_ttl_seconds sets
  // a value.
  return RedisCache{block_on([&] { return native::RedisCache::connect(url); }), std::nullopt};
}

// The new handle shares native, so a timeout set earlier carries over, and this object keeps its
// own expiry. A second call replaces the first: 3600 and then 60 gives 60, not a sum. The value
// matters only to later puts through the new handle; get does not use it.
RedisCache RedisCache::with_ttl_seconds(std::uint64_t seconds) const { return RedisCache{native, seconds}; }

RedisCache RedisCache::with_timeout_seconds(double seconds) const {
  // Whole milliseconds, at least one; beyond a year is as good as none.
  constexpr double kLongestSeconds = 365.0 * 24 * 3600;
  // Written as a negated comparison so that NaN is refused too: NaN > 0.0 is false, while a plain
  // seconds <= 0.0 test would let it through. The second test refuses positive infinity.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    throw PendingError(PyExc_ValueError, "timeout_seconds must be a positive number");
  }
  // Rounding up keeps a tiny timeout from becoming 0: 0.0001 s is 0.1 ms and gives 1, and 1.5 s
  // gives 1500. The cap comes before the multiplication, so the largest result is 31536000000,
  // which fits the 64-bit cast below; a double beyond that type's range would make the cast
  // undefined.
  const double milliseconds = std::ceil(std::min(seconds, kLongestSeconds) * 1000.0);
  // Only the native object is replaced. The expiry is copied from this handle, so the two with_
  // methods can be chained in either order with the same settings.
  return RedisCache{native->with_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))),
                    ttl_seconds};
}

Object RedisCache::get(std::string key) const {
  // This second reference keeps the native cache alive through the wait, whatever happens to the
  // Python object while other threads run.
  std::shared_ptr<native::RedisCache> held = native;
  const std::optional<core::ChatResponse> response = block_on([&] { return held->get(key); });
  // A miss is an empty optional and becomes None, so a stored reply with empty text still comes
  // back as a dict. Only the text and model of the response are passed on.
  if (!response) return Object::borrow(Py_None);
  return dict_of({{"text", response->message.text()}, {"model", response->model}});
}

void RedisCache::put(std::string key, std::string text, std::string model) const {
  // The text is wrapped as an assistant message in a whole ChatResponse, the type get reads back.
  // Fields other than message and model keep their defaults.
  core::ChatResponse response;
  response.message = core::Message::from_text(core::Role::kAssistant, std::move(text));
  response.model = std::move(model);
  std::shared_ptr<native::RedisCache> held = native;
  // The expiry is read from this handle for each put, so two handles on one native cache can store
  // entries with different lifetimes.
  block_on([&] { held->put(key, response, ttl_seconds); });
}

void RedisCache::invalidate(std::string key) const {
  std::shared_ptr<native::RedisCache> held = native;
  // Handles made by with_ttl_seconds use the same native cache, so they lose the key as well.
  block_on([&] { held->invalidate(key); });
}

void RedisCache::clear() const { clear_blocking(native); }

}  // namespace tarnwick::py::cache
