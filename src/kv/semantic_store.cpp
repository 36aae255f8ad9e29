#include "tarnwick/kv/semantic_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "cosine_scan.hpp"
#include "scan_snapshot.hpp"
#include "tarnwick/kv/in_memory_store.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::kv {

namespace {

// Laying the vectors out costs about three passes straight from the items,
// and makes every later pass several times faster.
constexpr std::uint32_t kReusesBeforeLayout = 3;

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

// The embedding of `text`; core::Error naming the first component that is
// NaN or infinite.
core::Embedding finite_embedding(core::Embeddings& embedder, std::string_view text) {
  core::Embedding vector = embedder.embed_query(text);
  const auto non_finite = std::find_if(vector.begin(), vector.end(), [](float value) { return !std::isfinite(value); });
  if (non_finite != vector.end()) {
    throw core::Error::other(fmt::format("SemanticStore: embedder returned a non-finite component at index {}",
                                         non_finite - vector.begin()));
  }
  return vector;
}

}  // namespace

const core::Json& SemanticHit::value() const { return wrapped_value(item->value()); }

struct SemanticStore::Scan {
  Namespace prefix;
  std::optional<std::uint64_t> generation;
  std::uint64_t first_expiry_ms = 0;  // the earliest expiry of the items: from then on some are not live
  std::vector<SharedItem> items;  // live, in map order; empty once laid out
  std::unique_ptr<const ScanSnapshot> layout;  // the items with their vectors laid out, once made
  mutable std::atomic<std::uint32_t> reuses{0};  // searches that found the items unchanged

  const std::vector<SharedItem>& listed() const { return layout ? layout->items() : items; }
};

SemanticStore::SemanticStore(std::shared_ptr<Store> store, std::shared_ptr<core::Embeddings> embedder)
    : store_(std::move(store)), embedder_(std::move(embedder)) {}

SemanticStore::~SemanticStore() = default;

void SemanticStore::put(NamespaceView namespace_path, std::string_view key, std::string_view text, core::Json value,
                        std::optional<std::uint64_t> ttl_ms) const {
  // A non-finite component would be stored as null, which a search skips,
  // shifting every later component: refuse the vector instead.
  const core::Embedding vector = finite_embedding(*embedder_, text);
  core::Json components = core::Json::array();
  for (const float component : vector) components.push_back(static_cast<double>(component));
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
  // A query with a NaN or an infinity ranks nothing truthfully (every score
  // would be NaN or 0): refused as put refuses such a vector.
  const core::Embedding query_vector = finite_embedding(*embedder_, query);
  // A store that changed is walked and scored straight from the items it
  // lists. Items found unchanged are scored again without a walk, and from
  // their layout once enough searches have shown that making it pays.
  std::shared_ptr<const Scan> scan = kept_scan(namespace_prefix);
  if (scan && !scan->layout && ++scan->reuses >= kReusesBeforeLayout) scan = laid_out(scan);
  if (!scan) scan = fresh_scan(namespace_prefix);
  const std::vector<ScoredItem> best =
      scan->layout ? scan->layout->top(query_vector, k) : top_by_cosine(query_vector, scan->items, k);
  std::vector<SemanticHit> hits;
  hits.reserve(best.size());
  for (const ScoredItem& scored : best) {
    const SharedItem& item = scan->listed()[scored.position];
    hits.push_back(SemanticHit{item, wrapped_text(item->value()), scored.score});
  }
  return hits;
}

std::shared_ptr<const SemanticStore::Scan> SemanticStore::kept_scan(NamespaceView namespace_prefix) const {
  std::shared_ptr<const Scan> scan;
  {
    std::lock_guard lock(scan_mutex_);
    scan = scan_;
  }
  if (!scan || !std::equal(scan->prefix.begin(), scan->prefix.end(), namespace_prefix.begin(), namespace_prefix.end())) {
    return nullptr;
  }
  // Read after the scan: a change counted since it was made shows here.
  if (store_->generation() != scan->generation) return nullptr;
  // An item that expired since would still be listed (the store purges it
  // at its next walk, which a changed count then reports).
  if (store_->now_ms() >= scan->first_expiry_ms) return nullptr;
  return scan;
}

std::shared_ptr<const SemanticStore::Scan> SemanticStore::fresh_scan(NamespaceView namespace_prefix) const {
  // The count is read before the walk: a change between the two leaves the
  // scan tagged older than what it holds, and the next search makes a new one.
  const std::optional<std::uint64_t> generation = store_->generation();
  StoreQuery everything;
  everything.limit = std::numeric_limits<std::uint64_t>::max();
  // The ranking breaks ties by the store's own order itself.
  everything.order = ResultOrder::kMapOrder;
  std::vector<SharedItem> items = store_->search(namespace_prefix, everything);
  std::uint64_t first_expiry_ms = std::numeric_limits<std::uint64_t>::max();
  for (const SharedItem& item : items) {
    if (item->expires_at_ms()) first_expiry_ms = std::min(first_expiry_ms, *item->expires_at_ms());
  }
  auto scan = std::make_shared<Scan>();
  scan->prefix.assign(namespace_prefix.begin(), namespace_prefix.end());
  scan->generation = generation;
  scan->first_expiry_ms = first_expiry_ms;
  scan->items = std::move(items);
  if (generation) {
    std::lock_guard lock(scan_mutex_);
    scan_ = scan;
  }
  return scan;
}

std::shared_ptr<const SemanticStore::Scan> SemanticStore::laid_out(const std::shared_ptr<const Scan>& scan) const {
  auto with_layout = std::make_shared<Scan>();
  with_layout->prefix = scan->prefix;
  with_layout->generation = scan->generation;
  with_layout->first_expiry_ms = scan->first_expiry_ms;
  with_layout->layout = std::make_unique<const ScanSnapshot>(scan->items);
  std::lock_guard lock(scan_mutex_);
  // Another search may have kept a newer scan meanwhile: that one stays.
  if (scan_ == scan) scan_ = with_layout;
  return with_layout;
}

}  // namespace tarnwick::kv
