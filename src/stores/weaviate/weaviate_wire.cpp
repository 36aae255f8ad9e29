// The bodies and GraphQL texts the Weaviate store sends and the replies it
// reads.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

namespace tarnwick::stores::weaviate {
namespace {

constexpr std::string_view kMetadataProperty = "__metadata";

// Builds the properties of one object. `whole` takes every metadata entry, `properties` only those
// whose key can be a property name: {"year": 2019, "content-type": "pdf"} gives a property "year",
// while the "__metadata" text holds both entries.
core::Json properties_of(const core::Document& doc) {
  core::Json properties = core::Json::object();
  core::Json whole = core::Json::object();
  properties["__content"] = doc.content;
  for (const auto& [key, value] : doc.metadata) {
    whole[key] = *value;
    // The server refuses an object with a property name it cannot serve in
    // GraphQL ("content-type"); such an entry lives in the stored map only.
    if (!is_property_name(key)) continue;
    // Lists and objects become their JSON text. `condition` turns a nested filter value into text
    // with the same function, and the two must stay alike for such a filter to match.
    const bool is_nested = value->is_array() || value->is_object();
    properties[key] = is_nested ? core::Json(core::to_json_text(*value)) : *value;
  }
  // Written last: the stored map wins over an entry of the same name.
  properties[std::string(kMetadataProperty)] = core::to_json_text(whole);
  return properties;
}

// The value member of an Equal condition, named after the value's kind.
const char* value_member(const core::Json& value) {
  if (value.is_boolean()) return "valueBoolean";
  if (value.is_number_integer()) {
    // The JSON library counts unsigned values among the integers. 9223372036854775807 still fits a
    // signed 64-bit integer and takes valueInt; 9223372036854775808 does not and takes
    // valueNumber.
    const bool is_signed = value.is_number_unsigned()
                               ? value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                               : true;
    return is_signed ? "valueInt" : "valueNumber";
  }
  if (value.is_number()) return "valueNumber";
  return "valueString";
}

// Key "year", member "valueInt" and value 2019 give {"operator": "Equal", "path": ["year"],
// "valueInt": 2019}. The key is a string value and so ends up quoted, but `member` becomes a
// member name, which the GraphQL literal writes unquoted: it must be one of the fixed names in
// this code, never input.
core::Json equal(const std::string& key, const char* member, core::Json value) {
  core::Json object = core::Json::object();
  object["operator"] = "Equal";
  object["path"] = core::Json::array({key});
  object[member] = std::move(value);
  return object;
}

bool is_text_type(std::string_view type) {
  return type == "text" || type == "string" || type == "text[]" || type == "string[]";
}

// A number or boolean against a property of a known type: the server
// refuses a member of another type, so a text property is met by the value's
// canonical texts and a number or int property by its own member.
std::optional<core::Json> typed_condition(const std::string& key, const core::Json& value,
                                          std::string_view type) {
  if (is_text_type(type)) {
    // For true this yields "true" and "True", which become an Or of two Equal conditions. A value
    // with a single text stands alone, without the Or.
    const std::vector<std::string> texts = retrieval::filter_value_texts(value);
    if (texts.size() == 1) return equal(key, "valueText", texts.front());
    core::Json operands = core::Json::array();
    for (const std::string& text : texts) operands.push_back(equal(key, "valueText", text));
    core::Json either = core::Json::object();
    either["operands"] = std::move(operands);
    either["operator"] = "Or";
    return either;
  }
  // A boolean needs no conversion against the remaining types; the empty result makes `condition`
  // write it as valueBoolean.
  if (!value.is_number()) return std::nullopt;
  // Integers pass here too: by its kind alone 2019 would go out as valueInt, which a "number"
  // property does not accept.
  if (type == "number" || type == "number[]") return equal(key, "valueNumber", value);
  if ((type == "int" || type == "int[]") && value.is_number_float()) {
    // 2019.0 is the integer 2019, which an Int literal spells without the
    // fraction.
    const double number = value.get<double>();
    // From 2^53 on, neighbouring integers share one double, so the value no longer names a single
    // integer. The bound also keeps the cast below within 64 bits and shuts out infinity, which
    // equals its own truncation.
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (std::trunc(number) == number && std::fabs(number) < kExactIntegers) {
      return equal(key, "valueInt", static_cast<std::int64_t>(number));
    }
  }
  // `condition` now goes by the kind of the value: against an "int" property 2019 becomes
  // valueInt, and 2019.5, which has no integer form, stays valueNumber.
  return std::nullopt;
}

// The schema's type comes first, the kind of the value second. Only numbers and booleans consult
// `types`, and `property_types_for` collects the keys of just those kinds, so the two tests must
// be changed together.
core::Json condition(const std::string& key, const core::Json& value, const PropertyTypes& types) {
  if (value.is_boolean() || value.is_number()) {
    const auto type = types.find(key);
    if (type != types.end()) {
      if (std::optional<core::Json> typed = typed_condition(key, value, type->second)) return std::move(*typed);
    }
  }
  // Lists and objects are matched as the text they were stored as.
  const bool is_scalar = value.is_boolean() || value.is_number() || value.is_string();
  return equal(key, value_member(value), is_scalar ? value : core::Json(core::to_json_text(value)));
}

// Returns the "errors" value, null when it is absent or null, and reports the status through
// `has_status_success`. That flag is cleared first, so a result without a status does not count as
// success. Unknown members are skipped, a repeated "status" or "errors" fails the read.
core::Json read_batch_result(core::JsonReader& reader, bool& has_status_success) {
  core::Json errors;
  bool has_status = false, has_errors = false;
  has_status_success = false;
  reader.begin_object("struct BatchResult");
  while (const auto key = reader.next_key()) {
    if (*key == "status") {
      if (has_status) reader.fail(core::duplicate_field("status"));
      has_status = true;
      // A null status is accepted as JSON but compares unequal to "SUCCESS", so the object counts
      // as failed.
      const std::optional<std::string> status = reader.read_optional_string();
      has_status_success = status == "SUCCESS";
    } else if (*key == "errors") {
      if (has_errors) reader.fail(core::duplicate_field("errors"));
      has_errors = true;
      errors = reader.read_value();
    } else {
      reader.skip_value();
    }
  }
  reader.end_object();
  return errors;
}

}  // namespace

// The two property names must match those `properties_of` writes and `weaviate_search_query`
// selects. Properties made from metadata keys are not declared here.
std::string weaviate_schema_body(std::string_view class_name) {
  std::string out = "{\"class\":";
  core::write_json_string(out, class_name);
  out += ",\"properties\":[{\"dataType\":[\"text\"],\"name\":\"__content\"},"
         "{\"dataType\":[\"text\"],\"name\":\"__metadata\"}],\"vectorizer\":\"none\"}";
  return out;
}

// The three lists are read by one shared index and their lengths are not compared here: `ids` and
// `embeddings` must be at least as long as `docs`, which `do_add` sees to.
std::string weaviate_batch_body(std::string_view class_name, const std::vector<core::Document>& docs,
                                const std::vector<std::string>& ids, const std::vector<core::Embedding>& embeddings) {
  std::string out = "{\"objects\":[";
  for (std::size_t index = 0; index < docs.size(); ++index) {
    if (index > 0) out.push_back(',');
    out += "{\"class\":";
    core::write_json_string(out, class_name);
    out += ",\"id\":";
    core::write_json_string(out, ids[index]);
    out += ",\"properties\":";
    core::write_json(out, properties_of(docs[index]));
    out += ",\"vector\":";
    retrieval::write_json_vector(out, embeddings[index]);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

// Without types, {"lang": "en", "year": 2019} becomes an And over valueString "en" and valueInt
// 2019; {"year": 2019} alone becomes the bare Equal condition. The text starts with a comma
// because it continues the argument list after the limit.
std::string weaviate_where(const retrieval::MetadataFilter& filter, const PropertyTypes& types) {
  core::Json where;
  if (filter.size() == 1) {
    where = condition(filter.begin()->first, *filter.begin()->second, types);
  } else {
    core::Json operands = core::Json::array();
    for (const auto& [key, value] : filter) operands.push_back(condition(key, *value, types));
    where = core::Json::object();
    where["operands"] = std::move(operands);
    where["operator"] = "And";
  }
  std::string out = ", where: ";
  write_graphql_literal(out, where);
  return out;
}

// The class name goes in unquoted, so it must have passed `is_class_name`, as the store's
// constructor demands.
std::string weaviate_search_query(std::string_view class_name, std::span<const float> query, std::size_t k,
                                  const retrieval::MetadataFilter* filter, const PropertyTypes& types) {
  // fmt turns a doubled brace into a single one: for the class Docs the text opens with "{ Get {
  // Docs( nearVector: { vector: [".
  std::string out = fmt::format("{{ Get {{ {}( nearVector: {{ vector: [", class_name);
  for (std::size_t index = 0; index < query.size(); ++index) {
    if (index > 0) out.push_back(',');
    retrieval::write_shortest_float(out, query[index]);
  }
  out += fmt::format("] }}, limit: {}", k);
  if (filter != nullptr) out += weaviate_where(*filter, types);
  // Plain text rather than a format string, so its braces are single. The selected members are the
  // ones `read_weaviate_search_reply` looks for, and a new one has to be handled there too, or it
  // lands in the metadata.
  out += " ) { __content __metadata _additional { id distance } } } }";
  return out;
}

// For the class Docs this gives "{ Aggregate { Docs { meta { count } } } }", the path that
// `read_weaviate_count_reply` walks down.
std::string weaviate_count_query(std::string_view class_name) {
  return fmt::format("{{ Aggregate {{ {} {{ meta {{ count }} }} }} }}", class_name);
}

// Walks the reply entry by entry, keeps the first failure and throws only after the whole text has
// been read. So a malformed reply gives a JsonError even when a failed entry came before the
// fault, and a failed entry is reported ahead of a wrong number of entries.
void check_weaviate_batch_reply(std::string_view body, std::size_t objects) {
  struct Failure {
    std::size_t position;
    std::string detail;
  };
  std::optional<Failure> failure;
  std::size_t entries = 0;
  core::JsonReader reader(body);
  reader.begin_array();
  while (reader.next_element()) {
    bool has_id = false, has_result = false, is_success = false;
    core::Json errors;
    reader.begin_object("struct BatchEntry");
    while (const auto key = reader.next_key()) {
      if (*key == "id") {
        if (has_id) reader.fail(core::duplicate_field("id"));
        has_id = true;
        reader.read_optional_string();
      } else if (*key == "result") {
        if (has_result) reader.fail(core::duplicate_field("result"));
        // A null result counts as none, which the failure text below tells apart from a result
        // with another status.
        has_result = !reader.read_null();
        if (has_result) errors = read_batch_result(reader, is_success);
      } else {
        reader.skip_value();
      }
    }
    reader.end_object();
    // An object counts as stored only when its entry says so.
    if (!failure && (!errors.is_null() || !is_success)) {
      // `entries` has not been raised yet, so the position counts from 0: a failure in the third
      // entry reads "object 2". Any errors value other than null fails the object, even next to
      // the status "SUCCESS".
      failure = Failure{entries, !errors.is_null() ? core::to_json_text(errors)
                                 : has_result      ? std::string("status is not \"SUCCESS\"")
                                                   : std::string("no result")};
    }
    ++entries;
  }
  reader.end_array();
  reader.finish();
  if (failure) {
    throw core::Error::other(fmt::format("weaviate batch object {} failed: {}", failure->position, failure->detail));
  }
  if (entries != objects) {
    throw core::Error::other(fmt::format("weaviate batch: {} reply entries for {} objects", entries, objects));
  }
}

// GraphQL errors are looked for first, so their text is reported rather than the missing list that
// may come with them. Members of an unexpected type are passed over and leave the document's field
// as it was; only a distance out of range ends the whole read.
std::vector<core::Document> read_weaviate_search_reply(std::string_view body, std::string_view class_name) {
  const core::Json reply = core::parse_json(body);
  if (reply.is_object()) {
    const auto errors = reply.find("errors");
    if (errors != reply.end() && errors->is_array() && !errors->empty()) {
      throw core::Error::other(fmt::format("weaviate graphql error: {}", core::to_json_text(*errors)));
    }
  }
  const core::Json* hits = &reply;
  // Goes down one level per step. A missing member or a level that is not an object sets `hits` to
  // null, which ends in the same error as a value that is not a list.
  for (const std::string_view step : {std::string_view("data"), std::string_view("Get"), class_name}) {
    const auto found = hits->is_object() ? hits->find(step) : hits->end();
    if (!hits->is_object() || found == hits->end()) {
      hits = nullptr;
      break;
    }
    hits = &*found;
  }
  if (hits == nullptr || !hits->is_array()) {
    throw core::Error::other(fmt::format("weaviate search decode: the reply has no list at data.Get.{}", class_name));
  }
  std::vector<core::Document> docs;
  docs.reserve(hits->size());
  for (const core::Json& hit : *hits) {
    core::Document doc;
    // A hit that is not an object still yields an empty document, so the results keep the number
    // and order of the hits.
    if (!hit.is_object()) {
      docs.push_back(std::move(doc));
      continue;
    }
    for (const auto& [key, value] : hit.items()) {
      if (key == "__content") {
        if (value.is_string()) doc.content = value.get<std::string>();
      } else if (key == "_additional") {
        if (!value.is_object()) continue;
        const auto id = value.find("id");
        if (id != value.end() && id->is_string()) doc.id = id->get<std::string>();
        const auto distance = value.find("distance");
        if (distance != value.end() && distance->is_number()) {
          // A double can be finite and still too large for a float, whose limit is about 3.4e38: a
          // distance of 1e39 is an error here instead of an infinite score.
          const std::optional<float> finite = retrieval::finite_float(distance->get<double>());
          if (!finite) {
            throw core::Error::other(fmt::format("weaviate search decode: distance {} is beyond the range of a score",
                                                 core::to_json_text(*distance)));
          }
          // Turns a distance, where smaller is closer, into a score, where larger is closer: 0.25
          // becomes 0.75, and a distance above 1 gives a negative score.
          doc.score = 1.0f - *finite;
        }
      } else if (key == kMetadataProperty) {
        if (!value.is_string()) continue;
        try {
          core::Json stored = core::parse_json(value.get_ref<const std::string&>());
          if (stored.is_object()) {
            // Replaces an entry of the same name, while the last branch below uses `emplace`,
            // which keeps what is there. So the stored map wins whichever member the reply lists
            // first.
            for (auto& [name, entry] : stored.items()) doc.metadata.insert_or_assign(name, std::move(entry));
          }
        } catch (const core::JsonError&) {
          // Not a map we stored: the hit keeps its other members only.
        }
      } else {
        doc.metadata.emplace(key, value);
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A reply without a list of properties gives an empty map, not an error; filters are then written
// by the kind of their values.
PropertyTypes read_weaviate_property_types(std::string_view body) {
  const core::Json reply = core::parse_json(body);
  PropertyTypes types;
  const auto properties = reply.is_object() ? reply.find("properties") : reply.end();
  if (!reply.is_object() || properties == reply.end() || !properties->is_array()) return types;
  for (const core::Json& property : *properties) {
    if (!property.is_object()) continue;
    const auto name = property.find("name");
    const auto data_type = property.find("dataType");
    if (name == property.end() || !name->is_string() || data_type == property.end() || !data_type->is_array() ||
        data_type->empty() || !data_type->front().is_string()) {
      continue;
    }
    // Only the first data type is kept, and for a repeated name the first entry stays, since
    // `emplace` does not overwrite.
    types.emplace(name->get<std::string>(), data_type->front().get<std::string>());
  }
  return types;
}

// Reads {"data": {"Aggregate": {"Docs": [{"meta": {"count": 42}}]}}} as 42. Text that is not JSON
// can still throw, which `do_len` catches; every other departure from this shape, GraphQL errors
// included, gives nullopt.
std::optional<std::uint64_t> read_weaviate_count_reply(std::string_view body, std::string_view class_name) {
  const core::Json reply = core::parse_json(body);
  if (!reply.is_object()) return std::nullopt;
  const auto errors = reply.find("errors");
  if (errors != reply.end() && errors->is_array() && !errors->empty()) return std::nullopt;
  const core::Json* node = &reply;
  for (const std::string_view step : {std::string_view("data"), std::string_view("Aggregate"), class_name}) {
    if (!node->is_object()) return std::nullopt;
    const auto found = node->find(step);
    if (found == node->end()) return std::nullopt;
    node = &*found;
  }
  if (!node->is_array() || node->empty() || !(*node)[0].is_object()) return std::nullopt;
  const auto meta = (*node)[0].find("meta");
  if (meta == (*node)[0].end() || !meta->is_object()) return std::nullopt;
  const auto count = meta->find("count");
  // Only an unsigned integer is taken: -1 and 42.0 are both nullopt.
  if (count == meta->end() || !count->is_number_unsigned()) return std::nullopt;
  return count->get<std::uint64_t>();
}

}  // namespace tarnwick::stores::weaviate
