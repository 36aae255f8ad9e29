#include "tarnwick/retrieval/fusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "concurrent_children.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {
namespace {

struct Fused {
  float score;
  std::size_t first_seen;           // the order keys were first met in
  const core::Document* document;  // the first met with its key
};

// A document's fusion key, borrowed from it: its id when it has one, else
// its content. Ids and contents live in separate key spaces.
struct FusionKey {
  bool is_id;
  std::string_view text;
};

FusionKey fusion_key(const core::Document& document) {
  return document.id ? FusionKey{true, *document.id} : FusionKey{false, document.content};
}

std::size_t hash_of(const FusionKey& key) noexcept {
  return std::hash<std::string_view>{}(key.text) ^ (key.is_id ? std::size_t{0x9e3779b97f4a7c15ull} : 0);
}

// Which entry of the fused list holds each key: open addressing over a
// power-of-two table kept at most half full. Each slot keeps the key's hash
// and where a copy of the key lies in one buffer, so that a lookup reads
// compact memory only, not the scattered documents (a node-based map cost a
// division, a node and two pointer chases per document: most of a fusion's
// time). Keys are only added and looked up during one fusion.
class FusedSlots {
 public:
  explicit FusedSlots(std::size_t expected_keys) { resize(std::bit_ceil(std::max<std::size_t>(2 * expected_keys, 16))); }

  // The entry of `key`, or nullopt after recording `new_entry` as its entry.
  std::optional<std::size_t> find_or_add(const FusionKey& key, std::size_t new_entry) {
    const std::size_t hash = hash_of(key);
    const char kind = key.is_id ? 'i' : 'c';
    for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
      Slot& slot = slots_[index];
      if (slot.entry == kEmpty) {
        slot = {hash, new_entry, key_bytes_.size(), key.text.size()};
        key_bytes_.push_back(kind);
        key_bytes_.append(key.text);
        if (++used_ * 2 > slots_.size()) grow();
        return std::nullopt;
      }
      if (slot.hash == hash && slot.key_size == key.text.size() && key_bytes_[slot.key_offset] == kind &&
          std::string_view(key_bytes_).substr(slot.key_offset + 1, slot.key_size) == key.text) {
        return slot.entry;
      }
    }
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t hash = 0;
    std::size_t entry = kEmpty;
    std::size_t key_offset = 0;  // in key_bytes_: the kind byte, then the text
    std::size_t key_size = 0;    // of the text
  };

  void resize(std::size_t size) {
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    resize(old.size() * 2);
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty) continue;
      std::size_t index = slot.hash & mask_;
      while (slots_[index].entry != kEmpty) index = (index + 1) & mask_;
      slots_[index] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  std::string key_bytes_;
};

// Highest first, NaN after every number, equal scores in first-seen order:
// the order a stable sort by score gives, so a partial sort may pick the top.
bool ranks_before(const Fused& left, const Fused& right) {
  const bool left_is_nan = std::isnan(left.score);
  const bool right_is_nan = std::isnan(right.score);
  if (left_is_nan != right_is_nan) return right_is_nan;
  if (!left_is_nan && left.score != right.score) return left.score > right.score;
  return left.first_seen < right.first_seen;
}

template <class Child>
std::vector<Weighted<Child>> weigh(std::vector<std::shared_ptr<Child>> children, std::span<const float> weights,
                                   std::string_view owner) {
  if (children.size() != weights.size()) {
    throw core::Error::invalid_input(fmt::format("{}: children ({}) and weights ({}) length mismatch", owner,
                                                 children.size(), weights.size()));
  }
  if (children.empty()) throw core::Error::invalid_input(fmt::format("{}: need at least one child", owner));
  std::vector<Weighted<Child>> weighted;
  weighted.reserve(children.size());
  for (std::size_t child_idx = 0; child_idx < children.size(); ++child_idx) {
    weighted.push_back({std::move(children[child_idx]), weights[child_idx]});
  }
  return weighted;
}

template <class Child>
std::vector<Weighted<Child>> unit_weights(std::vector<std::shared_ptr<Child>> children) {
  std::vector<Weighted<Child>> weighted;
  weighted.reserve(children.size());
  for (auto& child : children) weighted.push_back({std::move(child), 1.0f});
  return weighted;
}

// The children's lists with their weights, in child order, fused.
template <class Child>
std::vector<core::Document> fuse_children(const std::vector<Weighted<Child>>& children,
                                          const std::vector<std::vector<core::Document>>& lists, float rrf_k,
                                          std::size_t k) {
  std::vector<WeightedList> weighted;
  weighted.reserve(lists.size());
  for (std::size_t child_idx = 0; child_idx < lists.size(); ++child_idx) {
    weighted.push_back({lists[child_idx], children[child_idx].weight});
  }
  return rrf_fuse(weighted, rrf_k, k);
}

