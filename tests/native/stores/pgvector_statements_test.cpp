/*
 * Pins the exact SQL that the pgvector statement builders return, together with the quoting of
 * table names and the text form of vectors. The tests only compare strings and open no database
 * connection, so a changed space or placeholder number fails them. The builders put the table name
 * in as given: it has to come quoted, the form quoted_table_name returns after checking it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/stores/pgvector/pgvector_store.hpp"

namespace tarnwick::stores::pgvector {
namespace {

TEST(PgVectorStatements, SchemaStatementIsExact) {
  EXPECT_EQ(pgvector_schema_statement("\"docs\"", 384),
            "\n"
            "            CREATE TABLE IF NOT EXISTS \"docs\" (\n"
            "                id        TEXT   PRIMARY KEY,\n"
            "                content   TEXT   NOT NULL,\n"
            "                metadata  JSONB  NOT NULL DEFAULT '{}'::jsonb,\n"
            "                embedding vector(384) NOT NULL\n"
            "            );\n"
            "            ");
}

TEST(PgVectorStatements, StatementsQuoteTheTableAndBindEverythingElse) {
  // Four parallel arrays are unnested into rows, so the text is the same for a batch of any size.
  // PostgreSQL refuses an upsert that touches one row twice, so the ids in a batch must be
  // distinct.
  EXPECT_EQ(pgvector_insert_statement("\"public\".\"docs\""),
            "INSERT INTO \"public\".\"docs\" (id, content, metadata, embedding) SELECT id, content, metadata, "
            "embedding FROM unnest($1::text[], $2::text[], $3::jsonb[], $4::vector[]) AS batch(id, content, metadata, "
            "embedding) ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
            "embedding = EXCLUDED.embedding");
  // Without filters, WHERE TRUE keeps the clause valid.
  EXPECT_EQ(pgvector_search_statement("\"docs\"", 0),
            "SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM \"docs\" WHERE TRUE ORDER BY "
            "embedding <=> $1::vector ASC LIMIT $2");
  // Each filter takes two placeholders after the vector ($1) and the limit ($2): its key, then a
  // JSON array of accepted values. Two filters therefore end at $6, and parameters must be bound
  // in that order.
  EXPECT_EQ(pgvector_search_statement("\"docs\"", 2),
            "SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM \"docs\" WHERE metadata -> $3 IN "
            "(SELECT jsonb_array_elements($4::jsonb)) AND metadata -> $5 IN (SELECT jsonb_array_elements($6::jsonb)) "
            "ORDER BY embedding <=> $1::vector ASC LIMIT $2");
  EXPECT_EQ(pgvector_count_statement("\"docs\""), "SELECT COUNT(*)::bigint AS n FROM \"docs\"");
  EXPECT_EQ(pgvector_delete_statement("\"docs\""), "DELETE FROM \"docs\" WHERE id = ANY($1)");
}

TEST(PgVectorStatements, TableNamesAreCheckedAndQuoted) {
  EXPECT_EQ(quoted_table_name("docs"), "\"docs\"");
  EXPECT_EQ(quoted_table_name("doc_chunks_v2"), "\"doc_chunks_v2\"");
  EXPECT_EQ(quoted_table_name("public.docs"), "\"public\".\"docs\"");
  EXPECT_EQ(quoted_table_name("user"), "\"user\"");
  // One dot at most may split schema from table, neither side may be empty, and a quote or a
  // non-ASCII letter is refused rather than escaped.
  for (const std::string refused : {"my-docs", "2docs", "a b", "a.b.c", "", ".", "a.", ".a", "x\"y", "d\xc3\xa9"}) {
    try {
      quoted_table_name(refused);
      ADD_FAILURE() << refused;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kInvalidInput) << refused;
    }
  }
}

TEST(PgVectorStatements, VectorTextIsShortestPositional) {
  // The last component would be 1e-07 in exponent form; it has to be written out in full.
  EXPECT_EQ(pgvector_vector_text(std::vector<float>{1.0f, -0.5f, 0.0000001f}), "[1,-0.5,0.0000001]");
  EXPECT_EQ(pgvector_vector_text(std::vector<float>{}), "[]");
}

}  // namespace
}  // namespace tarnwick::stores::pgvector
