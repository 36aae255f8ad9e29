// PgVectorStore: a VectorStore kept in one table of a Postgres database with
// the pgvector extension (columns id, content, metadata jsonb, embedding
// vector(dim)). The database ranks by cosine distance (`<=>`); a result's
// score is 1 - distance. The store keeps only its settings and a bounded
// pool of connections, so any number of processes can share a table.
//
// Every value reaches the database as a statement parameter; the table name
// is checked (an identifier, optionally schema-qualified) and double-quoted.
// An add checks every document before it sends anything and writes all of
// them in one transaction, in one round trip. Filters compare JSON values
// (`metadata -> key = value::jsonb`). Waits are cancellable: a cancelled
// call cancels its statement on the server.
//
// Thread safety: any number of calls from any thread; each takes its own
// connection from the pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::postgres {
class PgPool;
}  // namespace tarnwick::postgres

namespace tarnwick::stores::pgvector {

class PgVectorStore final : public retrieval::VectorStore {
 public:
  // Opens the pool from `dsn` (keyword=value or a postgres URI; TLS and the
  // rest as it asks), takes one connection and creates the table when it is
  // missing, under an advisory lock so that stores connecting at once do not
  // collide (postgres/schema_lock.hpp). Throws InvalidInput for a table name that is not an identifier
  // or schema.identifier, or whose schema or name is longer than the 63
  // bytes Postgres keeps (before anything opens), Other "pg pool: {}" when
  // the string cannot be read, Other "pgvector: {}" when the connection or
  // the schema statement fails. The pool opens at most `max_connections`
  // (default PgPool::default_max_connections(); 0 is refused as PgPool's
  // constructor does); a call waits for a free one.
  static std::shared_ptr<PgVectorStore> connect(std::string dsn, std::string_view table, std::size_t dim,
                                                std::optional<std::size_t> max_connections = std::nullopt);

  ~PgVectorStore() override;

 private:
  PgVectorStore(std::unique_ptr<postgres::PgPool> pool, std::string quoted_table, std::size_t dim,
                unsigned int vector_type);

  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;

  const std::unique_ptr<postgres::PgPool> pool_;
  const std::string quoted_table_;
  const std::size_t dim_;
  // The object id of pgvector's vector type in this database: the rows of
  // an add go in the binary form, whose arrays name their element type.
  const unsigned int vector_type_;
};

// ---- The statements, exact to the byte ----------------------------------

// `table` double-quoted part by part ("public"."docs"); throws InvalidInput
// unless it is one or two parts of ASCII letters, digits and underscores,
// none beginning with a digit.
std::string quoted_table_name(std::string_view table);
std::string pgvector_schema_statement(std::string_view quoted_table, std::size_t dim);
std::string pgvector_insert_statement(std::string_view quoted_table);
// The search with one clause "metadata -> $a = $b::jsonb" per filter entry
// (keys and values are parameters $3 onward, in pairs), or TRUE.
std::string pgvector_search_statement(std::string_view quoted_table, std::size_t filter_entries);
std::string pgvector_count_statement(std::string_view quoted_table);
std::string pgvector_delete_statement(std::string_view quoted_table);
// "[c1,c2,...]" with each component as retrieval::write_shortest_float.
std::string pgvector_vector_text(std::span<const float> vector);

}  // namespace tarnwick::stores::pgvector
