#include "tarnwick/kv/semantic_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "cosine_scan.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::kv {

namespace {

const core::Json& null_json() {
  static const core::Json null_value;
  return null_value;
}

// The wrapper's "value" member, or null.
const core::Json& wrapped_value(const core::Json& wrapper) {
  if (!wrapper.is_object()) return null_json();
  const auto member = wrapper.find("value");
  return member == wrapper.end() ? null_json() : *member;
}

// The wrapper's "_text" when it is a string, else empty.
std::string wrapped_text(const core::Json& wrapper) {
  if (!wrapper.is_object()) return {};
  const auto member = wrapper.find("_text");
  return member != wrapper.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// ["users", "alice"]: each segment quoted with backslash escapes.
std::string bracketed(NamespaceView namespace_path) {
  std::string text = "[";
  for (std::size_t segment_idx = 0; segment_idx < namespace_path.size(); ++segment_idx) {
    if (segment_idx > 0) text += ", ";
    text += text::quoted(namespace_path[segment_idx]);
  }
  return text + "]";
}

}  // namespace

const core::Json& SemanticHit::value() const { return wrapped_value(item->value()); }

SemanticStore::SemanticStore(std::shared_ptr<Store> store, std::shared_ptr<core::Embeddings> embedder)
    : store_(std::move(store)), embedder_(std::move(embedder)) {}

void SemanticStore::put(NamespaceView namespace_path, std::string_view key, std::string_view text, core::Json value,
                        std::optional<std::uint64_t> ttl_ms) const {
  const core::Embedding vector = embedder_->embed_query(text);
  core::Json components = core::Json::array();
  for (std::size_t component_idx = 0; component_idx < vector.size(); ++component_idx) {
    // A non-finite component would be stored as null, which a search skips,
    // shifting every later component: refuse the vector instead.
    if (!std::isfinite(vector[component_idx])) {
      throw core::Error::other(fmt::format("SemanticStore: embedder returned a non-finite component at index {}",
                                           component_idx));
    }
    components.push_back(static_cast<double>(vector[component_idx]));
  }
  core::Json wrapper = core::Json::object();
  wrapper["_emb"] = std::move(components);
  wrapper["_text"] = std::string(text);
  wrapper["value"] = std::move(value);
  store_->put(namespace_path, key, std::move(wrapper), ttl_ms);
}

std::optional<SemanticEntry> SemanticStore::get(NamespaceView namespace_path, std::string_view key) const {
  const SharedItem item = store_->get(namespace_path, key);
  if (!item) return std::nullopt;
  std::optional<SemanticEntry> entry = unwrap_item(item->value());
  if (!entry) {
    throw core::Error::other(
        fmt::format("SemanticStore: item at {}/{} not in semantic shape", bracketed(namespace_path), key));
  }
  return entry;
}

bool SemanticStore::remove(NamespaceView namespace_path, std::string_view key) const {
  return store_->remove(namespace_path, key);
}

std::optional<SemanticEntry> SemanticStore::unwrap_item(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = value.find("_text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  return SemanticEntry{text->get<std::string>(), wrapped_value(value)};
}

std::vector<SemanticHit> SemanticStore::search(NamespaceView namespace_prefix, std::string_view query,
                                               std::uint64_t k) const {
  if (k == 0) return {};
  const core::Embedding query_vector = embedder_->embed_query(query);
  StoreQuery everything;
  everything.limit = std::numeric_limits<std::uint64_t>::max();
  // The ranking below breaks ties by the store's own order itself.
  everything.order = ResultOrder::kMapOrder;
  std::vector<SharedItem> items = store_->search(namespace_prefix, everything);
  std::vector<ScoredItem> best = top_by_cosine(query_vector, items, k);
  std::vector<SemanticHit> hits;
  hits.reserve(best.size());
  for (const ScoredItem& scored : best) {
    SharedItem& item = items[scored.position];
    std::string text = wrapped_text(item->value());
    hits.push_back(SemanticHit{std::move(item), std::move(text), scored.score});
  }
  return hits;
}

}  // namespace tarnwick::kv
