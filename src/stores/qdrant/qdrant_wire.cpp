// The bodies the Qdrant store sends and the replies it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/stores/qdrant/qdrant_store.hpp"

namespace tarnwick::stores::qdrant {
namespace {

// An unnamed vector is the bare list; a named one wraps it under its name.
void write_point_vector(std::string& out, std::span<const float> vector,
                        const std::optional<std::string>& vector_name) {
  // With the name "text" the point carries {"text":[..]}. A search body names its vector in
  // another form, so this helper does not serve `qdrant_search_body`.
  if (!vector_name) return retrieval::write_json_vector(out, vector);
  out.push_back('{');
  core::write_json_string(out, *vector_name);
  out.push_back(':');
  retrieval::write_json_vector(out, vector);
  out.push_back('}');
}

// A hit's id as text: a string as itself, a number as its digits.
std::string point_id_text(const core::Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return core::to_json_text(id);
}

// Reads one element of the search result, its fields in any order. The id and score must be there,
// the payload may be missing, and fields not known here are skipped. The optionals double as marks
// that a field was seen.
core::Document read_hit(core::JsonReader& reader) {
  std::optional<core::Json> id;
  std::optional<float> score;
  // Needs a flag of its own: a `payload` that is still null could mean the field was absent or
  // that the server sent null.
  bool has_payload = false;
  core::Json payload;
  reader.begin_object("struct ScoredPoint");
  while (const auto key = reader.next_key()) {
    if (*key == "id") {
      if (id) reader.fail(core::duplicate_field("id"));
      id = reader.read_value();
    } else if (*key == "score") {
      if (score) reader.fail(core::duplicate_field("score"));
      const double value = reader.read_double();
      // The score is read as a double and narrowed. A value such as 1e39 is valid JSON but lies
      // past the largest float, about 3.4e38, and is refused instead of becoming infinity.
      score = retrieval::finite_float(value);
      if (!score) reader.fail(core::invalid_value("a number past the f32 range", "a score within it"));
    } else if (*key == "payload") {
      if (has_payload) reader.fail(core::duplicate_field("payload"));
      has_payload = true;
      payload = reader.read_value();
    } else {
      reader.skip_value();
    }
  }
  reader.end_object();
  if (!id) reader.fail(core::missing_field("id"));
  if (!score) reader.fail(core::missing_field("score"));
  core::Document doc;
  doc.id = point_id_text(*id);
  doc.score = *score;
  // A null or absent payload is no error: the hit then carries only its id and score.
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) {
      if (key == "__content") {
        // Text that is not a string is neither content nor metadata.
        if (value.is_string()) doc.content = value.get<std::string>();
      } else {
        // The value can be moved out because `payload` is local and is not read again.
        doc.metadata.emplace(key, std::move(value));
      }
    }
  }
  return doc;
}

}  // namespace

// For 384, "Cosine" and no name this gives {"vectors":{"distance":"Cosine","size":384}}. With the
// name "text" the inner object moves one level down, to
// {"vectors":{"text":{"distance":"Cosine","size":384}}}.
std::string qdrant_collection_body(std::uint64_t dim, std::string_view distance,
                                   const std::optional<std::string>& vector_name) {
  std::string params = "{\"distance\":";
  core::write_json_string(params, distance);
  params += ",\"size\":";
  core::write_json_unsigned(params, dim);
  params.push_back('}');
  std::string out = "{\"vectors\":";
  if (vector_name) {
    out.push_back('{');
    core::write_json_string(out, *vector_name);
    out.push_back(':');
    out += params;
    out.push_back('}');
  } else {
    out += params;
  }
  out.push_back('}');
  return out;
}

