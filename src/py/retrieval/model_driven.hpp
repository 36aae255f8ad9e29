// The retrievers of `tarnwick.retrieval` that ask a chat model before they
// search: HydeRetriever (a hypothetical answer searched in place of the
// question), MultiQueryRetriever (several phrasings searched at once) and
// SelfQueryRetriever (a query and a metadata filter extracted from the
// question). Each holds its native retriever and the Python objects it was
// built over; nothing changes after construction.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "retrieval/retrieval.hpp"

namespace tarnwick::retrieval {
class HydeRetriever;
class MultiQueryRetriever;
class SelfQueryRetriever;
}  // namespace tarnwick::retrieval

namespace tarnwick::py::retrieval {

struct HydeRetriever : RetrieverFrame {
  std::shared_ptr<tarnwick::retrieval::HydeRetriever> hyde;

  static const ClassDef& definition();
  std::string generate_hypothetical(std::string_view query) const;
};

struct MultiQueryRetriever : RetrieverFrame {
  std::shared_ptr<tarnwick::retrieval::MultiQueryRetriever> multi_query;

  static const ClassDef& definition();
  std::vector<std::string> generate_queries(std::string_view query) const;
};

// Not a retriever for other classes to build on: it is called directly.
struct SelfQueryRetriever {
  std::shared_ptr<tarnwick::retrieval::SelfQueryRetriever> native;
  SourceObjects sources;

  static const ClassDef& definition();
  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
  Object retrieve(std::string_view query, std::uint64_t k) const;
  // {"query": str, "filter": dict}, in that order.
  Object extract_query_and_filter(std::string_view query) const;
};

}  // namespace tarnwick::py::retrieval
