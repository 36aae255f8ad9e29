// QdrantVectorStore and WeaviateVectorStore: the store conventions over the
// clients of a Qdrant collection and of a Weaviate class.
#include "retrieval/vector_databases.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "retrieval/remote_store_rows.hpp"
#include "tarnwick/stores/qdrant/qdrant_store.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

namespace tarnwick::py::retrieval {
namespace {

constexpr std::string_view kQdrantDoc =
    "Qdrant remote VectorStore over the REST API. The collection must already\n"
    "exist, or ensure_collection() be called once after construction.\n"
    "Document ids that are not UUIDs are stored under the version-5 UUID of\n"
    "the id (namespaced per collection), so adding an id again replaces its\n"
    "point and delete() takes the same id; results carry the point ids.\n"
    "Searches use POST /collections/{name}/points/search, served by Qdrant 1.x\n"
    "servers (tested against qdrant-client 1.18's local engine). Retrievers\n"
    "that count the store read 0, with a logged warning, when the server cannot\n"
    "answer.";
// The text before the "--" line follows CPython's convention for built-in signatures:
// inspect.signature reads it, and __doc__ starts after it. The default "Cosine" stands in this
// text because the C++ parameter declares none.
constexpr const char kEnsureCollectionDoc[] =
    "ensure_collection($self, dim, distance=\"Cosine\")\n--\n\n"
    "Idempotently creates the Qdrant collection; an existing collection must have\n"
    "the same vector size and distance, or the call fails.";

constexpr std::string_view kWeaviateDoc =
    "Weaviate remote VectorStore over the REST and GraphQL v1 API; the class is\n"
    "created by ensure_class(). Caller-supplied document ids are mapped to\n"
    "deterministic version-5 UUIDs, namespaced per class, so adding a document\n"
    "again overwrites the same object; results and delete() use those object\n"
    "ids. Metadata is stored with each object and comes back with results;\n"
    "filter values match as text, like the metadata itself. The class name must\n"
    "match ^[A-Z][_0-9A-Za-z]*$. Retrievers that count the store read 0, with a\n"
    "logged warning, when the server cannot answer.\n"
    "\n"
    "    store = WeaviateVectorStore(\"http://localhost:8080\", \"Article\", api_key=None)\n"
    "    store.ensure_class()\n"
    "    store.add(docs, embeddings)\n"
    "    store.similarity_search(query_vector, k=4, filter={\"topic\": \"sports\"})";
constexpr const char kEnsureClassDoc[] =
    "ensure_class($self)\n--\n\n"
    "Idempotently creates the class with the vectorizer \"none\", because\n"
    "embeddings are always supplied by the client.";

// Beyond this many seconds the bound means nothing; it also keeps the
// client's millisecond arithmetic from overflowing.
std::chrono::seconds request_timeout(std::uint64_t timeout_s) {
  if (timeout_s == 0) throw PendingError(PyExc_ValueError, "timeout_s must be at least 1");
  constexpr std::uint64_t kLongestTimeout = std::uint64_t{1} << 40;
  // The minimum is taken while the value is still unsigned, before it becomes the signed count of
  // std::chrono::seconds. A timeout_s of 2^64 - 1 thus becomes 2^40 seconds rather than a negative
  // duration, and 2^40 * 1000 is about 1.1e15 milliseconds, well below the signed 64-bit limit of
  // about 9.2e18.
  return std::chrono::seconds(std::min(timeout_s, kLongestTimeout));
}

}  // namespace

// The static is built on the first call and later calls return the same object. The rows listed
// here are those particular to this class; remote_store_rows adds the ones it has in common with
// WeaviateVectorStore.
const ClassDef& QdrantVectorStore::definition() {
  using Bind = py::Bind<QdrantVectorStore>;
  static const ClassDef definition = Bind::class_def(kModule, "QdrantVectorStore", kQdrantDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&QdrantVectorStore::create>(
          "(url, collection, api_key=None, vector_name=None, timeout_s=30)",
          "(url: str, collection: str, api_key: str | None, vector_name: str | None, timeout_s: int)"),
      Bind::method<&QdrantVectorStore::ensure_collection>("ensure_collection", kEnsureCollectionDoc,
          "(dim: int, distance: str) -> None"),
  }, remote_store_rows<QdrantVectorStore>());
  return definition;
}