// `ids` and `embeddings` must be at least as long as `docs`, whose length drives the loop; the
// three are matched by position. No documents gives {"points":[]}.
std::string qdrant_points_body(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                               const std::vector<core::Embedding>& embeddings,
                               const std::optional<std::string>& vector_name) {
  std::string out = "{\"points\":[";
  for (std::size_t index = 0; index < docs.size(); ++index) {
    if (index > 0) out.push_back(',');
    // The payload is built as an object rather than written out directly, so a metadata entry
    // named "__content" overwrites the text instead of putting the same key in twice.
    core::Json payload = core::Json::object();
    payload["__content"] = docs[index].content;
    for (const auto& [key, value] : docs[index].metadata) payload[key] = *value;
    out += "{\"id\":";
    core::write_json_string(out, ids[index]);
    out += ",\"payload\":";
    core::write_json(out, payload);
    out += ",\"vector\":";
    write_point_vector(out, embeddings[index], vector_name);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

namespace {

// The condition that `key` equals `value`. Qdrant matches only strings,
// integers and booleans exactly: a float that is an integer goes out as
// one, any other float as the range of that one point.
core::Json qdrant_value_condition(const std::string& key, const core::Json& value) {
  core::Json condition = core::Json::object();
  condition["key"] = key;
  // A filter value of 3.0 is sent as a match on 3, while 2.5 becomes a range with both "gte" and
  // "lte" at 2.5, which only 2.5 meets.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (const std::optional<std::int64_t> integer = retrieval::exact_integer(number)) {
      condition["match"] = core::Json::object({{"value", *integer}});
    } else {
      condition["range"] = core::Json::object({{"gte", number}, {"lte", number}});
    }
    return condition;
  }
  // Everything that is not a float goes out unchanged, strings, integers and booleans among them.
  condition["match"] = core::Json::object({{"value", value}});
  return condition;
}

}  // namespace

// Entries are joined by "must", so a point has to meet all of them; an empty filter gives
// {"must":[]}.
core::Json qdrant_filter(const retrieval::MetadataFilter& filter) {
  core::Json must = core::Json::array();
  for (const auto& [key, value] : filter) {
    core::Json condition = qdrant_value_condition(key, *value);
    // A number or boolean also meets metadata held as its text.
    if (const std::vector<std::string> texts = retrieval::filter_value_texts(*value); !texts.empty()) {
      core::Json among = core::Json::object();
      among["any"] = texts;
      core::Json as_text = core::Json::object();
      as_text["key"] = key;
      as_text["match"] = std::move(among);
      core::Json either = core::Json::object();
      // A "should" nested inside "must" holds when at least one of its conditions does. For the
      // key "year" and the value 2020, the first asks for the number and the second for any of its
      // text forms. The condition is moved into this array before the variable is given the new
      // object.
      either["should"] = core::Json::array({std::move(condition), std::move(as_text)});
      condition = std::move(either);
    }
    must.push_back(std::move(condition));
  }
  core::Json object = core::Json::object();
  object["must"] = std::move(must);
  return object;
}

// The fields are written by hand, so their order here is the order sent. With `k` 5, no filter and
// no name the body is {"limit":5,"vector":[..],"with_payload":true}. A null filter leaves the
// field out, while an empty one is still sent.
std::string qdrant_search_body(std::span<const float> query, std::size_t k, const retrieval::MetadataFilter* filter,
                               const std::optional<std::string>& vector_name) {
  std::string out = "{";
  if (filter != nullptr) {
    out += "\"filter\":";
    core::write_json(out, qdrant_filter(*filter));
    out.push_back(',');
  }
  out += "\"limit\":";
  core::write_json_unsigned(out, k);
  out += ",\"vector\":";
  if (vector_name) {
    out += "{\"name\":";
    core::write_json_string(out, *vector_name);
    out += ",\"vector\":";
    retrieval::write_json_vector(out, query);
    out.push_back('}');
  } else {
    retrieval::write_json_vector(out, query);
  }
  // `read_hit` takes the text and metadata from the payload, which Qdrant leaves out of search
  // results unless asked.
  out += ",\"with_payload\":true}";
  return out;
}

