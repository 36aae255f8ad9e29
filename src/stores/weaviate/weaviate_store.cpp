/*
 * Adds, searches, removes and counts the documents of one class of a Weaviate server over HTTP.
 * Each operation checks its arguments where it has them, has the wire functions build the body it
 * needs, passes the request to `send`, and judges the reply by its status and then by its content.
 * `ensure_class` is the one method that sends the schema of the class. Apart from the client, the
 * property type cache is the only field that changes after construction: a search whose filter
 * holds a number or boolean reads and fills it under its mutex. Failures leave as exceptions,
 * except from `do_len`, which logs them and answers 0.
 */
#include "tarnwick/stores/weaviate/weaviate_store.hpp"

#include <algorithm>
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

namespace tarnwick::stores::weaviate {
namespace {

constexpr const char kTarget[] = "tarnwick_stores_weaviate";

// Runs inside the constructor's initializer list, so a bad name throws before the client is built.
// It hands back its own argument by reference, so the caller's string must outlive the result.
const std::string& checked_class_name(const std::string& name) {
  if (!is_class_name(name)) {
    throw core::Error::invalid_input(fmt::format("weaviate: class {} does not match ^[A-Z][_0-9A-Za-z]*$",
                                                 core::to_json_text(core::Json(name))));
  }
  return name;
}

std::string versioned_url(std::string_view url) {
  return fmt::format("{}/v1", service::without_trailing_slashes(url));
}

using remote::is_success;

// "{step} {status}: {quoted body}".
[[noreturn]] void fail_status(const remote::StoreClient& client, std::string_view step, const http::Reply& reply) {
  const std::string lead = fmt::format("{} ", step);
  client.fail_status(reply, service::Call{.status_lead = lead});
}

// A delete must address the object path of the class: an id that a URL
// reader takes for a dot segment, or none at all, would move it elsewhere.
void require_path_segment(const std::string& id) {
  // Dots are ordinary characters in a URL and percent-encoding conventionally leaves them as they
  // are, so the two dot segments need a test of their own.
  if (id.empty() || id == "." || id == "..") {
    throw core::Error::invalid_input(
        fmt::format("weaviate delete: id {} is not a path segment", core::to_json_text(core::Json(id))));
  }
}

}  // namespace

// Fields are initialized in the order the class declares them, and the later ones read `config_`,
// so it must stay declared before them. The namespace depends on the class name alone: every store
// of the same class maps a document id to the same object id.
WeaviateVectorStore::WeaviateVectorStore(WeaviateConfig config)
    : config_(std::move(config)),
      base_url_(versioned_url(config_.url)),
      id_namespace_(retrieval::uuid_v5(retrieval::kOidNamespace, checked_class_name(config_.class_name))),
      client_(remote::StoreClientOptions{.url = config_.url,
                                         .api_key = config_.api_key,
                                         .key_header = {.name = "Authorization", .prefix = "Bearer "},
                                         .timeout = config_.timeout}) {}

// Returns the reply whatever its status, so each caller must test that before it reads the body.
// `path` must begin with "/".
http::Reply WeaviateVectorStore::send(std::string_view step, std::string method, std::string_view path,
                                      std::string body) const {
  return client_.send(step, std::move(method), base_url_ + std::string(path), std::move(body));
}

std::string WeaviateVectorStore::object_id(const std::optional<std::string>& doc_id) const {
  if (!doc_id) return retrieval::random_uuid_v4();
  return retrieval::uuid_text(retrieval::uuid_v5(id_namespace_, *doc_id));
}

void WeaviateVectorStore::ensure_class() {
  constexpr std::string_view kStep = "weaviate ensure_class";
  const http::Reply reply = send(kStep, "POST", "/schema", weaviate_schema_body(config_.class_name));
  if (reply.status == 422) {
    // 422 is also how a refused schema reads: only a class the server now
    // holds makes it a success.
    const http::Reply existing = send(kStep, "GET", "/schema/" + config_.class_name, "");
    // Reports the reply to the POST, not the one to the GET: the first says why the class was
    // refused, the second only that it is not there.
    if (!is_success(existing)) fail_status(client_, kStep, reply);
  } else if (!is_success(reply)) {
    fail_status(client_, kStep, reply);
  }
  const std::string status = http::status_text(reply.status);
  TARNWICK_DEBUG(kTarget, "weaviate class ready", {"class", std::string_view(config_.class_name)},
                 {"status", std::string_view(status)});
}

// Both checks run before anything is sent. The ids come back in the order of the documents. If one
// entry of the reply failed, this throws although others may have been stored, and nothing takes
// those back: a repeated call overwrites the documents that have ids, but stores those without one
// again under new random ids.
std::vector<std::string> WeaviateVectorStore::do_add(std::vector<core::Document> docs,
                                                     std::vector<core::Embedding> embeddings) {
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  for (std::size_t index = 0; index < embeddings.size(); ++index) {
    retrieval::require_finite_embedding(embeddings[index], "weaviate batch: ", index);
  }
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const core::Document& doc : docs) ids.push_back(object_id(doc.id));
  const http::Reply reply = send("weaviate batch upsert", "POST", "/batch/objects",
                                 weaviate_batch_body(config_.class_name, docs, ids, embeddings));
  if (!is_success(reply)) fail_status(client_, "weaviate batch", reply);
  client_.decode("weaviate batch", reply, [&](std::string_view body) { check_weaviate_batch_reply(body, docs.size()); });
  return ids;
}

