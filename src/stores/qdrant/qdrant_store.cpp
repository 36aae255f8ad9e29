/*
 * Turns the calls of a vector store into REST requests on one Qdrant collection and turns the
 * replies back into documents, counts or errors. The public and `do_` methods share one path:
 * check the arguments, build a body with the wire functions, pass it through `send`, judge the
 * status, then decode the body where its content matters. Adding and removing both go through
 * `point_id`, which lets a caller's own id find its point again. The one thing learnt at run time
 * is the atomic score kind, set by `ensure_collection` or by the first successful look at the
 * collection.
 */
#include "tarnwick/stores/qdrant/qdrant_store.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::stores::qdrant {
namespace {

constexpr const char kTarget[] = "tarnwick_stores_qdrant";

// The collection is one path segment: percent-encoded, and never a dot
// segment or empty, which would move every request to another path.
std::string collection_url(std::string_view url, std::string_view collection) {
  if (collection.empty() || collection == "." || collection == "..") {
    // The name is quoted as JSON text, so an empty one still shows in the message, as "".
    throw core::Error::invalid_input(fmt::format("qdrant: collection {} is not a path segment",
                                                 core::to_json_text(core::Json(collection))));
  }
  return fmt::format("{}/collections/{}", service::without_trailing_slashes(url), service::percent_encode(collection));
}

// A refused call reads "{lead}{quoted body}", without the status.
service::Call refused(std::string_view lead) {
  return service::Call{.status_lead = lead, .status_form = service::StatusForm::kNone};
}

using remote::is_success;

}  // namespace

// `config_` takes the settings first and the later members read from it, not from the parameter,
// which is moved-from by then. This relies on `config_` being declared first in the class. A
// refused collection name throws in `collection_url`, before the client is built.
QdrantVectorStore::QdrantVectorStore(QdrantConfig config)
    : config_(std::move(config)),
      collection_url_(collection_url(config_.url, config_.collection)),
      id_namespace_(retrieval::uuid_v5(retrieval::kOidNamespace, config_.collection)),
      client_(remote::StoreClientOptions{.url = config_.url,
                                         .api_key = config_.api_key,
                                         .key_header = {.name = "api-key", .prefix = ""},
                                         .timeout = config_.timeout}) {}

http::Reply QdrantVectorStore::send(std::string_view step, std::string method, std::string_view tail,
                                    std::string body) const {
  // `tail` is appended as it stands, so it brings its own leading slash and query, as in
  // "/points?wait=true". An empty tail addresses the collection itself.
  return client_.send(step, std::move(method), collection_url_ + std::string(tail), std::move(body));
}

// A UUID is tried first, so a point id returned by `do_add` maps to itself here and can be handed
// to remove. Any other text, such as "doc-1", is hashed under the collection's namespace and gives
// the same UUID on each call.
std::string QdrantVectorStore::point_id(std::string_view doc_id) const {
  if (const std::optional<retrieval::Uuid> uuid = retrieval::parse_uuid(doc_id)) return retrieval::uuid_text(*uuid);
  return retrieval::uuid_text(retrieval::uuid_v5(id_namespace_, doc_id));
}

void QdrantVectorStore::ensure_collection(std::uint64_t dim, std::string_view distance) {
  const http::Reply reply =
      send("qdrant PUT collection", "PUT", "", qdrant_collection_body(dim, distance, config_.vector_name));
  if (reply.status == 409) {
    // The collection exists: it serves only when its vectors are the ones
    // asked for.
    const http::Reply existing = send("qdrant GET collection", "GET", "", "");
    if (!is_success(existing)) {
      client_.fail_status(existing, refused("qdrant collection create failed: "));
    }
    // Stays empty when the body broke off, is not readable JSON or lacks the wanted vector; the
    // check below treats these alike, as a mismatch.
    std::optional<VectorParams> params;
    try {
      if (!existing.body_error) params = read_qdrant_vector_params(existing.body, config_.vector_name);
    } catch (const core::JsonError&) {
    }
    // The distance is compared as exact text, so "cosine" does not match "Cosine". A collection of
    // size 384 asked for with 768 fails here.
    if (!params || params->size != dim || params->distance != distance) {
      const std::string found = params ? fmt::format("size {} and distance {}", params->size,
                                                     core::to_json_text(core::Json(params->distance)))
                                       : std::string("no such vector");
      throw core::Error::other(fmt::format(
          "qdrant collection create failed: collection {} exists with {}, not size {} and distance {}",
          core::to_json_text(core::Json(config_.collection)), found, dim,
          core::to_json_text(core::Json(distance))));
    }
  } else if (!is_success(reply)) {
    client_.fail_status(reply, refused("qdrant collection create failed: "));
  }
  // Reached only when the collection was created or found to match, so the kind noted is the one
  // its vectors are scored by.
  note_distance(distance);
  TARNWICK_DEBUG(kTarget, "qdrant collection ready", {"collection", std::string_view(config_.collection)});
}