std::vector<std::vector<core::Document>> retrieve_from_each(const std::vector<Weighted<Retriever>>& children,
                                                            std::string_view query, std::size_t per_child_k) {
  return run_children<std::vector<core::Document>>(children.size(), [&](std::size_t child_idx) {
    return [child = children[child_idx].child, query_copy = std::string(query), per_child_k] {
      return child->retrieve(query_copy, per_child_k);
    };
  });
}

}  // namespace

std::vector<core::Document> rrf_fuse(std::span<const WeightedList> lists, float rrf_k, std::size_t k) {
  std::size_t longest_list = 0;
  for (const WeightedList& list : lists) longest_list = std::max(longest_list, list.documents.size());
  // Sized for one list's keys: lists that overlap add few more.
  FusedSlots slots(longest_list);
  std::vector<Fused> fused;
  fused.reserve(longest_list);
  for (const WeightedList& list : lists) {
    if (list.weight == 0.0f) continue;
    for (std::size_t position = 0; position < list.documents.size(); ++position) {
      const core::Document& document = list.documents[position];
      const float contribution = list.weight / ((static_cast<float>(position) + 1.0f) + rrf_k);
      if (const std::optional<std::size_t> entry = slots.find_or_add(fusion_key(document), fused.size())) {
        fused[*entry].score += contribution;
      } else {
        fused.push_back({contribution, fused.size(), &document});
      }
    }
  }
  const std::size_t kept = std::min(k, fused.size());
  std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(kept), fused.end(), ranks_before);
  std::vector<core::Document> result;
  result.reserve(kept);
  for (std::size_t rank = 0; rank < kept; ++rank) {
    result.push_back(*fused[rank].document);
    result.back().score = fused[rank].score;
  }
  return result;
}

HybridRetriever::HybridRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings)
    : children_(unit_weights(std::move(children))), settings_(settings) {}

std::vector<core::Document> HybridRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const std::size_t per_child_k = settings_.per_child_k.value_or(2 * k);
  return fuse_children(children_, retrieve_from_each(children_, query, per_child_k), settings_.rrf_k, k);
}

EnsembleRetriever::EnsembleRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings)
    : EnsembleRetriever(unit_weights(std::move(children)), settings) {}

EnsembleRetriever::EnsembleRetriever(std::vector<Weighted<Retriever>> children, FusionSettings settings)
    : children_(std::move(children)), settings_(settings) {}

std::shared_ptr<EnsembleRetriever> EnsembleRetriever::with_weights(std::vector<std::shared_ptr<Retriever>> children,
                                                                   std::span<const float> weights,
                                                                   FusionSettings settings) {
  return std::shared_ptr<EnsembleRetriever>(
      new EnsembleRetriever(weigh(std::move(children), weights, "EnsembleRetriever"), settings));
}

std::vector<core::Document> EnsembleRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const std::size_t per_child_k = std::max<std::size_t>(settings_.per_child_k.value_or(2 * k), 1);
  return fuse_children(children_, retrieve_from_each(children_, query, per_child_k), settings_.rrf_k, k);
}

EnsembleReranker::EnsembleReranker(std::vector<std::shared_ptr<core::Reranker>> children, float rrf_k)
    : EnsembleReranker(unit_weights(std::move(children)), rrf_k) {}

EnsembleReranker::EnsembleReranker(std::vector<Weighted<core::Reranker>> children, float rrf_k)
    : children_(std::move(children)), rrf_k_(rrf_k) {}

std::shared_ptr<EnsembleReranker> EnsembleReranker::with_weights(std::vector<std::shared_ptr<core::Reranker>> children,
                                                                 std::span<const float> weights, float rrf_k) {
  return std::shared_ptr<EnsembleReranker>(
      new EnsembleReranker(weigh(std::move(children), weights, "EnsembleReranker"), rrf_k));
}

std::vector<core::Document> EnsembleReranker::do_rerank(std::string_view query, std::vector<core::Document> docs,
                                                        std::size_t top_k) {
  if (top_k == 0 || docs.empty()) return {};
  const std::vector<std::vector<core::Document>> lists =
      run_children<std::vector<core::Document>>(children_.size(), [&](std::size_t child_idx) {
        return [child = children_[child_idx].child, query_copy = std::string(query), docs_copy = docs]() mutable {
          const std::size_t count = docs_copy.size();
          return child->rerank(query_copy, std::move(docs_copy), count);
        };
      });
  return fuse_children(children_, lists, rrf_k_, top_k);
}

}  // namespace tarnwick::retrieval