PropertyTypes WeaviateVectorStore::property_types_for(const retrieval::MetadataFilter& filter) {
  std::vector<std::string_view> typed_keys;
  for (const auto& [key, value] : filter) {
    if (value->is_number() || value->is_boolean()) typed_keys.push_back(key);
  }
  if (typed_keys.empty()) return {};
  const auto all_known = [&](const PropertyTypes& types) {
    return std::all_of(typed_keys.begin(), typed_keys.end(), [&](std::string_view key) { return types.contains(key); });
  };
  {
    // The whole map is copied out under the lock, so the caller works on its own copy while
    // another search replaces the cache. A key the schema does not have is never known, so each
    // search that names it with a number or boolean reads the schema again.
    std::lock_guard lock(property_types_mutex_);
    if (all_known(property_types_)) return property_types_;
  }
  // Read without the lock held: two first searches may both read it, and
  // neither waits on the other's request.
  constexpr std::string_view kStep = "weaviate schema";
  const http::Reply reply = send(kStep, "GET", "/schema/" + config_.class_name, "");
  // No class: nothing to type, and the search says what the server makes of it.
  if (reply.status == 404) return {};
  if (!is_success(reply)) fail_status(client_, kStep, reply);
  PropertyTypes types = client_.decode(kStep, reply, [](std::string_view body) { return read_weaviate_property_types(body); });
  // The last reader wins, even with an older schema. That costs no more than another read when a
  // filter names a property the older one lacks.
  std::lock_guard lock(property_types_mutex_);
  property_types_ = types;
  return types;
}

std::vector<core::Document> WeaviateVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                      const retrieval::MetadataFilter* filter) {
  retrieval::require_finite_components(query, "weaviate search: the query embedding");
  std::string body = "{\"query\":";
  // May send a request of its own, so a search can take two; it must come before the query text,
  // which depends on the types.
  const PropertyTypes types = filter != nullptr ? property_types_for(*filter) : PropertyTypes{};
  core::write_json_string(body, weaviate_search_query(config_.class_name, query, k, filter, types));
  body.push_back('}');
  const http::Reply reply = send("weaviate search", "POST", "/graphql", std::move(body));
  if (!is_success(reply)) {
    client_.fail_status(reply, service::Call{.status_lead = "weaviate search: ", .status_form = service::StatusForm::kNone});
  }
  // GraphQL reports errors inside the body, also under a success status, so the reader has to look
  // for them as well.
  return client_.decode("weaviate search", reply,
                [&](std::string_view body) { return read_weaviate_search_reply(body, config_.class_name); });
}

// All ids are checked before the first request, so a bad one anywhere in the list deletes nothing.
// After that there is one request per id: a failure midway leaves the earlier objects deleted. A
// 404 counts as removed, so repeated or unknown ids are no error.
void WeaviateVectorStore::do_remove(std::span<const std::string> ids) {
  for (const std::string& id : ids) require_path_segment(id);
  const std::string class_path = "/objects/" + service::percent_encode(config_.class_name) + "/";
  for (const std::string& id : ids) {
    const http::Reply reply = send("weaviate delete", "DELETE", class_path + service::percent_encode(id), "");
    if (!is_success(reply) && reply.status != 404) fail_status(client_, "weaviate delete", reply);
  }
}

// An answer of 0 means an empty class or a failed count; only the log tells them apart. The method
// is noexcept, so an exception that got past the handler would end the process.
std::size_t WeaviateVectorStore::do_len() noexcept {
  try {
    std::string body = "{\"query\":";
    core::write_json_string(body, weaviate_count_query(config_.class_name));
    body.push_back('}');
    const http::Reply reply = send("weaviate count", "POST", "/graphql", std::move(body));
    std::optional<std::uint64_t> count;
    if (is_success(reply) && !reply.body_error) count = read_weaviate_count_reply(reply.body, config_.class_name);
    if (!count) {
      TARNWICK_WARN(kTarget, "weaviate count failed", {"status", static_cast<std::int64_t>(reply.status)});
      return 0;
    }
    return static_cast<std::size_t>(*count);
  } catch (const std::exception& failure) {
    TARNWICK_WARN(kTarget, "weaviate count failed", {"error", std::string_view(failure.what())});
    return 0;
  }
}

}  // namespace tarnwick::stores::weaviate
