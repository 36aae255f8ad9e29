// WeaviateVectorStore: a VectorStore kept as the objects of one class of a
// Weaviate server: REST (version 1) for the schema, batch inserts and
// deletes, GraphQL for searching and counting. The class is created without
// a vectorizer: vectors always come from the caller.
//
// A document with an id becomes the object whose id is the version-5 UUID
// of that id under the class's namespace (the version-5 UUID of the class
// name under the OID namespace), so adding it again overwrites the object;
// one without an id gets a random version-4 UUID. Search results and
// `remove` use the object ids. Metadata is stored twice: each entry whose
// key is a GraphQL name as a property of its own (what filters match) and
// the whole map as the JSON text property "__metadata", which searches
// select, so results carry the metadata they were added with.
//
// The server compares a filter value only with a property of its own type,
// and metadata from Python is held as text: a number or boolean in a filter
// meets a text property by its canonical text (2019 and 2019.0 meet "2019",
// true meets "true" and "True") and a number property by the member of that
// property's type. The property types come from the class's schema, read
// when such a filter first names a property and read again when one names a
// property not seen yet (another writer may have added it since).
//
// The class name must be a GraphQL name beginning with an upper-case letter
// (^[A-Z][_0-9A-Za-z]*$): it stands unquoted inside every query. Filter keys
// and values only ever stand inside quoted literals.
//
// Failures are core::Error::other texts naming the step ("weaviate search:
// {}"); bad arguments are InvalidInput and send nothing. Nothing is retried;
// redirects are not followed, so the bearer key goes to the configured
// server only.
//
// Thread safety: any number of calls from any thread; the store holds no
// state beyond its settings, the property types it has read and the HTTP
// client's pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/uuid.hpp"
#include "tarnwick/retrieval/vector_store.hpp"
#include "tarnwick/stores/remote/store_client.hpp"

namespace tarnwick::stores::weaviate {

// Property name -> the first data type the schema gives it ("text",
// "number", "int", "boolean", "text[]", ...).
using PropertyTypes = std::map<std::string, std::string, std::less<>>;

struct WeaviateConfig {
  std::string url;                     // the server's base URL; trailing "/" ignored
  std::string class_name;              // ^[A-Z][_0-9A-Za-z]*$
  std::optional<std::string> api_key;  // sent as "Authorization: Bearer {}" when present
  std::chrono::seconds timeout{30};    // bounds each whole request; 0 means no bound
};

// Whether `name` matches ^[A-Z][_0-9A-Za-z]*$.
bool is_class_name(std::string_view name);
// Whether `name` matches ^[_A-Za-z][_0-9A-Za-z]*$, the names a property
// may have.
bool is_property_name(std::string_view name);

class WeaviateVectorStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. Throws InvalidInput for a class
  // name that is not one, Other "http build: {}".
  explicit WeaviateVectorStore(WeaviateConfig config);

  // Creates the class. A 422 (the class exists, or the schema is refused)
  // counts as success only when GET /schema/{class} finds the class.
  void ensure_class();

  // The object id of a document id (nullopt: a new random one).
  std::string object_id(const std::optional<std::string>& doc_id) const;

 private:
  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;

  // Sends one request to base URL + "/v1" + `path`. A transport failure
  // throws Other "{step}: {}".
  http::Reply send(std::string_view step, std::string method, std::string_view path, std::string body) const;
  // The types of the properties a filter's numbers and booleans name (none
  // for a filter without them), from the schema read before when it knows
  // them all.
  PropertyTypes property_types_for(const retrieval::MetadataFilter& filter);

  const WeaviateConfig config_;
  const std::string base_url_;  // without trailing "/", with "/v1"
  const retrieval::Uuid id_namespace_;
  remote::StoreClient client_;
  std::mutex property_types_mutex_;
  PropertyTypes property_types_;  // as last read from the schema
};

// The request bodies and GraphQL texts, exact to the byte.
std::string weaviate_schema_body(std::string_view class_name);
std::string weaviate_batch_body(std::string_view class_name, const std::vector<core::Document>& docs,
                                const std::vector<std::string>& ids, const std::vector<core::Embedding>& embeddings);
// ", where: {...}": one Equal condition per entry (one alone, else an And
// over all), written as a GraphQL input literal. A number or boolean whose
// property is in `types` takes the member of that type, and against a text
// property an Or over its canonical texts; without a type, the member of
// the value's kind.
std::string weaviate_where(const retrieval::MetadataFilter& filter, const PropertyTypes& types = {});
std::string weaviate_search_query(std::string_view class_name, std::span<const float> query, std::size_t k,
                                  const retrieval::MetadataFilter* filter, const PropertyTypes& types = {});
// The property types of a GET /schema/{class} reply. Throws core::JsonError
// when it is not JSON; entries of another shape are passed over.
PropertyTypes read_weaviate_property_types(std::string_view body);
std::string weaviate_count_query(std::string_view class_name);

// The GraphQL input literal of a where value built as JSON: member names
// unquoted, the values of "operator" as enumeration values, everything else
// as JSON writes it (strings quoted and escaped).
void write_graphql_literal(std::string& out, const core::Json& value);

// Reads a batch reply: one entry per object, each with the status
// "SUCCESS" and no errors. Throws core::JsonError for a reply of another
// shape and Other "weaviate batch ..." for a short or failing one.
void check_weaviate_batch_reply(std::string_view body, std::size_t objects);
// Reads a search reply into documents. Throws core::JsonError when it is
// not JSON, Other "weaviate graphql error: {}" for GraphQL errors and
// "weaviate search decode: {}" when data.Get.{class} is not a list.
std::vector<core::Document> read_weaviate_search_reply(std::string_view body, std::string_view class_name);
// The count of an Aggregate reply; nullopt when it holds none.
std::optional<std::uint64_t> read_weaviate_count_reply(std::string_view body, std::string_view class_name);

}  // namespace tarnwick::stores::weaviate
