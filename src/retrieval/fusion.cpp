#include "tarnwick/retrieval/fusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kOther = 0xd6e8feb86659fd93ull;

// Keys of at most this many bytes are held whole in two words.
constexpr std::size_t kWholeKeyBytes = 16;
// The largest size a key's form holds; a longer key's form holds this.
constexpr std::uint32_t kCappedKeySize = 0x7fffffff;

// A key as the table compares it: its size and kind, and two words read
// from its text. A text of up to 16 bytes lies whole in the words (its first
// and last 8 bytes, which overlap when it is shorter; its first and last 4;
// or its first, middle and last byte), so equal forms are equal keys with
// no look at the text. Of a longer text they hold the first and last 8
// bytes, which the hash starts from.
struct KeyForm {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint32_t size_and_kind = 0;  // the size (at most kCappedKeySize) << 1 | is an id
};

KeyForm key_form(const FusionKey& key) noexcept {
  const char* bytes = key.text.data();
  const std::size_t size = key.text.size();
  KeyForm form;
  const auto capped_size = static_cast<std::uint32_t>(std::min<std::size_t>(size, kCappedKeySize));
  form.size_and_kind = (capped_size << 1) | (key.is_id ? 1u : 0u);
  if (size >= 8) {
    form.head = load_bytes<8>(bytes);
    form.tail = load_bytes<8>(bytes + size - 8);
  } else if (size >= 4) {
    form.head = load_bytes<4>(bytes) | (load_bytes<4>(bytes + size - 4) << 32);
  } else if (size > 0) {
    const auto byte_at = [bytes](std::size_t index) { return std::uint64_t{static_cast<unsigned char>(bytes[index])}; };
    form.head = byte_at(0) | (byte_at(size / 2) << 8) | (byte_at(size - 1) << 16);
  }
  return form;
}

// The key's hash, inline: the library's string hash, a call into the
// runtime library per document, was a quarter of a fusion's instructions.
// A key held whole hashes its form in one product; a longer one folds in
// every word of its text.
// Not seeded: keys are only grouped here, and equal hashes cost time only.
std::uint64_t hash_of(const FusionKey& key, const KeyForm& form) noexcept {
  std::uint64_t state = fold_product(form.head ^ kOdd, form.tail ^ kOther ^ form.size_and_kind);
  if (key.text.size() <= kWholeKeyBytes) return state;
  // The words between the first and the last 8 bytes, which the form has.
  const char* bytes = key.text.data();
  for (std::size_t offset = 8; offset + 8 < key.text.size(); offset += 8) {
    state = fold_product(state ^ load_bytes<8>(bytes + offset), kOdd);
  }
  return fold_product(state ^ kOther, kOdd);
}

// Whether two texts of the same `size`, more than 8 bytes, are equal, word
// by word and inline (the last word may overlap the one before).
bool same_long_text(const char* left, const char* right, std::size_t size) noexcept {
  std::size_t offset = 0;
  for (; offset + 8 < size; offset += 8) {
    if (load_bytes<8>(left + offset) != load_bytes<8>(right + offset)) return false;
  }
  return load_bytes<8>(left + size - 8) == load_bytes<8>(right + size - 8);
}

// The fused list being summed, found by key: open addressing over a
// power-of-two table sized once from the number of documents, so that it
// is never more than 2/3 full and never grows. A slot is 8 bytes (a tag
// from the hash's high half and the entry), so the table of a typical
// fusion stays in the fast caches; an entry holds its score beside its
// key's form, so that a document costs one look at its entry and, for a
// key of up to 16 bytes, none at any text: loading slots, entries and key
// copies was most of a fusion's time. A longer key is copied, once, into
// one buffer, so that confirming it reads compact memory, not the scattered
// documents. Entries stay in the order keys were first met. Keys are only
// added during one fusion.
class FusedTable {
 public:
  // 32 bytes: two to a cache line.
  struct Entry {
    std::uint64_t head;  // the key's form, spread so that nothing pads it
    std::uint64_t tail_or_offset;  // of a key over 16 bytes: where its text starts in key_bytes_
    const core::Document* document;  // the first met with its key
    std::uint32_t size_and_kind;
    float score;
  };
  static_assert(sizeof(Entry) == 32);

  // Room for `most_keys` keys (every document a key of its own at worst).
  explicit FusedTable(std::size_t most_keys) {
    const std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(most_keys + most_keys / 2 + 1, 16));
    // Zeroed at once: value-initialising the slots one by one was a
    // twentieth of a fusion's instructions.
    slots_ = std::make_unique_for_overwrite<Slot[]>(slot_count);
    std::memset(slots_.get(), 0, slot_count * sizeof(Slot));
    mask_ = slot_count - 1;
    entries_.reserve(most_keys);
  }

  // Adds `share` to the entry of `document`'s key, or makes `document` the
  // key's entry with `share` as its score.
  void add_share(const core::Document& document, float share) {
    const FusionKey key = fusion_key(document);
    const KeyForm form = key_form(key);
    const std::uint64_t hash = hash_of(key, form);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const bool is_long = key.text.size() > kWholeKeyBytes;
    for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
      Slot& slot = slots_[index];
      if (slot.entry_after == 0) {
        // Entries fit 32 bits: 2^32 distinct keys would take terabytes of documents.
        slot = {tag, static_cast<std::uint32_t>(entries_.size() + 1)};
        std::uint64_t tail_or_offset = form.tail;
        if (is_long) {
          tail_or_offset = key_bytes_.size();
          key_bytes_.append(key.text);
        }
        entries_.push_back({form.head, tail_or_offset, &document, form.size_and_kind, share});
        return;
      }
      if (slot.tag != tag) continue;
      Entry& entry = entries_[slot.entry_after - 1];
      if (entry.head != form.head || entry.size_and_kind != form.size_and_kind) continue;
      if (is_long ? same_long_size(entry, key) &&
                        same_long_text(key_bytes_.data() + entry.tail_or_offset, key.text.data(), key.text.size())
                  : entry.tail_or_offset == form.tail) {
        entry.score += share;
        return;
      }
    }
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  // Whether a long key whose form matched `entry`'s has its size: the form
  // holds the size unless it was capped.
  static bool same_long_size(const Entry& entry, const FusionKey& key) noexcept {
    return (entry.size_and_kind >> 1) < kCappedKeySize || fusion_key(*entry.document).text.size() == key.text.size();
  }

  struct Slot {
    std::uint32_t tag;
    std::uint32_t entry_after;  // the entry + 1; 0 marks an empty slot
  };

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_;
  std::vector<Entry> entries_;
  std::string key_bytes_;  // the texts of keys over 16 bytes, back to back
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
  std::size_t visited_documents = 0;
  for (const WeightedList& list : lists) {
    if (list.weight != 0.0f) visited_documents += list.documents.size();
  }
  FusedTable table(visited_documents);
  for (const WeightedList& list : lists) {
    if (list.weight == 0.0f) continue;
    for (std::size_t position = 0; position < list.documents.size(); ++position) {
      // Through a signed number: converting an unsigned 64-bit one takes
      // several instructions, and every position fits the signed range.
      const auto rank = static_cast<float>(static_cast<std::int64_t>(position));
      table.add_share(list.documents[position], list.weight / ((rank + 1.0f) + rrf_k));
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