void QdrantVectorStore::note_distance(std::string_view distance) const noexcept {
  // Any name other than these two counts as similarity.
  score_kind_.store(distance == "Euclid" || distance == "Manhattan" ? ScoreKind::kDistance : ScoreKind::kSimilarity);
}

bool QdrantVectorStore::do_scores_are_distances() const noexcept {
  if (score_kind_.load() == ScoreKind::kUnknown) {
    // The method is noexcept, so an exception leaving it would end the process. A failure leaves
    // the kind unknown, which the last line reports as false.
    try {
      const http::Reply existing = send("qdrant GET collection", "GET", "", "");
      if (is_success(existing) && !existing.body_error) {
        if (const std::optional<VectorParams> params = read_qdrant_vector_params(existing.body, config_.vector_name)) {
          note_distance(params->distance);
        }
      }
    } catch (const std::exception& failure) {
      TARNWICK_WARN(kTarget, "qdrant collection not described", {"error", std::string_view(failure.what())});
    }
  }
  return score_kind_.load() == ScoreKind::kDistance;
}

std::vector<std::string> QdrantVectorStore::do_add(std::vector<core::Document> docs,
                                                   std::vector<core::Embedding> embeddings) {
  // `qdrant_points_body` indexes the embeddings by document position without a check of its own,
  // so the counts must agree before it runs.
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  for (std::size_t index = 0; index < embeddings.size(); ++index) {
    retrieval::require_finite_embedding(embeddings[index], "qdrant upsert: ", index);
  }
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  // A document without an id gets a random one, so adding it twice makes two points, where one
  // with an id replaces its own.
  for (const core::Document& doc : docs) ids.push_back(doc.id ? point_id(*doc.id) : retrieval::random_uuid_v4());
  // With `wait=true` the server answers once the change is applied, so a search that follows sees
  // the points.
  const http::Reply reply =
      send("qdrant upsert", "PUT", "/points?wait=true", qdrant_points_body(docs, ids, embeddings, config_.vector_name));
  if (!is_success(reply)) client_.fail_status(reply, refused("qdrant upsert failed: "));
  // Run for its check alone: a reply that does not read fails the add even though the status was a
  // success.
  client_.decode("qdrant upsert", reply, [](std::string_view body) { read_qdrant_upsert_reply(body); });
  return ids;
}

std::vector<core::Document> QdrantVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                    const retrieval::MetadataFilter* filter) {
  // JSON has no form for NaN or infinity, so such a query is stopped before a body is built.
  retrieval::require_finite_components(query, "qdrant search: the query embedding");
  const http::Reply reply = send("qdrant search", "POST", "/points/search",
                                 qdrant_search_body(query, k, filter, config_.vector_name));
  if (!is_success(reply)) client_.fail_status(reply, refused("qdrant search: "));
  return client_.decode("qdrant search", reply, [](std::string_view body) { return read_qdrant_search_reply(body); });
}

// Each id goes through the same mapping as in `do_add`. The status alone decides success; the
// reply's body is not read.
void QdrantVectorStore::do_remove(std::span<const std::string> ids) {
  std::string body = "{\"points\":[";
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index > 0) body.push_back(',');
    core::write_json_string(body, point_id(ids[index]));
  }
  body += "]}";
  const http::Reply reply = send("qdrant delete", "POST", "/points/delete?wait=true", std::move(body));
  if (!is_success(reply)) client_.fail_status(reply, refused("qdrant delete: "));
}

// A result of 0 means either an empty collection or a count that failed; only the logged warning
// tells them apart.
std::size_t QdrantVectorStore::do_len() noexcept {
  try {
    // Asks for a true count, since Qdrant may otherwise estimate.
    const http::Reply reply = send("qdrant count", "POST", "/points/count", "{\"exact\":true}");
    if (!is_success(reply)) {
      TARNWICK_WARN(kTarget, "qdrant count failed", {"status", static_cast<std::int64_t>(reply.status)});
      return 0;
    }
    return static_cast<std::size_t>(
        client_.decode("qdrant count", reply, [](std::string_view body) { return read_qdrant_count_reply(body); }));
  } catch (const std::exception& failure) {
    TARNWICK_WARN(kTarget, "qdrant count failed", {"error", std::string_view(failure.what())});
    return 0;
  }
}

}  // namespace tarnwick::stores::qdrant
