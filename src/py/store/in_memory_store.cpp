/*
 * Binds the in-memory key-value store to Python. Each data method follows one path: turn the
 * Python arguments into native values while the lock is held, run the store operation inside
 * `block_on`, then build Python objects from the result. The objects share a native table through
 * `native`, and each blocking lambda copies that pointer. Pickling goes through `content`, which
 * writes the items as JSON rows, and `restore_content`, which reads the same rows back by
 * position.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "binding/bind.hpp"
#include "binding/pickling.hpp"
#include "binding/blocking.hpp"
#include "store/conversions.hpp"
#include "store/store.hpp"
#include "tarnwick/kv/in_memory_store.hpp"

namespace tarnwick::py::store {

// Ties Python names to methods. `remove` is exposed as `delete`, a name C++ reserves as a keyword.
// The two pickling functions are registered as a pair because one reads what the other writes.
const ClassDef& InMemoryStore::definition() {
  using Bind = py::Bind<InMemoryStore>;
  static const ClassDef definition = Bind::class_def(kModule, "InMemoryStore", "", {
      Bind::stub_doc(
          "A namespaced store of JSON documents in memory, each under a namespace (a tuple of names) and a key, "
          "with an optional time to live: `put`, `get`, `delete`, `pop`, `search` within a namespace prefix, "
          "`list_namespaces`. `len()` counts its live items; a pickle carries them."),
      Bind::method<&InMemoryStore::put>(
          "put",
          "put($self, namespace, key, value, ttl_ms=None)\n--\n\n"
          "Insert / replace a JSON document at `(namespace, key)`. `ttl_ms` is\n"
          "relative-from-now milliseconds; omit for non-expiring entries.",
          "(namespace: Sequence[str] | str, key: str, value: Any, ttl_ms: int | None) -> None"),
      Bind::method<&InMemoryStore::get>(
          "get",
          "get($self, namespace, key)\n--\n\n"
          "Fetch the document at `(namespace, key)`. Returns `None` if absent or\n"
          "expired.",
          "(namespace: Sequence[str] | str, key: str) -> StoreItem | None"),
      Bind::method<&InMemoryStore::remove>(
          "delete",
          "delete($self, namespace, key)\n--\n\n"
          "Delete `(namespace, key)`. Returns True if it existed.",
          "(namespace: Sequence[str] | str, key: str) -> bool"),
      Bind::method<&InMemoryStore::pop>(
          "pop",
          "pop($self, namespace, key)\n--\n\n"
          "Pop a key — returns the value or raises KeyError.",
          "(namespace: Sequence[str] | str, key: str) -> Any"),
      Bind::method<&InMemoryStore::search>(
          "search",
          "search($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)\n--\n\n"
          "List items in (or under) a namespace prefix. Filters: `query_text`\n"
          "(substring match, case-insensitive) and `matches` (list of\n"
          "`(json_pointer, expected_value)` tuples). Sort: most-recently-updated\n"
          "first.",
          "(namespace_prefix: Sequence[str] | str, query_text: str | None, matches: list[tuple[str, Any]] | None, "
          "limit: int | None, offset: int | None) -> list[StoreItem]"),
      Bind::method<&InMemoryStore::list_namespaces>(
          "list_namespaces",
          "list_namespaces($self, prefix=None, limit=None)\n--\n\n"
          "List the distinct namespaces under a prefix. Useful for tenant\n"
          "discovery (e.g. all users with stored memory).",
          "(prefix: Sequence[str] | str | None, limit: int | None) -> list[list[str]]"),
      Bind::constructor<&InMemoryStore::create>("()",
          "()"),
      Bind::pickles_with_content<&InMemoryStore::content, &InMemoryStore::restore_content>(),
      Bind::len<&InMemoryStore::len>(),
      Bind::repr<&InMemoryStore::repr>(),
  });
  return definition;
}

// Each Python construction gets a fresh, empty table. It is shared rather than held by value so
// that a SemanticStore can be built on the same table.
InMemoryStore InMemoryStore::create() { return InMemoryStore{std::make_shared<kv::InMemoryStore>()}; }

void InMemoryStore::put(const Object& namespace_path, std::string key, const Object& value,
                        std::optional<std::uint64_t> ttl_ms) const {
  // Both conversions come before the store is touched, so a bad namespace or an unserialisable
  // value raises and leaves the table as it was.
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  core::Json document = py_to_value_via_json(value.get());
  // The lambda owns a share of the table while the lock is released, and the rest is captured by
  // reference because `block_on` waits for it to finish. The document is moved into the store, so
  // it must not be read afterwards.
  block_on([&, store = native] { store->put(segments, key, std::move(document), ttl_ms); });
}

Object InMemoryStore::get(const Object& namespace_path, std::string key) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  const kv::SharedItem item = block_on([&, store = native] { return store->get(segments, key); });
  // A null item stands for absent or expired and becomes None, so callers cannot tell the two
  // apart.
  return item ? checked_object(store_item_to_dict(*item)) : Object::borrow(Py_None);
}

bool InMemoryStore::remove(const Object& namespace_path, std::string key) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  return block_on([&, store = native] { return store->remove(segments, key); });
}

Object InMemoryStore::pop(const Object& namespace_path, std::string key) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  // Lookup and removal are one native call; a `get` followed by a `remove` would let another
  // thread take the same item in between.
  const kv::SharedItem item = block_on([&, store = native] { return store->pop(segments, key); });
  // Unlike `get`, a miss is an error here, and the KeyError carries the key without its namespace.
  if (!item) throw PendingError(PyExc_KeyError, key);
  return checked_object(store_item_to_dict(*item));
}

Object InMemoryStore::search(const Object& namespace_prefix, std::optional<std::string> query_text,
                             std::optional<List> matches, std::optional<std::uint64_t> limit,
                             std::optional<std::uint64_t> offset) const {
  const kv::Namespace prefix = parse_namespace(namespace_prefix.get());
  kv::StoreQuery query;
  query.query_text = std::move(query_text);
  // Parsed here, with the lock held, because it calls json.dumps; the search itself then sees only
  // native values. When `matches` is omitted the query keeps its default.
  if (matches) query.matches = parse_matches(matches->get());
  // Passed on as optionals, so an omitted limit stays distinct from a limit of 0.
  query.limit = limit;
  query.offset = offset;
  const std::vector<kv::SharedItem> items = block_on([&, store = native] { return store->search(prefix, query); });
  return checked_object(store_items_to_list(items));
}

Object InMemoryStore::list_namespaces(const Object& prefix, std::optional<std::uint64_t> limit) const {
  // An omitted prefix and an explicit None both become the namespace of zero segments, which is a
  // prefix of every other. Without this test, None would reach `parse_namespace` and raise its
  // shape error.
  const kv::Namespace segments = prefix && !prefix.is_none() ? parse_namespace(prefix.get()) : kv::Namespace{};
  const std::vector<kv::Namespace> namespaces =
      block_on([&, store = native] { return store->list_namespaces(segments, limit); });
  return checked_object(namespaces_to_list(namespaces));
}

std::size_t InMemoryStore::len() const { return native->size(); }

// The content of a pickle: every item, times included, as the JSON text
// [[namespace, key, value, expires_at_ms or null, created_at_ms, updated_at_ms], ...].
Bytes InMemoryStore::content() const {
  // Takes a snapshot of shared pointers to the items. The text is then built from that snapshot,
  // so a put that comes later does not change the rows being written.
  const std::vector<kv::SharedItem> items = block_on([store = native] { return store->items(); });
  return block_on([&] {
    core::Json rows = core::Json::array();
    for (const kv::SharedItem& item : items) {
      // The column order is a contract with `restore_content`, which reads by index. An item
      // without expiry might be written as [["users", "alice"], "k", {"id": 1}, null, 1000, 1000].
      rows.push_back(core::Json::array({item->namespace_path(), item->key(), item->value(),
                                        item->expires_at_ms() ? core::Json(*item->expires_at_ms()) : core::Json(),
                                        item->created_at_ms(), item->updated_at_ms()}));
    }
    // Only a C++ byte holder is made inside the lambda; no Python object is created while the lock
    // is released.
    return Bytes{core::to_json_text(rows)};
  });
}

void InMemoryStore::restore_content(Bytes content) {
  restore_released([&, store = native] {
    // The rows are first collected in `items` and inserted in one call at the end. A text that
    // does not parse, or a row with a missing or mistyped column, throws before that call, so
    // nothing is inserted from it.
    const core::Json rows = core::parse_json(content.data);
    std::vector<kv::SharedItem> items;
    for (const core::Json& row : rows) {
      std::optional<std::uint64_t> expires_at_ms;
      // Times are restored as absolute values, not restarted: an item put at 1000 with a ttl of
      // 60000 carries 61000 and still expires then. A null leaves the optional empty, meaning no
      // expiry.
      if (!row.at(3).is_null()) expires_at_ms = row.at(3).get<std::uint64_t>();
      items.push_back(std::make_shared<const kv::StoreItem>(row.at(0).get<kv::Namespace>(), row.at(1).get<std::string>(),
                                                            row.at(2), expires_at_ms, row.at(4).get<std::uint64_t>(),
                                                            row.at(5).get<std::uint64_t>()));
    }
    store->insert_items(std::move(items));
  });
}

// Reads the size directly, as `len` does; a store with two items gives `InMemoryStore(items=2)`.
std::string InMemoryStore::repr() const { return fmt::format("InMemoryStore(items={})", native->size()); }

}  // namespace tarnwick::py::store
