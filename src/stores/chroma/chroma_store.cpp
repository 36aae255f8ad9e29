/*
 * Carries out vector-store operations as HTTP requests to a Chroma server and turns the replies
 * back into ids, documents or a count. An operation with work to do checks its input and builds
 * any body first, then gets the collection id from ensure_collection, puts it in an address with
 * collection_url, and sends. That order matters: a rejected argument or an empty batch returns or
 * throws before a collection is created. After construction the cached collection id is the state
 * that threads share, guarded by its mutex, while creation_lock_ keeps creations one at a time.
 */
#include "tarnwick/stores/chroma/chroma_store.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::stores::chroma {
namespace {

constexpr const char kTarget[] = "tarnwick_stores_chroma";
constexpr int kConflict = 409;

service::Client build_client(const ChromaConfig& config) {
  return service::Client(service::ClientOptions{
      .base_url = config.url,
      .timeout = config.timeout,
      .wording = {.raise = service::raise_other, .quoted_body_bytes = retrieval::kStoreErrorQuoteBytes}});
}

}  // namespace

// The later initialisers read config_, not the parameter, which has been moved from by then. This
// relies on config_ being declared before server_url_ and client_ in the class, since members are
// initialised in declaration order.
ChromaVectorStore::ChromaVectorStore(ChromaConfig config)
    : config_(std::move(config)),
      server_url_(service::without_trailing_slashes(config_.url)),
      client_(build_client(config_)) {}

http::Reply ChromaVectorStore::post(std::string_view step, std::string url, std::string body) const {
  http::Request request;
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  // Both leads are locals that live until send returns, so Call may refer to them instead of
  // copying. For the step "chroma add" they are "chroma add: " and "chroma add ".
  const std::string send_lead = fmt::format("{}: ", step);
  const std::string status_lead = fmt::format("{} ", step);
  return client_.send(std::move(request), service::Call{.send_lead = send_lead, .status_lead = status_lead});
}

std::string ChromaVectorStore::ensure_collection() {
  {
    // The quick path once the id is known. The block ends the lock before creation_lock_ is taken;
    // where both are held, creation_lock_ comes first, and reversing that could deadlock.
    std::lock_guard lock(collection_id_mutex_);
    if (collection_id_) return *collection_id_;
  }
  // One creation in flight per store: the server answers get-or-create calls
  // that race with 409 UniqueConstraintError, so the others wait for the
  // first one's id instead.
  const runtime::MutexGuard creating = creation_lock_.lock();
  {
    // Looks again, because a thread that waited for creation_lock_ may find the id stored by the
    // one before it. If that creation failed the id is still empty, and this thread makes its own
    // attempt.
    std::lock_guard lock(collection_id_mutex_);
    if (collection_id_) return *collection_id_;
  }
  std::string body = "{\"get_or_create\":true,\"name\":";
  core::write_json_string(body, config_.collection);
  body.push_back('}');
  // Tenant and database are encoded because they sit in the query string, where a raw "&" would
  // start another parameter. The collection name goes in the JSON body and is escaped there.
  const std::string url = fmt::format("{}/api/v1/collections?tenant={}&database={}", server_url_,
                                      service::percent_encode(config_.tenant),
                                      service::percent_encode(config_.database));
  const service::Call call{.send_lead = "chroma create_collection: ", .status_lead = "chroma create_collection "};
  // Builds a fresh request on each call, copying url and body, because exchange takes the request
  // by move and the conflict path needs to send the same one again.
  const auto request = [&] {
    http::Request creation;
    creation.url = url;
    creation.headers.push_back({"Content-Type", "application/json"});
    creation.body = body;
    return client_.exchange(std::move(creation), call);
  };
  http::Reply reply = request();
  // Another client made it meanwhile (another process): it exists now.
  if (reply.status == kConflict && reply.body.find("UniqueConstraintError") != std::string::npos) reply = request();
  // The conflict is retried once at most: a second 409 lands here like any other status outside
  // 200 to 299.
  if (reply.status < 200 || reply.status > 299) client_.fail_status(reply, call);
  if (reply.body_error) throw core::Error::other(fmt::format("decode: {}", *reply.body_error));
  core::Json created;
  try {
    created = core::parse_json(reply.body);
  } catch (const core::JsonError& failure) {
    throw core::Error::other(fmt::format("decode: {}", failure.what()));
  }
  // A reply that is not an object, has no id, or has an id that is not a string ends in the same
  // error.
  const auto id = created.is_object() ? created.find("id") : created.end();
  if (!created.is_object() || id == created.end() || !id->is_string()) {
    throw core::Error::other("chroma: collection response missing `id`");
  }
  std::string collection_id = id->get<std::string>();
  collection_url(collection_id);  // refuses an id that is not one path segment before it is kept
  // Stored only after every check has passed, so a failed attempt leaves the id unset and the next
  // operation asks again.
  std::lock_guard lock(collection_id_mutex_);
  collection_id_ = collection_id;
  return collection_id;
}

