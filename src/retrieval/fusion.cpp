#include "tarnwick/retrieval/fusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The `Count` bytes at `bytes` as a number (a fixed count, so no call).
template <std::size_t Count>
std::uint64_t load_bytes(const char* bytes) noexcept {
  std::conditional_t<Count == 8, std::uint64_t, std::uint32_t> value;
  static_assert(sizeof value == Count);
  std::memcpy(&value, bytes, Count);
  return value;
}

// Folds a 128-bit product into 64 bits: every input bit reaches the low
// bits the table indexes by.
std::uint64_t fold_product(std::uint64_t left, std::uint64_t right) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(left) * right;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The key's hash, inline: the library's string hash, a call into the
// runtime library per document, was a quarter of a fusion's instructions.
// Not seeded: keys are only grouped here, and equal hashes cost time only.
std::size_t hash_of(const FusionKey& key) noexcept {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ull;
  constexpr std::uint64_t kOther = 0xd6e8feb86659fd93ull;
  const char* bytes = key.text.data();
  const std::size_t size = key.text.size();
  std::uint64_t state = (size * kOdd) ^ (key.is_id ? kOther : 0);
  std::size_t offset = 0;
  for (; offset + 8 <= size; offset += 8) state = fold_product(state ^ load_bytes<8>(bytes + offset), kOdd);
  // The last 1 to 7 bytes, read as whole words that may overlap bytes
  // already taken: a word ending at the text's end when the text has 8,
  // else two half words, else three single bytes.
  std::uint64_t tail = 0;
  if (offset == size) {
    // nothing left
  } else if (size >= 8) {
    tail = load_bytes<8>(bytes + size - 8);
  } else if (size >= 4) {
    tail = load_bytes<4>(bytes) | (load_bytes<4>(bytes + size - 4) << 32);
  } else {
    const auto byte_at = [bytes](std::size_t index) { return std::uint64_t{static_cast<unsigned char>(bytes[index])}; };
    tail = byte_at(0) | (byte_at(size / 2) << 8) | (byte_at(size - 1) << 16);
  }
  return fold_product(state ^ tail ^ kOther, kOdd);
}

// The fused list being summed, found by key: open addressing over a
// power-of-two table kept at most half full. A slot is 8 bytes (a tag from
// the hash's high half and the entry), so the table of a typical fusion
// stays in the fastest caches; an entry holds its score beside what
// confirms its key, so that a document costs one look at its entry: loading
// slots and entries was most of a fusion's time. A copy of each key lies in
// one buffer, so that confirming a match reads compact memory, not the
// scattered documents (a node-based map cost a division, a node and two
// pointer chases per document). Keys are only added during one fusion.
class FusedTable {
 public:
  struct Entry {
    float score;
    const core::Document* document;  // the first met with its key
    std::size_t hash;
    std::size_t key_offset;  // in key_bytes_: the kind byte, then the text
    std::size_t key_size;    // of the text
  };

  explicit FusedTable(std::size_t expected_keys) {
    resize(std::bit_ceil(std::max<std::size_t>(2 * expected_keys, 16)));
    entries_.reserve(expected_keys);
  }

  // Adds `share` to the entry of `document`'s key, or makes `document` the key's entry with `share` as its score; entries
  // stay in the order keys were first met.
  void add_share(const core::Document& document, float share) {
    const FusionKey key = fusion_key(document);
    const std::size_t hash = hash_of(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const char kind = key.is_id ? 'i' : 'c';
    for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
      Slot& slot = slots_[index];
      if (slot.entry_after == 0) {
        // Entries fit 32 bits: 2^32 distinct keys would take terabytes of documents.
        slot = {tag, static_cast<std::uint32_t>(entries_.size() + 1)};
        entries_.push_back({share, &document, hash, key_bytes_.size(), key.text.size()});
        key_bytes_.push_back(kind);
        key_bytes_.append(key.text);
        if (entries_.size() * 2 > slots_.size()) grow();
        return;
      }
      if (slot.tag != tag) continue;
      Entry& entry = entries_[slot.entry_after - 1];
      if (entry.key_size == key.text.size() && key_bytes_[entry.key_offset] == kind &&
          std::string_view(key_bytes_).substr(entry.key_offset + 1, entry.key_size) == key.text) {
        entry.score += share;
        return;
      }
    }
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry_after = 0;  // the entry + 1; 0 marks an empty slot
  };

  void resize(std::size_t size) {
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  void grow() {
    resize(slots_.size() * 2);
    for (std::size_t entry_idx = 0; entry_idx < entries_.size(); ++entry_idx) {
      const std::size_t hash = entries_[entry_idx].hash;
      std::size_t index = hash & mask_;
      while (slots_[index].entry_after != 0) index = (index + 1) & mask_;
      slots_[index] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(entry_idx + 1)};
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<Entry> entries_;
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
  FusedTable table(longest_list);
  for (const WeightedList& list : lists) {
    if (list.weight == 0.0f) continue;
    for (std::size_t position = 0; position < list.documents.size(); ++position) {
      const float contribution = list.weight / ((static_cast<float>(position) + 1.0f) + rrf_k);
      table.add_share(list.documents[position], contribution);
    }
  }
  std::vector<Fused> fused;
  fused.reserve(table.entries().size());
  for (const FusedTable::Entry& entry : table.entries()) fused.push_back({entry.score, fused.size(), entry.document});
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
