// What a pickle of an in-process index carries (binding/pickling.hpp): its
// documents, ids given, and vectors, in the order that makes a new index
// answer every search as the old one did; and putting them back into a new
// one. Records as tarnwick/retrieval/saved_records.hpp and the stores'
// Content write them; the work runs with the interpreter lock released.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>
#include <utility>

#include "binding/object.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/retrieval.hpp"

namespace tarnwick::py::retrieval {

Bytes bm25_content(const Bm25Index& index);
void restore_bm25(Bm25Index& index, Bytes content);

Bytes doc_store_content(const MemoryDocStore& store);
void restore_doc_store(MemoryDocStore& store, Bytes content);

// The documents as records with each vector's width, the vectors packed,
// and the count of generated ids.
std::tuple<Bytes, Bytes, std::uint64_t> memory_store_content(const MemoryVectorStore& store);
void restore_memory_store(MemoryVectorStore& store, std::tuple<Bytes, Bytes, std::uint64_t> content);

// The access log: (id, last access in ms) pairs; the store, an argument,
// carries the documents itself.
std::vector<std::pair<std::string, std::int64_t>> time_weighted_content(const TimeWeightedRetriever& retriever);
void restore_time_weighted(TimeWeightedRetriever& retriever, std::vector<std::pair<std::string, std::int64_t>> log);

// The slots (records, width, liveness) and the graph's bookkeeping, the
// vectors packed, and the graph as hnswlib saves it.
std::tuple<Bytes, Bytes, Bytes> hnsw_store_content(const HnswVectorStore& store);
void restore_hnsw_store(HnswVectorStore& store, std::tuple<Bytes, Bytes, Bytes> content);

}  // namespace tarnwick::py::retrieval
