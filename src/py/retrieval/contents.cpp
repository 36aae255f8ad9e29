/*
 * Turns in-process indexes into plain bytes, numbers and pairs for pickling, and loads such
 * content into an index again. Each save function has a restore function that takes exactly what
 * it returned, so the order of the tuple parts is a contract between the two. The native
 * components do the encoding and decoding; the code here moves the parts across and, except for
 * the time-weighted access log, runs the work inside block_on or restore_released.
 */
#include "retrieval/contents.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/blocking.hpp"
#include "binding/pickling.hpp"
#include "tarnwick/retrieval/bm25.hpp"
#include "tarnwick/retrieval/doc_store.hpp"
#include "tarnwick/retrieval/saved_records.hpp"
#include "tarnwick/retrieval/time_weighted.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace tarnwick::py::retrieval {

// The formats are the native components' (tarnwick/retrieval/
// saved_records.hpp and the stores' Content), where a fuzz target reads them.

Bytes bm25_content(const Bm25Index& index) {
  // The lambda copies the native handle instead of capturing `index`, so the work does not touch
  // the bound object while the lock is released.
  return block_on([native = index.native] { return Bytes{tarnwick::retrieval::documents_text(native->documents())}; });
}

void restore_bm25(Bm25Index& index, Bytes content) {
  // The text is parsed in full before add() is entered, so a parse that throws leaves the index as
  // it was. `content` is captured by reference and has to outlive the call.
  restore_released([&, native = index.native] { native->add(tarnwick::retrieval::documents_of_text(content.data)); });
}

Bytes doc_store_content(const MemoryDocStore& store) {
  return block_on([native = store.native] {
    // The entries are copied into id and document pairs in the order entries() yields them, the
    // shape keyed_documents_text takes.
    std::vector<std::pair<std::string, core::Document>> entries;
    for (const auto& [id, document] : native->entries()) entries.emplace_back(id, document);
    return Bytes{tarnwick::retrieval::keyed_documents_text(entries)};
  });
}

void restore_doc_store(MemoryDocStore& store, Bytes content) {
  restore_released([&, native = store.native] {
    native->put(tarnwick::retrieval::keyed_documents_of_text(content.data));
  });
}

std::tuple<Bytes, Bytes, std::uint64_t> memory_store_content(const MemoryVectorStore& store) {
  using Native = stores::memory::MemoryVectorStore;
  // A cast to a reference throws std::bad_cast on any other store class, so a mismatch shows up
  // before the work starts.
  const auto& native = dynamic_cast<const Native&>(*store.native);
  return block_on([&] {
    Native::Content content = Native::content_of(native.save());
    return std::tuple{Bytes{std::move(content.records)}, Bytes{std::move(content.packed)}, content.generated_count};
  });
}

void restore_memory_store(MemoryVectorStore& store, std::tuple<Bytes, Bytes, std::uint64_t> content) {
  using Native = stores::memory::MemoryVectorStore;
  auto& native = dynamic_cast<Native&>(*store.native);
  restore_released([&] {
    // The bindings refer to the caller's tuple, so the buffers are moved into the native content,
    // not copied. They are passed by position: records, packed, generated count.
    auto& [records, packed, generated_count] = content;
    native.restore(Native::saved_of({std::move(records.data), std::move(packed.data), generated_count}));
  });
}

std::vector<std::pair<std::string, std::int64_t>> time_weighted_content(const TimeWeightedRetriever& retriever) {
  std::vector<std::pair<std::string, std::int64_t>> log;
  // Ids are moved out of the entries, so access_log() has to hand back a list of its own and not
  // the live log.
  for (auto& entry : retriever.native->access_log()) log.emplace_back(std::move(entry.id), entry.last_accessed_ms);
  return log;
}

// Only the log is restored here, in the order of its pairs, and on the calling thread without
// restore_released.
void restore_time_weighted(TimeWeightedRetriever& retriever, std::vector<std::pair<std::string, std::int64_t>> log) {
  std::vector<tarnwick::retrieval::AccessEntry> entries;
  for (auto& [id, time] : log) entries.push_back({std::move(id), time});
  retriever.native->restore_log(entries);
}

std::tuple<Bytes, Bytes, Bytes> hnsw_store_content(const HnswVectorStore& store) {
  using Native = stores::hnsw::HnswVectorStore;
  const auto& native = dynamic_cast<const Native&>(*store.native);
  return block_on([&] {
    // save() runs once and all three parts come from that one result, so record, vectors and graph
    // describe the same state.
    Native::Content content = Native::content_of(native.save());
    return std::tuple{Bytes{std::move(content.record)}, Bytes{std::move(content.packed)},
                      Bytes{std::move(content.graph)}};
  });
}

void restore_hnsw_store(HnswVectorStore& store, std::tuple<Bytes, Bytes, Bytes> content) {
  using Native = stores::hnsw::HnswVectorStore;
  auto& native = dynamic_cast<Native&>(*store.native);
  restore_released([&] {
    auto& [record, packed, graph] = content;
    // The three buffers are matched by position; swapping two would still compile, as each is
    // moved from a Bytes.
    native.restore(Native::saved_of({std::move(record.data), std::move(packed.data), std::move(graph.data)}));
  });
}

}  // namespace tarnwick::py::retrieval
