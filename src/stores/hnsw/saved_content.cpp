// HnswVectorStore::Saved as a pickle carries it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/saved_records.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"

namespace tarnwick::stores::hnsw {

// Turns a saved store into three strings and back. The vectors are packed end to end in slot
// order, so only the widths in the record tell where one stops and the next starts. Both
// directions must therefore visit the slots in the same order and agree on the record's keys and
// positions.
HnswVectorStore::Content HnswVectorStore::content_of(Saved saved) {
  core::Json slots = core::Json::array();
  Content content;
  for (const SavedSlot& slot : saved.slots) {
    slots.push_back(core::Json::array({retrieval::document_record(slot.document), slot.vector.size(), slot.is_live}));
    retrieval::pack_vector(content.packed, slot.vector);
  }
  const core::Json record = {{"slots", std::move(slots)},
                             {"graph_width", saved.graph_width},
                             {"indexed_count", saved.indexed_count},
                             {"dead_in_graph", saved.dead_in_graph},
                             {"rebuild_pending", saved.rebuild_pending},
                             {"generated_count", saved.generated_count}};
  content.record = core::to_json_text(record);
  // Moved beside the record rather than put into it, so the graph's bytes are neither copied nor
  // turned into JSON.
  content.graph = std::move(saved.graph);
  return content;
}

HnswVectorStore::Saved HnswVectorStore::saved_of(Content content) {
  const core::Json record = core::parse_json(content.record);
  Saved saved;
  std::size_t offset = 0;
  // Each slot is an array read by position: 0 the document, 1 the width, 2 the liveness. With
  // widths 3 and 2, the second vector is read from where the first one's 3 components ended.
  for (const core::Json& slot : record.at("slots")) {
    saved.slots.push_back({retrieval::document_of_record(slot.at(0)),
                           retrieval::unpack_vector(content.packed, offset, slot.at(1).get<std::size_t>()),
                           slot.at(2).get<bool>()});
  }
  retrieval::require_unpacked(content.packed, offset);
  saved.graph = std::move(content.graph);
  saved.graph_width = record.at("graph_width").get<std::size_t>();
  saved.indexed_count = record.at("indexed_count").get<std::size_t>();
  saved.dead_in_graph = record.at("dead_in_graph").get<std::size_t>();
  saved.rebuild_pending = record.at("rebuild_pending").get<bool>();
  saved.generated_count = record.at("generated_count").get<std::uint64_t>();
  return saved;
}

}  // namespace tarnwick::stores::hnsw
