/*
 * Answers repeated chat calls from a cache. do_invoke derives a key from the model identity,
 * messages and options, returns a stored response if there is one, and otherwise calls the inner
 * model and stores its answer.
 */
#include "tarnwick/cache/cached_model.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/keys.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::cache {
namespace {

constexpr std::string_view kTraceTarget = "tarnwick_cache::cached_model";

// Keys are hex digests: the first 16 characters are 16 bytes.
std::string_view key_prefix(std::string_view key) { return key.substr(0, 16); }

}  // namespace

CachedChatModel::CachedChatModel(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<Cache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {
  assert(inner_ && cache_ && "CachedChatModel needs a model and a cache");
}

std::string_view CachedChatModel::name() const { return inner_->name(); }

core::ChatResponse CachedChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  // The key must be taken before the messages are moved into the inner call below.
  const std::string key = chat_cache_key(inner_->cache_identity(), messages, options);
  // This lookup stands outside the try block, so an error while reading the cache reaches the
  // caller, unlike a failed store.
  if (std::optional<core::ChatResponse> hit = cache_->get(key)) {
    TARNWICK_TRACE(kTraceTarget, "cache hit", {"key", key_prefix(key)});
    return std::move(*hit);
  }
  TARNWICK_DEBUG(kTraceTarget, "cache miss \u2014 calling upstream", {"key", key_prefix(key)});
  core::ChatResponse response = inner_->invoke(std::move(messages), options);
  try {
    // Passes a copy, since the response is still to be returned.
    cache_->put(key, response);
  } catch (const core::Error& error) {
    // A failed store costs the next identical call a model request, never
    // this call its answer.
    TARNWICK_WARN(kTraceTarget, "cache put failed (non-fatal)", {"error", error.what()});
  }
  return response;
}

// Streams go straight to the inner model: no lookup is made and nothing is stored.
std::unique_ptr<core::ChatEventStream> CachedChatModel::do_stream(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

}  // namespace tarnwick::cache