// Checks its arguments before a client exists, the timeout first: a call with timeout_s 0 and an
// empty collection reports the timeout.
QdrantVectorStore QdrantVectorStore::create(std::string url, std::string collection,
                                            std::optional<std::string> api_key,
                                            std::optional<std::string> vector_name, std::uint64_t timeout_s) {
  const std::chrono::seconds timeout = request_timeout(timeout_s);
  // The name becomes a segment of paths such as /collections/{name}/points/search. An empty name
  // would leave that segment empty, and URL normalisation drops "." and resolves ".." to the
  // parent, so the request would go to another path.
  if (collection.empty() || collection == "." || collection == "..") {
    throw PendingError(PyExc_ValueError, "collection must be one path segment (not empty, \".\" or \"..\")");
  }
  stores::qdrant::QdrantConfig config;
  config.url = std::move(url);
  config.collection = std::move(collection);
  config.api_key = std::move(api_key);
  config.vector_name = std::move(vector_name);
  config.timeout = timeout;
  auto client = std::make_shared<stores::qdrant::QdrantVectorStore>(std::move(config));
  // The inner braces initialise the StoreFrame base, the second value the client field. Both start
  // from the same shared pointer, so there is one native client behind them.
  return QdrantVectorStore{{client}, client};
}

void QdrantVectorStore::ensure_collection(std::uint64_t dim, std::string distance) const {
  // The copied shared pointer keeps the native client alive while the work runs with the lock
  // released. distance may be captured by reference only because block_on waits for the work to
  // end; an awaitable form would have to own the string.
  block_on([store = client, dim, &distance] { store->ensure_collection(dim, distance); });
}

const ClassDef& WeaviateVectorStore::definition() {
  using Bind = py::Bind<WeaviateVectorStore>;
  static const ClassDef definition = Bind::class_def(kModule, "WeaviateVectorStore", kWeaviateDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&WeaviateVectorStore::create>("(url, class, api_key=None, timeout_s=30)",
          "(url: str, class_: str, api_key: str | None, timeout_s: int)"),
      Bind::method<&WeaviateVectorStore::ensure_class>("ensure_class", kEnsureClassDoc,
          "() -> None"),
  }, remote_store_rows<WeaviateVectorStore>());
  return definition;
}

WeaviateVectorStore WeaviateVectorStore::create(std::string url, std::string class_name,
                                                std::optional<std::string> api_key, std::uint64_t timeout_s) {
  const std::chrono::seconds timeout = request_timeout(timeout_s);
  // The name stands unquoted in every query: nothing else may pass.
  if (!stores::weaviate::is_class_name(class_name)) {
    // By this pattern "Article" and "News_2" pass, while "article", "My-Class" and an empty name
    // raise ValueError before a client is built.
    throw PendingError(PyExc_ValueError, "class must match ^[A-Z][_0-9A-Za-z]*$");
  }
  stores::weaviate::WeaviateConfig config;
  config.url = std::move(url);
  config.class_name = std::move(class_name);
  config.api_key = std::move(api_key);
  config.timeout = timeout;
  auto client = std::make_shared<stores::weaviate::WeaviateVectorStore>(std::move(config));
  return WeaviateVectorStore{{client}, client};
}

void WeaviateVectorStore::ensure_class() const {
  // The class name and connection come from the config fixed in create, so the lambda needs to own
  // nothing but the client.
  block_on([store = client] { store->ensure_class(); });
}

}  // namespace tarnwick::py::retrieval
