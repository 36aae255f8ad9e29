#include "tarnwick/stores/pgvector/pgvector_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/postgres/binary_array.hpp"
#include "tarnwick/postgres/pg_pool.hpp"
#include "tarnwick/postgres/schema_lock.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::stores::pgvector {
namespace {

using postgres::BinaryArray;
using postgres::kInt8Oid;
using postgres::kTextArrayOid;
using postgres::kTextOid;
using postgres::PgCommand;
using postgres::PgConnection;
using postgres::PgParam;
using postgres::PgPool;
using postgres::PgRows;

constexpr const char kTarget[] = "tarnwick_stores_pgvector";
// The step name of every failure of the store's connections.
constexpr std::string_view kFailure = "pgvector";

// Postgres text cannot hold a NUL, and libpq would cut the parameter there:
// the document would be stored (or matched) as something else.
void require_no_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    throw core::Error::invalid_input(fmt::format("{} holds a NUL character, which Postgres text cannot store", what));
  }
}

// The same for a field of document `index` of an add, "the {field} of
// document {index}": the text made only for a refused one.
void require_no_nul(std::string_view text, std::string_view field, std::size_t index) {
  if (text.find('\0') != std::string_view::npos) require_no_nul(text, fmt::format("the {} of document {}", field, index));
}

std::string metadata_text(const std::map<std::string, core::BoxedJson>& metadata) {
  core::Json object = core::Json::object();
  for (const auto& [key, value] : metadata) object[key] = *value;
  return core::to_json_text(object);
}

// An array literal built element by element: every element quoted, quotes
// and backslashes escaped, so that no element can end or split the list.
class ArrayLiteral {
 public:
  void add(std::string_view item) {
    if (has_items_) text_.push_back(',');
    has_items_ = true;
    text_.push_back('"');
    for (const char character : item) {
      if (character == '"' || character == '\\') text_.push_back('\\');
      text_.push_back(character);
    }
    text_.push_back('"');
  }
  std::string take() {
    text_.push_back('}');
    return std::move(text_);
  }

 private:
  std::string text_ = "{";
  bool has_items_ = false;
};

// The object id of pgvector's vector as the store's statements name it (the
// `vector` their casts find), which the extension's install chose. Where no
// such type is found, 0: an add then fails as it always has, on the
// statement's cast, before any row is read.
postgres::Oid vector_type_of(PgConnection& connection) {
  const PgRows rows = connection.run(kFailure, "SELECT to_regtype('vector')::oid AS oid", {});
  const auto text = rows.row_count() == 1 ? rows.value(0, rows.column("oid", kFailure)) : std::nullopt;
  postgres::Oid oid = 0;
  if (text && std::from_chars(text->data(), text->data() + text->size(), oid).ec != std::errc()) {
    throw core::Error::other(fmt::format("{}: the type vector has an unreadable object id", kFailure));
  }
  return oid;
}

std::string text_array_literal(std::span<const std::string> items) {
  ArrayLiteral literal;
  for (const std::string& item : items) literal.add(item);
  return literal.take();
}

// Rows of one insert statement: a few megabytes of parameters at most, so
// that neither side holds a whole large add as one value.
constexpr std::size_t kRowsPerStatement = 1000;

// One row of an insert: id, content, then metadata and vector in their
// binary forms (jsonb_element, float4_vector_element).
using InsertRow = std::array<std::string, 4>;

// The insert's four array parameters for `rows`, in the binary array form:
// the server then takes each value as it is, rather than scanning array
// literals and parsing every vector component's digits, the most of its
// work for a row after the row's own insert. A statement may not upsert
// one id twice, so of the rows that share an id only the last goes in: it
// is what row-by-row upserts would have left.
std::array<PgParam, 4> insert_params(std::span<const InsertRow> rows, postgres::Oid vector_type) {
  std::unordered_map<std::string_view, std::size_t> last_of_id;
  for (std::size_t index = 0; index < rows.size(); ++index) last_of_id[rows[index][0]] = index;
  std::array<BinaryArray, 4> columns{BinaryArray(kTextOid), BinaryArray(kTextOid), BinaryArray(postgres::kJsonbOid),
                                     BinaryArray(vector_type)};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (last_of_id[rows[index][0]] != index) continue;
    for (std::size_t column = 0; column < columns.size(); ++column) columns[column].add(rows[index][column]);
  }
  return {columns[0].take(kTextArrayOid), columns[1].take(kTextArrayOid), columns[2].take(), columns[3].take()};
}

