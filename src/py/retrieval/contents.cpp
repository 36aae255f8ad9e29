#include "retrieval/contents.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "binding/blocking.hpp"
#include "binding/pickling.hpp"
#include "documents/records.hpp"
#include "tarnwick/retrieval/bm25.hpp"
#include "tarnwick/retrieval/doc_store.hpp"
#include "tarnwick/retrieval/time_weighted.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace tarnwick::py::retrieval {

namespace {

using documents::document_of_record;
using documents::document_record;

Bytes records_text(const std::vector<core::Document>& documents) {
  core::Json records = core::Json::array();
  for (const core::Document& document : documents) records.push_back(document_record(document));
  return Bytes{core::to_json_text(records)};
}

std::vector<core::Document> documents_of(const Bytes& content) {
  std::vector<core::Document> documents;
  for (const core::Json& record : core::parse_json(content.data)) documents.push_back(document_of_record(record));
  return documents;
}

}  // namespace

Bytes bm25_content(const Bm25Index& index) {
  return block_on([native = index.native] { return records_text(native->documents()); });
}

void restore_bm25(Bm25Index& index, Bytes content) {
  restore_released([&, native = index.native] { native->add(documents_of(content)); });
}

Bytes doc_store_content(const MemoryDocStore& store) {
  return block_on([native = store.native] {
    core::Json records = core::Json::array();
    for (const auto& [id, document] : native->entries()) {
      records.push_back(core::Json::array({id, document_record(document)}));
    }
    return Bytes{core::to_json_text(records)};
  });
}

void restore_doc_store(MemoryDocStore& store, Bytes content) {
  restore_released([&, native = store.native] {
    std::vector<std::pair<std::string, core::Document>> entries;
    for (const core::Json& record : core::parse_json(content.data)) {
      entries.emplace_back(record.at(0).get<std::string>(), document_of_record(record.at(1)));
    }
    native->put(std::move(entries));
  });
}

std::tuple<Bytes, Bytes, std::uint64_t> memory_store_content(const MemoryVectorStore& store) {
  const auto& native = dynamic_cast<const stores::memory::MemoryVectorStore&>(*store.native);
  return block_on([&] {
    const stores::memory::MemoryVectorStore::Saved saved = native.save();
    core::Json records = core::Json::array();
    std::string packed;
    for (const auto& [document, vector] : saved.entries) {
      records.push_back(core::Json::array({document_record(document), vector.size()}));
      documents::pack_vector(packed, vector);
    }
    return std::tuple{Bytes{core::to_json_text(records)}, Bytes{std::move(packed)}, saved.generated_count};
  });
}

void restore_memory_store(MemoryVectorStore& store, std::tuple<Bytes, Bytes, std::uint64_t> content) {
  auto& native = dynamic_cast<stores::memory::MemoryVectorStore&>(*store.native);
  restore_released([&] {
    auto& [records, packed, generated_count] = content;
    stores::memory::MemoryVectorStore::Saved saved;
    std::size_t offset = 0;
    for (const core::Json& record : core::parse_json(records.data)) {
      saved.entries.emplace_back(document_of_record(record.at(0)),
                                 documents::unpack_vector(packed.data, offset, record.at(1).get<std::size_t>()));
    }
    documents::require_unpacked(packed.data, offset);
    saved.generated_count = generated_count;
    native.restore(std::move(saved));
  });
}

std::vector<std::pair<std::string, std::int64_t>> time_weighted_content(const TimeWeightedRetriever& retriever) {
  std::vector<std::pair<std::string, std::int64_t>> log;
  for (auto& entry : retriever.native->access_log()) log.emplace_back(std::move(entry.id), entry.last_accessed_ms);
  return log;
}

void restore_time_weighted(TimeWeightedRetriever& retriever, std::vector<std::pair<std::string, std::int64_t>> log) {
  std::vector<tarnwick::retrieval::AccessEntry> entries;
  for (auto& [id, time] : log) entries.push_back({std::move(id), time});
  retriever.native->restore_log(entries);
}

std::tuple<Bytes, Bytes, Bytes> hnsw_store_content(const HnswVectorStore& store) {
  const auto& native = dynamic_cast<const stores::hnsw::HnswVectorStore&>(*store.native);
  return block_on([&] {
    stores::hnsw::HnswVectorStore::Saved saved = native.save();
    core::Json slots = core::Json::array();
    std::string packed;
    for (const auto& slot : saved.slots) {
      slots.push_back(core::Json::array({document_record(slot.document), slot.vector.size(), slot.is_live}));
      documents::pack_vector(packed, slot.vector);
    }
    const core::Json record = {{"slots", std::move(slots)},
                               {"graph_width", saved.graph_width},
                               {"indexed_count", saved.indexed_count},
                               {"dead_in_graph", saved.dead_in_graph},
                               {"rebuild_pending", saved.rebuild_pending},
                               {"generated_count", saved.generated_count}};
    return std::tuple{Bytes{core::to_json_text(record)}, Bytes{std::move(packed)}, Bytes{std::move(saved.graph)}};
  });
}

void restore_hnsw_store(HnswVectorStore& store, std::tuple<Bytes, Bytes, Bytes> content) {
  auto& native = dynamic_cast<stores::hnsw::HnswVectorStore&>(*store.native);
  restore_released([&] {
    const core::Json record = core::parse_json(std::get<0>(content).data);
    const std::string& packed = std::get<1>(content).data;
    stores::hnsw::HnswVectorStore::Saved saved;
    std::size_t offset = 0;
    for (const core::Json& slot : record.at("slots")) {
      saved.slots.push_back({document_of_record(slot.at(0)),
                             documents::unpack_vector(packed, offset, slot.at(1).get<std::size_t>()),
                             slot.at(2).get<bool>()});
    }
    documents::require_unpacked(packed, offset);
    saved.graph = std::move(std::get<2>(content).data);
    saved.graph_width = record.at("graph_width").get<std::size_t>();
    saved.indexed_count = record.at("indexed_count").get<std::size_t>();
    saved.dead_in_graph = record.at("dead_in_graph").get<std::size_t>();
    saved.rebuild_pending = record.at("rebuild_pending").get<bool>();
    saved.generated_count = record.at("generated_count").get<std::uint64_t>();
    native.restore(std::move(saved));
  });
}

}  // namespace tarnwick::py::retrieval
