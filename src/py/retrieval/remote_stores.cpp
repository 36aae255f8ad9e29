// ChromaVectorStore and PgVectorStore: the store conventions over the
// clients of a Chroma server and of a Postgres table.
#include "retrieval/remote_stores.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "retrieval/remote_store_rows.hpp"
#include "tarnwick/stores/chroma/chroma_store.hpp"
#include "tarnwick/stores/pgvector/pgvector_store.hpp"

namespace tarnwick::py::retrieval {
namespace {

constexpr std::string_view kChromaDoc =
    "ChromaDB remote VectorStore (HTTP v1 API). Lazy collection creation on\n"
    "first add/search/delete. Tenant + database default to chroma's startup\n"
    "defaults; override for multi-tenant isolation.\n"
    "The v1 API is served by Chroma releases before 1.0 (tested with 0.5.23).";
constexpr std::string_view kPgVectorDoc =
    "Postgres + pgvector-backed remote VectorStore. Requires `CREATE EXTENSION vector;`\n"
    "and an ANN index (`CREATE INDEX ... USING hnsw (embedding vector_cosine_ops);`).";
// The text up to the `--` marker is the signature Python's inspection reads; it names no `$self`
// because connect is bound as a static method. Only what follows the marker is shown as
// documentation.
constexpr const char kConnectDoc[] =
    "connect(dsn, table, dim, max_connections=None)\n--\n\n"
    "Asynchronous construction is awkward from Python, so this connects and\n"
    "initialises synchronously: it blocks on the shared runtime, with the\n"
    "interpreter lock released, until the pool is up and the table exists.";

}  // namespace

// Builds the class table on the first call and hands out the same object afterwards. The braces
// hold what is particular to this class, pickling and construction; the rows shared with the other
// remote stores come in as the separate last argument.
const ClassDef& ChromaVectorStore::definition() {
  using Bind = py::Bind<ChromaVectorStore>;
  static const ClassDef definition = Bind::class_def(kModule, "ChromaVectorStore", kChromaDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&ChromaVectorStore::create>(
          "(url, collection, tenant=\"default_tenant\", database=\"default_database\", timeout_s=30)",
          "(url: str, collection: str, tenant: str, database: str, timeout_s: int)"),
  }, remote_store_rows<ChromaVectorStore>());
  return definition;
}

ChromaVectorStore ChromaVectorStore::create(std::string url, std::string collection, std::string tenant,
                                            std::string database, std::uint64_t timeout_s) {
  // Zero needs its own check because the clamp below only lowers values and would let it through.
  if (timeout_s == 0) throw PendingError(PyExc_ValueError, "timeout_s must be at least 1");
  // Beyond this many seconds the bound means nothing; it also keeps the
  // client's millisecond arithmetic from overflowing.
  constexpr std::uint64_t kLongestTimeout = std::uint64_t{1} << 40;
  stores::chroma::ChromaConfig config;
  config.url = std::move(url);
  config.tenant = std::move(tenant);
  config.database = std::move(database);
  config.collection = std::move(collection);
  // Clamped while still unsigned, since seconds keeps a signed count and a huge value could turn
  // negative. A timeout of 30 stays 30; 2^64 - 1 becomes 2^40 seconds, about 1.1e15 milliseconds,
  // well inside 64 bits.
  config.timeout = std::chrono::seconds(std::min(timeout_s, kLongestTimeout));
  // The inner braces fill the StoreFrame base, whose pointer is to the general VectorStore; the
  // inherited methods work through that pointer.
  return ChromaVectorStore{{std::make_shared<stores::chroma::ChromaVectorStore>(std::move(config))}};
}

// This table has no constructor row, so the static method connect is its one listed way to make an
// instance. Pickling is refused here, where the Chroma class allows it.
const ClassDef& PgVectorStore::definition() {
  using Bind = py::Bind<PgVectorStore>;
  static const ClassDef definition = Bind::class_def(kModule, "PgVectorStore", kPgVectorDoc, {
      Bind::refuses_pickle("connection"),
      Bind::static_method<&PgVectorStore::connect>("connect", kConnectDoc,
          "(dsn: str, table: str, dim: int, max_connections: int | None) -> PgVectorStore"),
  }, remote_store_rows<PgVectorStore>());
  return definition;
}

PgVectorStore PgVectorStore::connect(std::string dsn, std::string table, std::uint64_t dim,
                                     std::optional<std::uint64_t> max_connections) {
  // The closure owns plain C++ copies of its arguments and touches no Python object, which it must
  // not do while the interpreter lock is released. It is mutable so that dsn can be moved out of
  // it.
  return PgVectorStore{{block_on([dsn = std::move(dsn), table = std::move(table), dim, max_connections]() mutable {
    // Converted to the base pointer inside the closure, so that block_on yields the type
    // StoreFrame holds.
    return std::shared_ptr<tarnwick::retrieval::VectorStore>(stores::pgvector::PgVectorStore::connect(
        std::move(dsn), table, static_cast<std::size_t>(dim), max_connections));
  })}};
}

}  // namespace tarnwick::py::retrieval