core::Document document_of_row(const PgRows& rows, int row, int id_column, int content_column, int metadata_column,
                               int score_column) {
  const auto id = rows.value(row, id_column);
  const auto content = rows.value(row, content_column);
  const auto score = rows.value(row, score_column);
  if (!id || !content || !score) throw core::Error::other("pgvector: a result row holds NULL where a value belongs");
  core::Document doc;
  doc.id = std::string(*id);
  doc.content = std::string(*content);
  if (const auto metadata = rows.value(row, metadata_column)) {
    try {
      core::Json parsed = core::parse_json(*metadata);
      if (parsed.is_object()) {
        for (auto& [key, value] : parsed.items()) doc.metadata.emplace(key, std::move(value));
      }
    } catch (const core::JsonError&) {
      // Not JSON: the metadata reads as empty.
    }
  }
  // float8 text: digits, or NaN/Infinity for vectors without a direction.
  doc.score = static_cast<float>(std::strtod(std::string(*score).c_str(), nullptr));
  return doc;
}

}  // namespace

PgVectorStore::PgVectorStore(std::unique_ptr<PgPool> pool, std::string quoted_table, std::size_t dim,
                             postgres::Oid vector_type)
    : pool_(std::move(pool)), quoted_table_(std::move(quoted_table)), dim_(dim), vector_type_(vector_type) {}

PgVectorStore::~PgVectorStore() = default;

std::shared_ptr<PgVectorStore> PgVectorStore::connect(std::string dsn, std::string_view table, std::size_t dim,
                                                      std::optional<std::size_t> max_connections) {
  std::string quoted_table = quoted_table_name(table);
  auto pool = std::make_unique<PgPool>(std::move(dsn), max_connections.value_or(PgPool::default_max_connections()),
                                       "pg pool");
  const std::string schema = pgvector_schema_statement(quoted_table, dim);
  // Under the lock: stores connecting at once to a database without the
  // table would otherwise create it together, and all but one fail.
  const postgres::Oid vector_type = pool->run(kFailure, [&](PgConnection& connection) {
    postgres::run_locked_schema(connection, kFailure, postgres::SchemaLock::kPgVector, schema);
    return vector_type_of(connection);
  });
  TARNWICK_DEBUG(kTarget, "pgvector schema ready", {"table", table}, {"dim", static_cast<std::uint64_t>(dim)});
  return std::shared_ptr<PgVectorStore>(new PgVectorStore(std::move(pool), std::move(quoted_table), dim, vector_type));
}

std::vector<std::string> PgVectorStore::do_add(std::vector<core::Document> docs,
                                               std::vector<core::Embedding> embeddings) {
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  // Every document is checked before anything is sent: a bad one stores none.
  for (std::size_t index = 0; index < docs.size(); ++index) {
    if (embeddings[index].size() != dim_) {
      throw core::Error::invalid_input(
          fmt::format("embedding dim mismatch: expected {}, got {}", dim_, embeddings[index].size()));
    }
    retrieval::require_finite_embedding(embeddings[index], "", index);
    require_no_nul(docs[index].content, "content", index);
    if (docs[index].id) require_no_nul(*docs[index].id, "id", index);
  }
  std::vector<std::string> ids;
  std::vector<InsertRow> rows;
  ids.reserve(docs.size());
  rows.reserve(docs.size());
  for (std::size_t index = 0; index < docs.size(); ++index) {
    core::Document& doc = docs[index];
    std::string id = doc.id ? std::move(*doc.id) : retrieval::random_uuid_v4();
    rows.push_back({id, std::move(doc.content), postgres::jsonb_element(metadata_text(doc.metadata)),
                    postgres::float4_vector_element(embeddings[index])});
    ids.push_back(std::move(id));
  }
  // A statement per thousand rows rather than per row, which cost the
  // server a statement's work for every row. An empty add still sends one,
  // which finds the table (or fails to) as a row would.
  std::vector<std::array<PgParam, 4>> params;
  const std::span<const InsertRow> all(rows);
  std::size_t begin = 0;
  do {
    const std::size_t count = std::min(kRowsPerStatement, rows.size() - begin);
    params.push_back(insert_params(all.subspan(begin, count), vector_type_));
    begin += count;
  } while (begin < rows.size());
  const std::string insert = pgvector_insert_statement(quoted_table_);
  std::vector<PgCommand> commands;
  for (const auto& statement : params) commands.push_back({insert.c_str(), statement, kFailure});
  // One pipeline without a BEGIN: one round trip, one transaction.
  pool_->run(kFailure, [&](PgConnection& connection) { connection.run_pipeline(commands); });
  return ids;
}

