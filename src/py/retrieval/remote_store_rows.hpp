// The rows that end the table of every remote vector store class (pgvector,
// Chroma, Qdrant, Weaviate): StoreFrame's methods, their awaitable twins and
// the store the class yields to retrievers, written once for the four.
#pragma once

#include <array>

#include "binding/bind.hpp"
#include "retrieval/retrieval.hpp"

namespace tarnwick::py::retrieval {

template <class Store>
consteval std::array<Entry, 7> remote_store_rows() {
  using Bind = py::Bind<Store>;
  return {
      Bind::template method<&StoreFrame::add>("add", kStoreAddSignature, kStoreAddTypes, kStoreAddStubDoc),
      Bind::template method<&StoreFrame::similarity_search>("similarity_search", kStoreSearchSignature,
                                                            kStoreSearchTypes, kStoreSearchStubDoc),
      Bind::template method<&StoreFrame::remove>("delete", kStoreDeleteSignature, kStoreDeleteTypes,
                                                 kStoreDeleteStubDoc),
      Bind::template method<&StoreFrame::aadd>("aadd", kStoreAaddSignature, kStoreAaddTypes),
      Bind::template method<&StoreFrame::asimilarity_search>("asimilarity_search", kStoreAsearchSignature,
                                                             kStoreAsearchTypes),
      Bind::template method<&StoreFrame::aremove>("adelete", kStoreAdeleteSignature, kStoreAdeleteTypes),
      Bind::template yields<kVectorStoreRole, &StoreFrame::native>(),
  };
}

}  // namespace tarnwick::py::retrieval
