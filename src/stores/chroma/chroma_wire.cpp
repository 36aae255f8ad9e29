// The bodies the Chroma store sends and the query reply it reads.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/stores/chroma/chroma_store.hpp"

namespace tarnwick::stores::chroma {
namespace {

// Writes items as a JSON array, with write appending each element to the same string. An empty
// list gives "[]".
template <class Items, class Write>
void write_list(std::string& out, const Items& items, Write&& write) {
  out.push_back('[');
  bool is_first = true;
  for (const auto& item : items) {
    if (!is_first) out.push_back(',');
    is_first = false;
    write(item);
  }
  out.push_back(']');
}

// Chroma keeps only scalar metadata: anything else travels as its JSON text.
core::Json chroma_metadata(const std::map<std::string, core::BoxedJson>& metadata) {
  core::Json object = core::Json::object();
  // The placeholder is stored like real metadata, and read_chroma_query_reply does not strip it,
  // so a document added without metadata comes back from a search with this entry.
  if (metadata.empty()) {
    object["source"] = "tarnwick";
    return object;
  }
  for (const auto& [key, value] : metadata) {
    const bool is_scalar = value->is_boolean() || value->is_number() || value->is_string();
    // A list such as ["a","b"] is stored as one string holding that text, and null as the string
    // "null". Reading does not parse it back, so the caller gets the text.
    object[key] = is_scalar ? *value : core::Json(core::to_json_text(*value));
  }
  return object;
}

// A filter the server can match: {"k":{"$eq":v}}, or "$and" over several
// (the server refuses two plain keys in one object, and would read a key
// beginning with "$" as an operator of its own).
core::Json chroma_where(const retrieval::MetadataFilter& filter) {
  // One clause is made per key, and all must hold. The caller passes only filters with entries; an
  // empty one would give an "$and" over nothing.
  std::vector<core::Json> clauses;
  for (const auto& [key, value] : filter) {
    if (key.starts_with('$')) {
      throw core::Error::invalid_input(
          fmt::format("chroma filter: key {} begins with '$'", core::to_json_text(core::Json(key))));
    }
    if (!(value->is_boolean() || value->is_number() || value->is_string())) {
      throw core::Error::invalid_input(fmt::format(
          "chroma filter: the value of {} must be a string, number or boolean", core::to_json_text(core::Json(key))));
    }
    core::Json equals = core::Json::object();
    equals["$eq"] = *value;
    core::Json clause = core::Json::object();
    clause[key] = std::move(equals);
    // A number or boolean also meets metadata held as its text.
    if (const std::vector<std::string> texts = retrieval::filter_value_texts(*value); !texts.empty()) {
      // For key k and value 5, if the only text is "5", the clause becomes
      // {"$or":[{"k":{"$eq":5}},{"k":{"$in":["5"]}}]}. Values with no texts keep the plain "$eq"
      // clause.
      core::Json among = core::Json::object();
      among["$in"] = texts;
      core::Json as_text = core::Json::object();
      as_text[key] = std::move(among);
      core::Json either = core::Json::object();
      either["$or"] = core::Json::array({std::move(clause), std::move(as_text)});
      clause = std::move(either);
    }
    clauses.push_back(std::move(clause));
  }
  // A single clause is sent bare, because Chroma's "$and" wants at least two operands.
  if (clauses.size() == 1) return std::move(clauses.front());
  core::Json where = core::Json::object();
  where["$and"] = std::move(clauses);
  return where;
}

// The first inner list of a list of lists, each element read by `read`;
// later inner lists are checked and dropped.
template <class Element, class Read>
std::vector<Element> read_first_inner(core::JsonReader& reader, Read&& read) {
  // The server answers with one inner list per query vector, and chroma_query_body sends one
  // vector, so the first list is the whole answer. An empty outer list gives an empty result.
  std::vector<Element> first;
  bool is_first = true;
  reader.begin_array();
  while (reader.next_element()) {
    reader.begin_array();
    while (reader.next_element()) {
      // Read even when it will be dropped, since the reader has to move past it and a malformed
      // element in a later list must still fail the reply.
      Element element = read(reader);
      if (is_first) first.push_back(std::move(element));
    }
    reader.end_array();
    // Cleared after the first inner list even if that was empty: [[],["x"]] gives nothing, not
    // "x".
    is_first = false;
  }
  reader.end_array();
  return first;
}

}  // namespace

// Writes four parallel arrays that the server matches by position, so docs, ids and embeddings
// must have equal length and order. Nothing here checks that; do_add compares docs with embeddings
// and makes one id per document. The keys are written by hand in byte order, so a new one has to
// go in its sorted place.
std::string chroma_upsert_body(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                               const std::vector<core::Embedding>& embeddings) {
  std::string out = "{\"documents\":";
  write_list(out, docs, [&](const core::Document& doc) { core::write_json_string(out, doc.content); });
  out += ",\"embeddings\":";
  write_list(out, embeddings, [&](const core::Embedding& vector) { retrieval::write_json_vector(out, vector); });
  out += ",\"ids\":";
  write_list(out, ids, [&](const std::string& id) { core::write_json_string(out, id); });
  out += ",\"metadatas\":";
  write_list(out, docs, [&](const core::Document& doc) { core::write_json(out, chroma_metadata(doc.metadata)); });
  out.push_back('}');
  return out;
}

std::string chroma_query_body(std::span<const float> query, std::size_t k, const retrieval::MetadataFilter* filter) {
  std::string out = "{\"include\":[\"documents\",\"metadatas\",\"distances\"],\"n_results\":";
  core::write_json_unsigned(out, k);
  // The query vector is wrapped in an outer list, as the interface takes several queries at once.
  // This is why each reply column is a list of lists.
  out += ",\"query_embeddings\":[";
  retrieval::write_json_vector(out, query);
  out.push_back(']');
  // A null filter and an empty one both mean no restriction, and "where" is then left out
  // altogether.
  if (filter != nullptr && !filter->empty()) {
    out += ",\"where\":";
    core::write_json(out, chroma_where(*filter));
  }
  out.push_back('}');
  return out;
}

// Reads the reply as separate columns, in whatever order the keys arrive, and joins them by
// position only once the whole object has been read.
std::vector<core::Document> read_chroma_query_reply(std::string_view body, std::size_t k) {
  core::JsonReader reader(body);
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<float>> distances;
  std::optional<std::vector<std::optional<std::string>>> documents;
  std::optional<std::vector<core::Json>> metadatas;
  // Kept apart from the optionals because a null column leaves its optional empty. Without the
  // flags, a second "distances" after a null one would go unnoticed.
  bool has_distances = false, has_documents = false, has_metadatas = false;
  auto once = [&](bool& seen, std::string_view field) {
    if (seen) reader.fail(core::duplicate_field(field));
    seen = true;
  };
  bool has_ids = false;
  reader.begin_object("struct QueryResponse");
  while (const auto key = reader.next_key()) {
    // The one column that must be present, and the one without a null branch: the other three may
    // be null or absent.
    if (*key == "ids") {
      once(has_ids, "ids");
      ids = read_first_inner<std::string>(reader, [](core::JsonReader& in) { return in.read_string(); });
    } else if (*key == "distances") {
      once(has_distances, "distances");
      if (!reader.read_null()) {
        distances = read_first_inner<float>(reader, [](core::JsonReader& in) {
          // Read as a double and then narrowed, so a value such as 1e39, beyond the largest float
          // of about 3.4e38, fails the reply instead of becoming infinity as a score.
          const double value = in.read_double();
          const std::optional<float> distance = retrieval::finite_float(value);
          if (!distance) in.fail(core::invalid_value("a number past the f32 range", "a distance within it"));
          return *distance;
        });
      }
    } else if (*key == "documents") {
      once(has_documents, "documents");
      if (!reader.read_null()) {
        // Single entries may be null too, for records stored without a document; such a hit keeps
        // its default content.
        documents = read_first_inner<std::optional<std::string>>(
            reader, [](core::JsonReader& in) { return in.read_optional_string(); });
      }
    } else if (*key == "metadatas") {
      once(has_metadatas, "metadatas");
      if (!reader.read_null()) {
        metadatas = read_first_inner<core::Json>(reader, [](core::JsonReader& in) { return in.read_value(); });
      }
    } else {
      // Checked as a parse would check it: the reader accepts exactly the
      // replies the JSON reader does (1e999 anywhere is refused by both).
      reader.check_value();
    }
  }
  reader.end_object();
  reader.finish();
  if (!ids) throw core::missing_field("ids");

  std::vector<core::Document> hits;
  // The ids decide how many hits there are, cut to k: five ids with k = 3 give three hits, in the
  // server's order. A reply with fewer ids than k gives only those.
  const std::size_t count = std::min(ids->size(), k);
  hits.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    core::Document doc;
    doc.id = std::move((*ids)[index]);
    // Each column is checked for its own length, so one shorter than ids leaves the field at its
    // default in the later hits instead of being read past its end.
    if (documents && index < documents->size() && (*documents)[index]) doc.content = std::move(*(*documents)[index]);
    // A null entry, meaning a record without metadata, is not an object and leaves the hit's
    // metadata empty.
    if (metadatas && index < metadatas->size() && (*metadatas)[index].is_object()) {
      for (auto& [key, value] : (*metadatas)[index].items()) doc.metadata.emplace(key, value);
    }
    // The distance is passed on unchanged as the score, so smaller is nearer, as
    // do_scores_are_distances tells callers.
    if (distances && index < distances->size()) doc.score = (*distances)[index];
    hits.push_back(std::move(doc));
  }
  return hits;
}

}  // namespace tarnwick::stores::chroma