// Hits are returned in the order the server sent them.
std::vector<core::Document> read_qdrant_search_reply(std::string_view body) {
  core::JsonReader reader(body);
  // Tells a missing "result" from an empty one: {"result":[]} returns no documents, while a reply
  // without the field throws.
  std::optional<std::vector<core::Document>> hits;
  reader.begin_object("struct SearchResponse");
  while (const auto key = reader.next_key()) {
    if (*key == "result") {
      if (hits) reader.fail(core::duplicate_field("result"));
      hits.emplace();
      reader.begin_array();
      while (reader.next_element()) hits->push_back(read_hit(reader));
      reader.end_array();
    } else {
      reader.skip_value();
    }
  }
  reader.end_object();
  reader.finish();
  if (!hits) throw core::missing_field("result");
  return std::move(*hits);
}

// Reads the number nested as {"result":{"count":3}}, which returns 3, and skips other fields at
// both levels.
std::uint64_t read_qdrant_count_reply(std::string_view body) {
  core::JsonReader reader(body);
  std::optional<std::uint64_t> count;
  bool has_result = false;
  reader.begin_object("struct CountResp");
  while (const auto key = reader.next_key()) {
    if (*key != "result") {
      reader.skip_value();
      continue;
    }
    // Without this flag a second "result" would be reported as a repeated "count", or pass unseen
    // if it held none.
    if (has_result) reader.fail(core::duplicate_field("result"));
    has_result = true;
    reader.begin_object("struct CountInner");
    while (const auto inner = reader.next_key()) {
      if (*inner != "count") {
        reader.skip_value();
        continue;
      }
      if (count) reader.fail(core::duplicate_field("count"));
      count = reader.read_unsigned("u64", UINT64_MAX);
    }
    reader.end_object();
    // Checked inside the loop, so a "result" lacking its number is reported as a missing "count";
    // the check after the loop is left with the case of no "result" at all.
    if (!count) reader.fail(core::missing_field("count"));
  }
  reader.end_object();
  reader.finish();
  if (!count) throw core::missing_field("result");
  return *count;
}

// Returns nothing and serves only to throw when the body is not an object of the expected shape.
// The text of the status is not compared with anything.
void read_qdrant_upsert_reply(std::string_view body) {
  core::JsonReader reader(body);
  bool has_status = false;
  reader.begin_object("struct UpsertResponse");
  while (const auto key = reader.next_key()) {
    if (*key != "status") {
      reader.skip_value();
      continue;
    }
    if (has_status) reader.fail(core::duplicate_field("status"));
    has_status = true;
    reader.read_optional_string();
  }
  reader.end_object();
  reader.finish();
}

// Text that is not JSON throws, while valid JSON without the wanted vector gives nullopt;
// `ensure_collection` turns both into the same error.
std::optional<VectorParams> read_qdrant_vector_params(std::string_view body,
                                                      const std::optional<std::string>& vector_name) {
  const core::Json reply = core::parse_json(body);
  // The pointer walks down inside `reply` without copying, so it is good only while `reply` lives;
  // the values returned at the end are copies.
  const core::Json* vectors = &reply;
  for (const char* step : {"result", "config", "params", "vectors"}) {
    if (!vectors->is_object() || !vectors->contains(step)) return std::nullopt;
    vectors = &(*vectors)[step];
  }
  // A collection with named vectors holds one object per name here, while an unnamed vector has
  // its size and distance directly at this level. Asking for the unnamed vector of a named
  // collection therefore ends in nullopt below.
  if (vector_name) {
    if (!vectors->is_object() || !vectors->contains(*vector_name)) return std::nullopt;
    vectors = &(*vectors)[*vector_name];
  }
  if (!vectors->is_object()) return std::nullopt;
  const auto size = vectors->find("size");
  const auto distance = vectors->find("distance");
  // The size must be a non-negative JSON integer: 384 passes, while -1, 384.0 and "384" give
  // nullopt.
  if (size == vectors->end() || !size->is_number_unsigned() || distance == vectors->end() || !distance->is_string()) {
    return std::nullopt;
  }
  return VectorParams{size->get<std::uint64_t>(), distance->get<std::string>()};
}

}  // namespace tarnwick::stores::qdrant
