// Restoring an HNSW store from a saved graph (what a pickle carries), then
// using it: no crash, leak or hang; the restore fails only with the core
// error InvalidInput, and a store it accepts answers searches (with and
// without a filter), takes adds and deletes, and saves what a new store
// restores again.
//
// The first byte chooses the input's form. Below 0x80: the rest is the
// saved graph itself, of 8 slots of which the first byte's remainder by 9
// were indexed. From 0x80: the rest is edits to a real saved store of 96
// slots (built, searched, some deleted), each 4 bytes of position (taken
// modulo the graph's size) and one of value; with 0x40 set as well the graph
// is cut at the last edit. Edits reach the links and levels a walk follows,
// which bytes at random seldom make whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/vector_store.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"

using tarnwick::core::Document;
using tarnwick::core::Embedding;
using tarnwick::stores::hnsw::HnswVectorStore;

namespace {

constexpr std::size_t kSlots = 8;
constexpr std::size_t kBaseSlots = 96;
constexpr std::size_t kWidth = 4;
constexpr std::size_t kEditBytes = 5;
constexpr std::uint8_t kEdits = 0x80;
constexpr std::uint8_t kCut = 0x40;

Document document(const std::string& id, std::size_t group) {
  Document made;
  made.id = id;
  made.content = id;
  made.metadata = {{"group", tarnwick::core::Json(static_cast<int>(group % 3))}};
  return made;
}

Embedding vector_of(std::size_t index) {
  Embedding vector(kWidth);
  for (std::size_t component = 0; component < kWidth; ++component) {
    vector[component] = static_cast<float>((index * 7 + component * 13) % 17) - 8.0F;
  }
  return vector;
}

HnswVectorStore::Saved raw_saved(const std::uint8_t* data, std::size_t size) {
  HnswVectorStore::Saved saved;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const float angle = static_cast<float>(slot);
    saved.slots.push_back({document("s" + std::to_string(slot), slot), {angle, 1.0F - angle}, slot % 3 != 2});
  }
  saved.indexed_count = data[0] % (kSlots + 1);
  saved.graph_width = 2;
  saved.graph.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  return saved;
}

// A store as a pickle of one in use carries it: its graph built, some of
// its documents deleted, a few added since (inserted in place).
const HnswVectorStore::Saved& base_saved() {
  static const HnswVectorStore::Saved saved = [] {
    HnswVectorStore store(8, 16);
    std::vector<Document> documents;
    std::vector<Embedding> vectors;
    for (std::size_t index = 0; index < kBaseSlots - 4; ++index) {
      documents.push_back(document("s" + std::to_string(index), index));
      vectors.push_back(vector_of(index));
    }
    store.add(documents, vectors);
    store.similarity_search(vector_of(1), 1);
    const std::vector<std::string> gone = {"s3", "s40"};
    store.remove(gone);
    std::vector<Document> later;
    std::vector<Embedding> later_vectors;
    for (std::size_t index = kBaseSlots - 4; index < kBaseSlots; ++index) {
      later.push_back(document("s" + std::to_string(index), index));
      later_vectors.push_back(vector_of(index));
    }
    store.add(later, later_vectors);
    return store.save();
  }();
  return saved;
}

HnswVectorStore::Saved edited_saved(const std::uint8_t* data, std::size_t size) {
  HnswVectorStore::Saved saved = base_saved();
  std::size_t last = saved.graph.size();
  for (std::size_t at = 1; at + kEditBytes <= size && !saved.graph.empty(); at += kEditBytes) {
    std::uint32_t position = 0;
    std::memcpy(&position, data + at, sizeof position);
    last = position % saved.graph.size();
    saved.graph[last] = static_cast<char>(data[at + sizeof position]);
  }
  if ((data[0] & kCut) != 0) saved.graph.resize(last);
  return saved;
}

void require(bool holds) {
  if (!holds) std::abort();
}

void search(HnswVectorStore& store, std::size_t seed) {
  const tarnwick::retrieval::MetadataFilter filter = {{"group", tarnwick::core::Json(1)}};
  for (const auto& found : store.similarity_search(vector_of(seed), 5)) require(found.id.has_value());
  for (const auto& found : store.similarity_search(vector_of(seed + 1), 5, &filter)) {
    require(found.id.has_value() && found.metadata.at("group") == tarnwick::core::Json(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  HnswVectorStore store(8, 16);
  try {
    store.restore(data[0] < kEdits ? raw_saved(data, size) : edited_saved(data, size));
  } catch (const tarnwick::core::Error& error) {
    require(error.kind() == tarnwick::core::ErrorKind::kInvalidInput);
    return 0;
  }
  search(store, 2);
  const std::size_t before = store.len();
  store.add({document("new0", 1), document("new1", 2)}, {vector_of(5), vector_of(6)});
  require(store.len() == before + 2);
  const std::vector<std::string> gone = {"s1", "s5", "new0", "s1"};
  store.remove(gone);
  search(store, 9);
  // What it saves, a new store restores.
  HnswVectorStore again(8, 16);
  again.restore(store.save());
  require(again.len() == store.len());
  search(again, 11);
  return 0;
}
