// SemanticStore: long-term memory recalled by meaning. It wraps a Store and
// an embedder: a put embeds a text and stores it with its vector and the
// caller's value as one document,
//   {"_emb": [components...], "_text": text, "value": value}
// and a search embeds the query and ranks every live item under a namespace
// prefix by cosine similarity, brute force, on the data-parallel pool. It
// keeps nothing of its own: the items live in the wrapped store, visible
// there in their wrapped form.
//
// Thread safety: any thread, any number at once; the wrapped store's lock
// orders the writes. A put's embedding and its write are not atomic towards
// other writers of the same key: the last write wins.
//
// A search over a store that counts its changes (Store::generation) keeps
// the items it walked; the next searches under the same prefix reuse them
// while the store is unchanged and none of them has expired, and after a few
// such searches lay their vectors out for fast passes: one such scan, the
// last, per semantic store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/kv/store.hpp"

namespace tarnwick::core {
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::kv {

// A stored text and the caller's value, without the wrapper.
struct SemanticEntry {
  std::string text;
  core::BoxedJson value;  // null when the wrapper has none
};

// One search result.
struct SemanticHit {
  SharedItem item;     // its namespace, key and times
  std::string text;    // the wrapper's "_text"; empty when missing or not a string
  float score = 0.0f;  // cosine similarity to the query
  // The wrapper's "value" member, or null when it has none.
  const core::Json& value() const;
};

class SemanticStore {
 public:
  SemanticStore(std::shared_ptr<Store> store, std::shared_ptr<core::Embeddings> embedder);
  ~SemanticStore();
  SemanticStore(const SemanticStore&) = delete;
  SemanticStore& operator=(const SemanticStore&) = delete;

  // Embeds `text` and stores the wrapper. Throws the embedder's and the
  // store's errors, and core::Error (kOther) for a vector with a component
  // that is not finite; nothing is stored then.
  void put(NamespaceView namespace_path, std::string_view key, std::string_view text, core::Json value,
           std::optional<std::uint64_t> ttl_ms) const;
  // The live item's text and value, or nullopt. An item that is not in
  // semantic shape (no "_text" string) throws core::Error (kOther).
  std::optional<SemanticEntry> get(NamespaceView namespace_path, std::string_view key) const;
  bool remove(NamespaceView namespace_path, std::string_view key) const;
  // At most `k` hits, best first; equal scores keep the store's order (most
  // recently updated first). k = 0 calls neither the embedder nor the store.
  // Items whose "_emb" is not an array of numbers are skipped.
  std::vector<SemanticHit> search(NamespaceView namespace_prefix, std::string_view query, std::uint64_t k) const;

  // The text and value of a stored wrapper, or nullopt when `value` is not an
  // object with a "_text" string.
  static std::optional<SemanticEntry> unwrap_item(const core::Json& value);

  const std::shared_ptr<core::Embeddings>& embedder() const noexcept { return embedder_; }

 private:
  struct Scan;  // the items under a prefix, the store's count they were read at, and their layout

  // The kept scan, when it still holds for `namespace_prefix`; else null.
  std::shared_ptr<const Scan> kept_scan(NamespaceView namespace_prefix) const;
  // A new scan from the store, kept when the store counts its changes.
  std::shared_ptr<const Scan> fresh_scan(NamespaceView namespace_prefix) const;
  // `scan` with its vectors laid out, kept in its place.
  std::shared_ptr<const Scan> laid_out(const std::shared_ptr<const Scan>& scan) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<core::Embeddings> embedder_;
  mutable std::mutex scan_mutex_;
  mutable std::shared_ptr<const Scan> scan_;  // GUARDED_BY(scan_mutex_)
};

}  // namespace tarnwick::kv
