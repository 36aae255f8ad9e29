/*
 * Binds a store that ranks items by meaning, built from a Python InMemoryStore and an embedder.
 * `create` checks both arguments, shares the first one's native table and records the Python
 * embedder beside the native store. The other methods convert their arguments with the lock held,
 * run the native call inside `block_on`, and convert the result once it returns. Embedding happens
 * inside those native calls, so putting or searching may wait on a remote service.
 */
#include <nlohmann/json.hpp>

#include <utility>

#include "binding/bind.hpp"
#include "binding/blocking.hpp"
#include "embeddings/extract.hpp"
#include "store/conversions.hpp"
#include "store/store.hpp"
#include "tarnwick/kv/in_memory_store.hpp"
#include "tarnwick/kv/semantic_store.hpp"

namespace tarnwick::py::store {

namespace {

constexpr std::string_view kSemanticStoreDoc =
    "Long-term memory store with semantic-search recall.\n"
    "Wraps any `Store` (today: `InMemoryStore`) with an `Embeddings` provider so\n"
    "`search` ranks items by meaning, not just exact match.\n"
    "\n"
    "Each item's value is stored wrapped as\n"
    "`{\"_emb\": [...], \"_text\": \"...\", \"value\": <user value>}`, so it is durable\n"
    "across crashes and processes for backends that persist (Postgres, Redis);\n"
    "`get` strips the wrapper before returning.\n"
    "\n"
    "The cosine pass runs in parallel over every item in the namespace: brute\n"
    "force, fine up to about 10k items per namespace. Beyond that, use the\n"
    "pgvector or HNSW stores.\n"
    "\n"
    "```python\n"
    "from tarnwick.store import InMemoryStore, SemanticStore\n"
    "from tarnwick.embeddings import OpenAIEmbeddings\n"
    "\n"
    "emb = OpenAIEmbeddings(api_key=\"sk-...\")\n"
    "store = SemanticStore(InMemoryStore(), emb)\n"
    "store.put((\"users\", \"alice\"), \"fact:1\", \"Alice prefers Rust and Python.\", {\"id\": 1})\n"
    "for hit in store.search((\"users\", \"alice\"), \"preferred languages?\", k=3):\n"
    "    print(hit[\"score\"], hit[\"text\"], hit[\"value\"])\n"
    "```";

// Raised as a RuntimeError, the same type `parse_namespace` uses for an argument of the wrong
// shape.
constexpr const char kStoreShape[] = "store must be a tarnwick InMemoryStore (more backends to come)";

}  // namespace

// Built on the first call and shared afterwards. As in InMemoryStore, the C++ method `remove`
// appears in Python as `delete`.
const ClassDef& SemanticStore::definition() {
  using Bind = py::Bind<SemanticStore>;
  static const ClassDef definition = Bind::class_def(kModule, "SemanticStore", kSemanticStoreDoc, {
      Bind::pickles_as_made(),
      Bind::method<&SemanticStore::put>(
          "put",
          "put($self, namespace, key, text, value=None, ttl_ms=None)\n--\n\n"
          "Embed `text`, store at `(namespace, key)` alongside `value`.\n"
          "Subsequent `search(namespace, query)` calls rank by cosine similarity\n"
          "between the query's embedding and the stored embeddings.",
          "(namespace: Sequence[str] | str, key: str, text: str, value: Any, ttl_ms: int | None) -> None"),
      Bind::method<&SemanticStore::get>(
          "get",
          "get($self, namespace, key)\n--\n\n"
          "Fetch `(namespace, key)`. Returns `{\"text\", \"value\"}` or `None`;\n"
          "the internal `_emb` / `_text` wrapper is stripped before return.",
          "(namespace: Sequence[str] | str, key: str) -> SemanticEntry | None"),
      Bind::method<&SemanticStore::remove>(
          "delete",
          "delete($self, namespace, key)\n--\n\n"
          "Delete `(namespace, key)`. True if it existed.",
          "(namespace: Sequence[str] | str, key: str) -> bool"),
      Bind::method<&SemanticStore::search>(
          "search",
          "search($self, namespace, query, k=5)\n--\n\n"
          "Cosine top-k under `namespace_prefix`. Returns a list of dicts with\n"
          "`namespace`, `key`, `text`, `value`, `score`, `created_at_ms`,\n"
          "`updated_at_ms`, sorted by score descending.",
          "(namespace: Sequence[str] | str, query: str, k: int) -> list[SemanticHit]"),
      Bind::constructor<&SemanticStore::create>("(store, embedder)",
          "(store: InMemoryStore, embedder: Embedder)"),
      Bind::repr<&SemanticStore::repr>(),
  });
  return definition;
}

SemanticStore SemanticStore::create(const Object& store, const Object& embedder) {
  // Has to precede `extract_ref`, which reads the object as an InMemoryStore.
  if (!is_instance<InMemoryStore>(store.get())) throw PendingError(PyExc_RuntimeError, kStoreShape);
  // Copies the shared pointer, not the table: both Python objects work on the same items. A put
  // through the semantic store is therefore visible in the InMemoryStore, where its value appears
  // in wrapped form, and the table lives on if the InMemoryStore object is dropped.
  std::shared_ptr<kv::InMemoryStore> table = extract_ref<InMemoryStore>(store.get())->native;
  // Yields two things: the native embedder that does the work, and the Python object it came from.
  embeddings::ExtractedEmbeddings extracted = embeddings::extract_embeddings_with_source(embedder.get());
  // The embedder is passed as a copy because `sources.add` still needs it below; moving it here
  // would record an empty pointer.
  auto native = std::make_shared<kv::SemanticStore>(std::move(table), extracted.embedder);
  SourceObjects sources;
  sources.add(std::move(extracted.source), extracted.embedder);
  // Must happen while `native` still points at the store, so before the return statement moves it
  // away.
  sources.bind(native);
  return SemanticStore{std::move(native), std::move(sources)};
}

void SemanticStore::put(const Object& namespace_path, std::string key, std::string text, const Object& value,
                        std::optional<std::uint64_t> ttl_ms) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  // None maps straight to JSON null, the same value json.dumps would lead to, without the trip
  // through the json module. Other values are serialised here, so one that json.dumps refuses
  // raises before the text is embedded.
  core::Json document = value.is_none() ? core::Json() : py_to_value_via_json(value.get());
  // The embedder runs within this call. With the lock released, other Python threads go on during
  // a slow request, and an embedder that itself runs Python code can acquire the lock.
  block_on([&, store = native] { store->put(segments, key, text, std::move(document), ttl_ms); });
}

Object SemanticStore::get(const Object& namespace_path, std::string key) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  // Yields an entry already split into text and value; an empty optional becomes None.
  const std::optional<kv::SemanticEntry> entry = block_on([&, store = native] { return store->get(segments, key); });
  return entry ? checked_object(semantic_entry_to_dict(*entry)) : Object::borrow(Py_None);
}

bool SemanticStore::remove(const Object& namespace_path, std::string key) const {
  const kv::Namespace segments = parse_namespace(namespace_path.get());
  // Needs no embedding, so unlike `put` and `search` it does not depend on the embedder being
  // reachable.
  return block_on([&, store = native] { return store->remove(segments, key); });
}

Object SemanticStore::search(const Object& namespace_prefix, std::string query, std::uint64_t k) const {
  const kv::Namespace prefix = parse_namespace(namespace_prefix.get());
  const std::vector<kv::SemanticHit> hits =
      block_on([&, store = native] { return store->search(prefix, query, k); });
  // Keeps the order the native search returned, which is the ranking callers see. The dicts are
  // built only after `block_on` has returned, when Python objects may be created again.
  return checked_object(semantic_hits_to_list(hits));
}

}  // namespace tarnwick::py::store
