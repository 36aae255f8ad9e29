// The one shape of every method of `tarnwick.retrieval` that waits for native
// work: its arguments are already converted (with the lock held); the work
// runs with the lock released on the shared runtime, owning its inputs;
// documents come back as dicts (docs_to_py); a native failure raises
// RuntimeError with the core error's display text.
//
//   return documents_when_done([retriever = native, query = std::string(query), k] {
//     return retriever->retrieve(query, k);
//   });
//
// and its awaitable twin the same with documents_awaited.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "binding/awaitable.hpp"
#include "binding/object.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"

namespace tarnwick::py::retrieval {

// Runs `work` (which returns std::vector<core::Document>) through the bridge
// and returns the documents as a new list of dicts.
template <class Work>
Object documents_when_done(Work&& work) {
  return documents::docs_to_py(block_on(std::forward<Work>(work)));
}

// The awaitable twin of a retriever class's retrieve: the same query of
// its native retriever (`native`), on the runtime.
template <class T>
Object aretrieve_of(const T& retriever, std::string_view query, std::uint64_t k);

// The same as an awaitable twin: a coroutine that runs `work` (owning its
// inputs) on the runtime and gives the documents as dicts.
template <class Work>
Object documents_awaited(Work work) {
  return awaitable(std::move(work),
                   [](std::vector<core::Document>&& documents) { return documents::docs_to_py(documents).release(); });
}

template <class T>
Object aretrieve_of(const T& retriever, std::string_view query, std::uint64_t k) {
  return documents_awaited([native = retriever.native, query = std::string(query), k] {
    return native->retrieve(query, static_cast<std::size_t>(k));
  });
}

}  // namespace tarnwick::py::retrieval
