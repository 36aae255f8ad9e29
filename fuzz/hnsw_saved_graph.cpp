// Restoring an HNSW store from a saved graph of arbitrary bytes (what a
// pickle carries): no crash, leak or hang; it fails only with the core error
// InvalidInput, and a store it accepts answers searches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"

using tarnwick::stores::hnsw::HnswVectorStore;

namespace {

constexpr std::size_t kSlots = 8;

HnswVectorStore::Saved saved_of(const std::uint8_t* data, std::size_t size) {
  HnswVectorStore::Saved saved;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    tarnwick::core::Document document;
    document.id = "s" + std::to_string(slot);
    const float angle = static_cast<float>(slot);
    saved.slots.push_back({document, {angle, 1.0F - angle}, slot % 3 != 2});
  }
  // The first byte chooses how many slots the graph is said to hold.
  saved.indexed_count = size > 0 ? data[0] % (kSlots + 1) : 0;
  saved.graph_width = 2;
  saved.graph.assign(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 1), size - std::min<std::size_t>(size, 1));
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HnswVectorStore store(8, 16);
  try {
    store.restore(saved_of(data, size));
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kInvalidInput) std::abort();
    return 0;
  }
  const std::vector<float> query = {0.5F, 0.5F};
  for (const auto& document : store.similarity_search(query, 4)) {
    if (!document.id) std::abort();
  }
  return 0;
}