std::vector<core::Document> PgVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                const retrieval::MetadataFilter* filter) {
  if (query.size() != dim_) {
    throw core::Error::invalid_input(fmt::format("query dim mismatch: expected {}, got {}", dim_, query.size()));
  }
  retrieval::require_finite_components(query, "the query embedding");
  constexpr auto kLimitMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<PgParam> params{{pgvector_vector_text(query), 0},
                              {std::to_string(std::min<std::uint64_t>(k, kLimitMax)), kInt8Oid}};
  const std::size_t entries = filter == nullptr ? 0 : filter->size();
  if (filter != nullptr) {
    for (const auto& [key, value] : *filter) {
      require_no_nul(key, "a filter key");
      params.push_back({key, kTextOid});
      core::Json matching = core::Json::array({*value});
      for (std::string& text : retrieval::filter_value_texts(*value)) matching.push_back(std::move(text));
      params.push_back({core::to_json_text(matching), 0});
    }
  }
  const std::string search = pgvector_search_statement(quoted_table_, entries);
  const PgRows rows =
      pool_->run(kFailure, [&](PgConnection& connection) { return connection.run(kFailure, search, params); });
  const int id_column = rows.column("id", kFailure);
  const int content_column = rows.column("content", kFailure);
  const int metadata_column = rows.column("metadata", kFailure);
  const int score_column = rows.column("score", kFailure);
  std::vector<core::Document> hits;
  hits.reserve(static_cast<std::size_t>(rows.row_count()));
  for (int row = 0; row < rows.row_count(); ++row) {
    hits.push_back(document_of_row(rows, row, id_column, content_column, metadata_column, score_column));
  }
  return hits;
}

void PgVectorStore::do_remove(std::span<const std::string> ids) {
  if (ids.empty()) return;
  for (const std::string& id : ids) require_no_nul(id, "an id");
  const PgParam list{text_array_literal(ids), kTextArrayOid};
  const std::string remove = pgvector_delete_statement(quoted_table_);
  pool_->run(kFailure, [&](PgConnection& connection) { connection.run(kFailure, remove, std::span(&list, 1)); });
}

std::size_t PgVectorStore::do_len() noexcept {
  try {
    const std::string count_rows = pgvector_count_statement(quoted_table_);
    const PgRows rows =
        pool_->run(kFailure, [&](PgConnection& connection) { return connection.run(kFailure, count_rows, {}); });
    const auto count = rows.row_count() == 1 ? rows.value(0, rows.column("n", kFailure)) : std::nullopt;
    std::uint64_t value = 0;
    if (count && std::from_chars(count->data(), count->data() + count->size(), value).ec == std::errc()) {
      return static_cast<std::size_t>(value);
    }
    TARNWICK_WARN(kTarget, "pgvector count unreadable");
  } catch (const std::exception& failure) {
    TARNWICK_WARN(kTarget, "pgvector count failed", {"error", std::string_view(failure.what())});
  }
  return 0;
}

}  // namespace tarnwick::stores::pgvector
