// QdrantVectorStore: a VectorStore kept as the points of one collection of a
// Qdrant server, spoken to over its REST interface. Searches use
// POST /collections/{name}/points/search, which Qdrant 1.x servers serve
// (the Python qdrant-client calls it up to release 1.18).
//
// Every document is one point: a UUID, the vector, and a payload holding the
// text under "__content" beside the metadata entries. A document id that is
// a UUID is the point id (normalised); any other id is mapped to the
// version-5 UUID of that id under the collection's own namespace (itself the
// version-5 UUID of the collection name under the OID namespace), and
// `remove` maps ids alike, so adding an id again replaces its point and the
// caller's id deletes it. Search results carry the point ids.
//
// Failures are core::Error::other texts naming the step ("qdrant search:
// {}"); bad arguments (counts, components that are not finite) are
// InvalidInput and send nothing. Nothing is retried; redirects are not
// followed, so the "api-key" header goes to the configured server only.
//
// Thread safety: any number of calls from any thread; the store holds no
// state beyond its settings and the HTTP client's pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/uuid.hpp"
#include "tarnwick/retrieval/vector_store.hpp"
#include "tarnwick/stores/remote/store_client.hpp"

namespace tarnwick::stores::qdrant {

struct QdrantConfig {
  std::string url;                         // the server's base URL; trailing "/" ignored
  std::string collection;                  // one path segment: not "", "." or ".."
  std::optional<std::string> api_key;      // sent as "api-key" when present
  std::optional<std::string> vector_name;  // a named vector; none: the collection's unnamed one
  std::chrono::seconds timeout{30};        // bounds each whole request; 0 means no bound
};

class QdrantVectorStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. Throws InvalidInput for a
  // collection name that is not one path segment, Other "http build: {}".
  explicit QdrantVectorStore(QdrantConfig config);

  // Creates the collection with vectors of `dim` components compared by
  // `distance` ("Cosine", "Dot", "Euclid", "Manhattan"; the server decides).
  // A collection that exists already (409) is read back, and one with
  // another size or distance fails: adding to it would fail or mis-score.
  void ensure_collection(std::uint64_t dim, std::string_view distance);

  // The point id a document id is stored and deleted under.
  std::string point_id(std::string_view doc_id) const;

 private:
  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;
  // Euclid and Manhattan collections score by distance (smaller is nearer),
  // Cosine and Dot by similarity: as ensure_collection made it, or as the
  // server describes the collection when first asked (like do_len, a request
  // whose failure reads as the default: similarity, asked again next time).
  bool do_scores_are_distances() const noexcept override;

  enum class ScoreKind : std::uint8_t { kUnknown, kSimilarity, kDistance };
  void note_distance(std::string_view distance) const noexcept;

  // Sends one request to base URL + "/collections/{collection}" + `tail`.
  // A transport failure throws Other "{step}: {}".
  http::Reply send(std::string_view step, std::string method, std::string_view tail, std::string body) const;

  const QdrantConfig config_;
  const std::string collection_url_;  // base URL + "/collections/" + the encoded name
  const retrieval::Uuid id_namespace_;
  remote::StoreClient client_;
  mutable std::atomic<ScoreKind> score_kind_{ScoreKind::kUnknown};  // learnt once, by any call
};

// The request bodies, exact to the byte (compact, keys in byte order).
std::string qdrant_collection_body(std::uint64_t dim, std::string_view distance,
                                   const std::optional<std::string>& vector_name);
// {"points":[{"id","payload","vector"}...]}: the payload holds "__content"
// then the metadata (an entry named "__content" replaces the text).
std::string qdrant_points_body(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                               const std::vector<core::Embedding>& embeddings,
                               const std::optional<std::string>& vector_name);
// {"filter"?,"limit","vector","with_payload":true}; a named vector travels
// as {"name":..,"vector":[..]}, the form the server's search request takes.
std::string qdrant_search_body(std::span<const float> query, std::size_t k, const retrieval::MetadataFilter* filter,
                               const std::optional<std::string>& vector_name);
// {"must":[{"key":k,"match":{"value":v}}...]}, values unchanged.
core::Json qdrant_filter(const retrieval::MetadataFilter& filter);

// The reply readers. Each throws core::JsonError for a reply of another
// shape; a field that occurs twice is such a failure.
std::vector<core::Document> read_qdrant_search_reply(std::string_view body);
std::uint64_t read_qdrant_count_reply(std::string_view body);
void read_qdrant_upsert_reply(std::string_view body);

// The size and distance of a collection's vector (the named one when
// `vector_name` is set) from GET /collections/{name}; nullopt when the reply
// does not describe one.
struct VectorParams {
  std::uint64_t size = 0;
  std::string distance;
};
std::optional<VectorParams> read_qdrant_vector_params(std::string_view body,
                                                      const std::optional<std::string>& vector_name);

}  // namespace tarnwick::stores::qdrant