std::string ChromaVectorStore::collection_url(std::string_view collection_id) const {
  // Encoding does not help with these: dots are left as they are, and ".." followed by "/upsert"
  // would resolve to "/api/v1/upsert", outside the collection.
  if (collection_id.empty() || collection_id == "." || collection_id == "..") {
    throw core::Error::other(fmt::format("chroma: collection id {} is not a path segment",
                                         core::to_json_text(core::Json(collection_id))));
  }
  return fmt::format("{}/api/v1/collections/{}", server_url_, service::percent_encode(collection_id));
}

std::vector<std::string> ChromaVectorStore::do_add(std::vector<core::Document> docs,
                                                   std::vector<core::Embedding> embeddings) {
  if (docs.size() != embeddings.size()) {
    throw core::Error::other(
        fmt::format("chroma add: docs.len()={} != embeddings.len()={}", docs.size(), embeddings.size()));
  }
  if (docs.empty()) return {};
  // The whole batch is checked before anything is sent, so one bad vector keeps all its documents
  // out. The index lets the error point at the vector.
  for (std::size_t index = 0; index < embeddings.size(); ++index) {
    retrieval::require_finite_embedding(embeddings[index], "chroma add: ", index);
  }
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  // The ids are returned in the order of docs. A document without an id gets a new random one each
  // time, so adding it twice stores two entries, whereas a given id replaces its entry.
  for (const core::Document& doc : docs) ids.push_back(doc.id ? *doc.id : retrieval::random_uuid_v4());
  std::string body = chroma_upsert_body(docs, ids, embeddings);
  const std::string url = collection_url(ensure_collection()) + "/upsert";
  post("chroma add", url, std::move(body));
  return ids;
}

std::vector<core::Document> ChromaVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                    const retrieval::MetadataFilter* filter) {
  retrieval::require_finite_components(query, "chroma query: the query embedding");
  // Built before ensure_collection, so a filter that cannot be expressed throws without any
  // request.
  std::string body = chroma_query_body(query, k, filter);
  const std::string url = collection_url(ensure_collection()) + "/query";
  const http::Reply reply = post("chroma query", url, std::move(body));
  if (reply.body_error) throw core::Error::other(fmt::format("chroma query decode: {}", *reply.body_error));
  try {
    return read_chroma_query_reply(reply.body, k);
  } catch (const core::JsonError& failure) {
    throw core::Error::other(fmt::format("chroma query decode: {}", failure.what()));
  }
}

void ChromaVectorStore::do_remove(std::span<const std::string> ids) {
  if (ids.empty()) return;
  std::string body = "{\"ids\":[";
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index > 0) body.push_back(',');
    core::write_json_string(body, ids[index]);
  }
  body += "]}";
  const std::string url = collection_url(ensure_collection()) + "/delete";
  post("chroma delete", url, std::move(body));
}

// Being noexcept, it turns failures into a warning and 0, so a caller cannot tell an empty
// collection from a failed count.
std::size_t ChromaVectorStore::do_len() noexcept {
  try {
    http::Request request;
    request.method = "GET";
    request.url = collection_url(ensure_collection()) + "/count";
    // Uses exchange and judges the status here, so a bad one is logged with its number instead of
    // going through post's error texts.
    http::Reply reply = client_.exchange(std::move(request), service::Call{});
    if (reply.status < 200 || reply.status > 299 || reply.body_error) {
      TARNWICK_WARN(kTarget, "chroma count failed", {"status", static_cast<std::int64_t>(reply.status)});
      return 0;
    }
    const core::Json count = core::parse_json(reply.body);
    // Only a number written as a non-negative integer is a count.
    return count.is_number_unsigned() ? count.get<std::size_t>() : 0;
  } catch (const std::exception& failure) {
    TARNWICK_WARN(kTarget, "chroma count failed", {"error", std::string_view(failure.what())});
    return 0;
  }
}

}  // namespace tarnwick::stores::chroma
