// MemoryVectorStore::Saved as a pickle carries it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>

#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/saved_records.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace tarnwick::stores::memory {

// Flattens the entries into JSON text plus one packed buffer; saved_of reverses it.
MemoryVectorStore::Content MemoryVectorStore::content_of(const Saved& saved) {
  core::Json records = core::Json::array();
  Content content;
  for (const auto& [document, vector] : saved.entries) {
    // The length is stored beside the document because the packed buffer holds the vectors of all
    // entries, and saved_of needs it to split them again.
    records.push_back(core::Json::array({retrieval::document_record(document), vector.size()}));
    retrieval::pack_vector(content.packed, vector);
  }
  content.records = core::to_json_text(records);
  content.generated_count = saved.generated_count;
  return content;
}

MemoryVectorStore::Saved MemoryVectorStore::saved_of(const Content& content) {
  Saved saved;
  // Carried from record to record, so records must be read in packing order: after lengths 3 and
  // 2, a third vector starts at component 5.
  std::size_t offset = 0;
  for (const core::Json& record : retrieval::records_of_text(content.records)) {
    saved.entries.emplace_back(retrieval::document_of_record(record.at(0)),
                               retrieval::unpack_vector(content.packed, offset, record.at(1).get<std::size_t>()));
  }
  // Checked only after the loop, once every record has taken its vector.
  retrieval::require_unpacked(content.packed, offset);
  saved.generated_count = content.generated_count;
  return saved;
}

}  // namespace tarnwick::stores::memory
