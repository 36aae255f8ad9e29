// The statements the pgvector store sends. The table name is the only part
// that is not a parameter, so it is checked and quoted here, once, at connect.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/stores/pgvector/pgvector_store.hpp"

namespace tarnwick::stores::pgvector {
namespace {

// Postgres cuts a longer name to this many bytes without a word, so two
// names alike in their first 63 bytes would share one table.
constexpr std::size_t kMaxIdentifierBytes = 63;

bool is_identifier(std::string_view part) {
  if (part.empty() || (part.front() >= '0' && part.front() <= '9')) return false;
  for (const char character : part) {
    const bool is_word = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '_';
    if (!is_word) return false;
  }
  return true;
}

}  // namespace

std::string quoted_table_name(std::string_view table) {
  const std::size_t dot = table.find('.');
  const std::string_view schema = dot == std::string_view::npos ? std::string_view() : table.substr(0, dot);
  const std::string_view name = dot == std::string_view::npos ? table : table.substr(dot + 1);
  if ((dot != std::string_view::npos && !is_identifier(schema)) || !is_identifier(name)) {
    throw core::Error::invalid_input(fmt::format("table name {} is not an identifier or schema.identifier",
                                                 core::to_json_text(core::Json(table))));
  }
  if (schema.size() > kMaxIdentifierBytes || name.size() > kMaxIdentifierBytes) {
    throw core::Error::invalid_input(fmt::format("table name {} has a part longer than {} bytes",
                                                 core::to_json_text(core::Json(table)), kMaxIdentifierBytes));
  }
  // Quoted, a reserved word (user, order) is a table name like any other.
  return dot == std::string_view::npos ? fmt::format("\"{}\"", name) : fmt::format("\"{}\".\"{}\"", schema, name);
}

std::string pgvector_schema_statement(std::string_view quoted_table, std::size_t dim) {
  return fmt::format(
      "\n"
      "            CREATE TABLE IF NOT EXISTS {} (\n"
      "                id        TEXT   PRIMARY KEY,\n"
      "                content   TEXT   NOT NULL,\n"
      "                metadata  JSONB  NOT NULL DEFAULT '{{}}'::jsonb,\n"
      "                embedding vector({}) NOT NULL\n"
      "            );\n"
      "            ",
      quoted_table, dim);
}

std::string pgvector_insert_statement(std::string_view quoted_table) {
  return fmt::format(
      "INSERT INTO {} (id, content, metadata, embedding) SELECT id, content, metadata, embedding FROM "
      "unnest($1::text[], $2::text[], $3::jsonb[], $4::vector[]) AS batch(id, content, metadata, embedding) "
      "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
      "embedding = EXCLUDED.embedding",
      quoted_table);
}

std::string pgvector_search_statement(std::string_view quoted_table, std::size_t filter_entries) {
  std::string condition;
  for (std::size_t entry = 0; entry < filter_entries; ++entry) {
    if (entry > 0) condition += " AND ";
    // Each value comes as a JSON array of the values that match: the
    // filter's own, and the texts that metadata held as text stands for it by.
    condition += fmt::format("metadata -> ${} IN (SELECT jsonb_array_elements(${}::jsonb))", 3 + 2 * entry,
                             4 + 2 * entry);
  }
  if (condition.empty()) condition = "TRUE";
  return fmt::format(
      "SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM {} WHERE {} ORDER BY embedding <=> "
      "$1::vector ASC LIMIT $2",
      quoted_table, condition);
}

std::string pgvector_count_statement(std::string_view quoted_table) {
  return fmt::format("SELECT COUNT(*)::bigint AS n FROM {}", quoted_table);
}

std::string pgvector_delete_statement(std::string_view quoted_table) {
  return fmt::format("DELETE FROM {} WHERE id = ANY($1)", quoted_table);
}

std::string pgvector_vector_text(std::span<const float> vector) {
  std::string text = "[";
  for (std::size_t index = 0; index < vector.size(); ++index) {
    if (index > 0) text.push_back(',');
    retrieval::write_shortest_float(text, vector[index]);
  }
  text.push_back(']');
  return text;
}

}  // namespace tarnwick::stores::pgvector
