#include "tarnwick/cache/cached_model.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/keys.hpp"

namespace tarnwick::cache {

CachedChatModel::CachedChatModel(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<Cache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {
  assert(inner_ && cache_ && "CachedChatModel needs a model and a cache");
}

std::string_view CachedChatModel::name() const { return inner_->name(); }

core::ChatResponse CachedChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  const std::string key = chat_cache_key(inner_->name(), messages, options);
  if (std::optional<core::ChatResponse> hit = cache_->get(key)) {
    // TRACE HOOK (tracing component): trace "cache hit", target
    // tarnwick_cache::cached_model, field key = key.substr(0, 16).
    return std::move(*hit);
  }
  // TRACE HOOK (tracing component): debug "cache miss — calling upstream",
  // target tarnwick_cache::cached_model, field key = key.substr(0, 16).
  core::ChatResponse response = inner_->invoke(std::move(messages), options);
  try {
    cache_->put(key, response);
  } catch (const core::Error& error) {
    // A failed store costs the next identical call a model request, never
    // this call its answer.
    // TRACE HOOK (tracing component): warning "cache put failed (non-fatal)",
    // target tarnwick_cache::cached_model, field error = error.what().
    static_cast<void>(error);
  }
  return response;
}

std::unique_ptr<core::ChatEventStream> CachedChatModel::do_stream(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

}  // namespace tarnwick::cache
