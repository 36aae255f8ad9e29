// ChromaVectorStore: a VectorStore kept by a Chroma server, spoken to over
// its version-1 HTTP interface (paths under "/api/v1", served by Chroma
// releases before 1.0). Each operation is one request; the first operation
// that needs the collection first creates it or looks it up (get or create)
// and keeps its server-side id for the life of the store.
//
// Documents are upserted, so re-adding an id replaces its document, vector
// and metadata. Search scores are the server's distances (smaller is nearer).
// Filters are equality on scalar metadata values. Failures are
// core::Error::other texts that name the step ("chroma query: {}"); bad
// arguments (filters the server cannot express, components that are not
// finite) are InvalidInput and send nothing.
//
// Thread safety: any number of calls from any thread; the collection id is
// the only state that changes, under its own mutex, never held during a
// request.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/service/client.hpp"
#include "tarnwick/retrieval/vector_store.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"

namespace tarnwick::stores::chroma {

struct ChromaConfig {
  std::string url;                          // the server's base URL; trailing "/" ignored
  std::string tenant = "default_tenant";    // sent when the collection is created
  std::string database = "default_database";
  std::string collection;                   // the collection's name
  std::chrono::seconds timeout{30};         // bounds each whole request; 0 means no bound
};

class ChromaVectorStore final : public retrieval::VectorStore {
 public:
  // Builds the HTTP client; sends nothing. Throws Other "http build: {}".
  explicit ChromaVectorStore(ChromaConfig config);

  // The collection's server-side id, asked for once (get or create).
  std::string ensure_collection();
  // server_url + "/api/v1/collections/" + the id as one path segment.
  // Throws Other when the server's id could not be one segment ("", ".", "..").
  std::string collection_url(std::string_view collection_id) const;

 private:
  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;
  // Chroma answers distances (squared L2 unless the collection says
  // otherwise): smaller is nearer.
  bool do_scores_are_distances() const noexcept override { return true; }

  // POSTs `body` to `url`; returns the reply when its status is in 200 to
  // 299. Failures read "{step}: {}" (sending) and "{step} {status}: {body}".
  http::Reply post(std::string_view step, std::string url, std::string body) const;

  const ChromaConfig config_;
  const std::string server_url_;
  service::Client client_;
  runtime::CancellableMutex creation_lock_;  // held while the collection is asked for
  std::mutex collection_id_mutex_;
  std::optional<std::string> collection_id_;  // GUARDED_BY(collection_id_mutex_)
};

// The request bodies, exact to the byte (compact, keys in byte order).
// The add body for documents whose ids are already assigned; metadata values
// that are null, lists or objects travel as their JSON text, an empty
// metadata as {"source":"tarnwick"}.
std::string chroma_upsert_body(const std::vector<core::Document>& docs, const std::vector<std::string>& ids,
                               const std::vector<core::Embedding>& embeddings);
// The query body; `where` only for a filter with entries: one key as
// {"k":{"$eq":v}}, several under "$and". Throws InvalidInput for keys that
// begin with "$" and values that are not string, number or boolean.
std::string chroma_query_body(std::span<const float> query, std::size_t k, const retrieval::MetadataFilter* filter);

// Reads a query reply into documents (at most `k`). Throws core::JsonError.
std::vector<core::Document> read_chroma_query_reply(std::string_view body, std::size_t k);

}  // namespace tarnwick::stores::chroma
